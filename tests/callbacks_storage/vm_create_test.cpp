// The storage agent's answer to "vms-create" where it ends the request without the VM agent: an
// error the agent reports, datasets that cannot be registered, a VM without an item to relay, a
// reply without its data. The VM is always the one the pending record names.
#include <fmt/format.h>

#include "fixture.hpp"
#include "stores/request_stores.hpp"
#include "support/run.hpp"

namespace stor_test {
namespace {

class StorageVmCreate : public StorageReplyTest {
 protected:
  // A VM being created (admin status 10, locked) with its pending records; the rpc_id.
  static std::string pending_creation(std::int32_t vm) {
    exec(fmt::format("INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, locked) "
                     "VALUES ({0}, 1, 'c{0}', 10, 2, 1073741824, 1, 9100, true)",
                     vm));
    const std::string rpc_id = open_request("vms-create");
    store_vi(ndd::stores::ViRecord{.rpc_id = rpc_id,
                                   .method = "vms-create",
                                   .vm_id = vm,
                                   .params = json{{"service_id", 0}},
                                   .jobs_required = 1,
                                   .pool_guid = "9100",
                                   .pool_name = "z91"});
    return rpc_id;
  }
  static std::string status(std::int32_t vm) {
    return scalar(fmt::format("SELECT status_id || '/' || progress FROM vm.status_map WHERE vm_id = {}", vm));
  }
};

TEST_F(StorageVmCreate, AnAgentErrorOrAFailedRegistrationAnswersAndMarksTheVm) {
  struct Case {
    const char* name;
    json reply;
    bool vm_removed;  // the VM row is gone before the reply
    std::int32_t code;
    std::string message;
  };
  const json good_data = {{"id", 1}, {"pool", 9100}, {"root_guid", "77001"}, {"root_dataset", "z91/r"}};
  const Case cases[] = {
      {"an empty error", json{{"error", json::object()}}, false, -1, "Unknown error"},
      {"a message that is no text", json{{"error", {{"code", 5}, {"message", 7}}}}, false, 5, "Unknown error"},
      {"the agent's own", json{{"error", {{"code", -4}, {"message", "zfs create failed"}}}}, false, -4,
       "zfs create failed"},
      {"the VM went away meanwhile", json{{"result", {{"code", 1}, {"data", good_data}}}}, true, -10101, ""},
  };
  std::int32_t vm = 5100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++vm;
    const auto rpc_id = pending_creation(vm);
    if (c.vm_removed) exec(fmt::format("DELETE FROM vm.machine WHERE id = {}", vm));
    ASSERT_TRUE(deliver(rpc_id, c.reply));
    auto replies = client_replies(rpc_id);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].at("error").at("code"), c.code);
    const std::string message = c.message.empty()
                                    ? fmt::format("Unable to update VM datasets after creation: Custom Error: VM {} no "
                                                  "longer exists; skipping dataset update after vms-create",
                                                  vm)
                                    : c.message;
    EXPECT_EQ(replies[0].at("error").at("message"), message);
    EXPECT_EQ(journal(rpc_id, "process_result"), std::to_string(c.code));
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(vi_exists(rpc_id));
    if (!c.vm_removed) {
      EXPECT_EQ(status(vm), "16/100");
      EXPECT_EQ(scalar(fmt::format("SELECT coalesce(locked, false) FROM vm.machine WHERE id = {}", vm)), "f");
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM storage.dataset WHERE guid = 77001"), "0");
  }
}

// A clone's job holds its source VM locked until the job ends: an answer that ends it lets the
// source go; a plain creation's job unlocks nothing else.
TEST_F(StorageVmCreate, AnAnswerThatEndsACloneJobUnlocksItsSource) {
  exec("INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, locked) "
       "VALUES (5190, 1, 'src5190', 1, 2, 1073741824, 1, 9100, true)");
  const auto rpc_id = pending_creation(5191);
  auto job = nivaro_test::run(stores().jobs().get(rpc_id));
  ASSERT_TRUE(job && *job);
  (*job)->vm_id = 5190;
  (*job)->vm_locked = true;
  store_job(**job);
  ASSERT_TRUE(deliver(rpc_id, json{{"error", {{"code", -4}, {"message", "zfs clone failed"}}}}));
  ASSERT_EQ(client_replies(rpc_id).size(), 1u);
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_EQ(scalar("SELECT coalesce(locked, false) FROM vm.machine WHERE id = 5190"), "f");
  EXPECT_EQ(scalar("SELECT coalesce(locked, false) FROM vm.machine WHERE id = 5191"), "f");
}

// The datasets are registered, but no item of the VM can be built for the VM agent (its view
// lacks the profile and the console port), or the pending record names no VM: the client gets
// -707, both records go, and a VM that exists is marked failed and unlocked.
TEST_F(StorageVmCreate, AReplyWhoseVmHasNoItemAnswersNotFound) {
  struct Case {
    const char* name;
    bool record_names_vm;
  };
  const Case cases[] = {{"the VM's item cannot be built", true}, {"the pending record names no VM", false}};
  std::int32_t vm = 5300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rpc_id = pending_creation(++vm);
    if (!c.record_names_vm) {
      auto record = nivaro_test::run(stores().vi().get(rpc_id));
      ASSERT_TRUE(record && *record);
      (*record)->vm_id = std::nullopt;
      store_vi(**record);
    }
    const std::string root = std::to_string(77000 + vm);
    const json data = {{"id", vm}, {"pool", 9100}, {"root_guid", root}, {"root_dataset", "z91/r"}, {"os_type", 2}};
    ASSERT_TRUE(deliver(rpc_id, json{{"result", {{"code", 1}, {"data", data}}}}));
    auto replies = client_replies(rpc_id);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].at("error").at("code"), -707);
    EXPECT_EQ(replies[0].at("error").at("message"),
              fmt::format("VM {} not found after creation", c.record_names_vm ? vm : 0));
    EXPECT_EQ(journal(rpc_id, "process_result"), "-707");
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(vi_exists(rpc_id));
    EXPECT_EQ(scalar(fmt::format("SELECT coalesce(locked, false) FROM vm.machine WHERE id = {}", vm)),
              c.record_names_vm ? "f" : "t");
    if (c.record_names_vm) {
      EXPECT_EQ(status(vm), "16/100");
      EXPECT_EQ(scalar(fmt::format("SELECT root_dataset FROM vm.machine WHERE id = {}", vm)), root);
    } else {
      EXPECT_EQ(status(vm), "");
      EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM storage.dataset WHERE guid = {}", root)), "0");
    }
  }
}

TEST_F(StorageVmCreate, AReplyWithoutItsDataIsLeftToTheTimeOut) {
  const json cases[] = {
      json{{"result", {{"code", 1}}}},
      json{{"result", {{"code", 1}, {"data", {{"root_guid", "1"}}}}}},
      json{{"result", {{"code", 1}, {"data", {{"pool", "9100"}, {"root_guid", "x1"}}}}}},
      json{{"result", {{"code", 1}, {"data", {{"pool", "9100"}, {"root_guid", "1"}, {"disks", {{{"guid", true}}}}}}}}},
  };
  std::int32_t vm = 5200;
  for (const auto& reply : cases) {
    SCOPED_TRACE(reply.dump());
    const auto rpc_id = pending_creation(++vm);
    EXPECT_FALSE(deliver(rpc_id, reply));
    EXPECT_TRUE(no_client_reply(rpc_id));
    EXPECT_TRUE(job_exists(rpc_id));
    EXPECT_TRUE(vi_exists(rpc_id));
    EXPECT_EQ(scalar(fmt::format("SELECT root_dataset IS NULL FROM vm.machine WHERE id = {}", vm)), "t");
  }
}

}  // namespace
}  // namespace stor_test
