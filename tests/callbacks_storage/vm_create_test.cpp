// The storage agent's answer to "vms-create" where it ends the request without the VM agent: an
// error the agent reports, datasets that cannot be registered, a VM without an item to relay, a
// reply without its data. The VM is always the one the pending record names. Beside it: the lock
// and the space hold a creation's end releases, whichever road ends it.
#include <fmt/format.h>

#include "background/async_timeout.hpp"
#include "callbacks/vm/area.hpp"
#include "core/uuid.hpp"
#include "db/entities/api_request/journal.hpp"
#include "db/entities/vm/deletion.hpp"
#include "fixture.hpp"
#include "stores/request_stores.hpp"
#include "support/run.hpp"

namespace stor_test {
namespace {

class StorageVmCreate : public StorageReplyTest {
 protected:
  // A VM being created (admin status 10), locked by some other request, with its pending
  // records; the rpc_id.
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
  static std::string locked(std::int32_t vm) {
    return scalar(fmt::format("SELECT coalesce(locked, false) FROM vm.machine WHERE id = {}", vm));
  }
  // A success of the storage agent for `vm`: its root dataset, no disk.
  static json registered(std::int32_t vm) {
    return json{{"result",
                 {{"code", 1},
                  {"data", {{"id", vm}, {"pool", 9100}, {"root_guid", std::to_string(78000 + vm)}, {"root_dataset", "z91/r"}}}}}};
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
      // A lock the creation's job does not record is not the creation's to release.
      EXPECT_EQ(scalar(fmt::format("SELECT coalesce(locked, false) FROM vm.machine WHERE id = {}", vm)), "t");
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM storage.dataset WHERE guid = 77001"), "0");
  }
}

// A clone's job holds its source VM locked until the job ends: an answer that ends it lets the
// source go, and nothing else: the clone's own lock is no lock the job took.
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
  EXPECT_EQ(scalar("SELECT coalesce(locked, false) FROM vm.machine WHERE id = 5191"), "t");
}

// The datasets are registered, but no item of the VM can be built for the VM agent (its view
// lacks the profile and the console port), or the pending record names no VM: the client gets
// -707, both records go, and a VM that exists is marked failed (its lock, not the job's, stays).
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
    EXPECT_EQ(scalar(fmt::format("SELECT coalesce(locked, false) FROM vm.machine WHERE id = {}", vm)), "t");
    if (c.record_names_vm) {
      EXPECT_EQ(status(vm), "16/100");
      EXPECT_EQ(scalar(fmt::format("SELECT root_dataset FROM vm.machine WHERE id = {}", vm)), root);
    } else {
      EXPECT_EQ(status(vm), "");
      EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM storage.dataset WHERE guid = {}", root)), "0");
    }
  }
}

// A creation takes no lock of its VM: whichever completion ends it, the storage agent's (its
// error, or datasets registered and no item to relay) or the VM agent's error, releases the VM's
// lock only where the job records that its request took it.
TEST_F(StorageVmCreate, ACreationsEndReleasesOnlyALockItsJobRecorded) {
  struct Case {
    const char* name;
    bool vm_agent;     // the VM agent's error, else the storage agent's reply
    bool registered;   // the storage agent succeeded
    bool recorded;     // the job records the VM's lock as its request's
  };
  const Case cases[] = {
      {"the storage agent fails, a lock of another request", false, false, false},
      {"the storage agent fails, the job's lock", false, false, true},
      {"datasets registered, a lock of another request", false, true, false},
      {"datasets registered, the job's lock", false, true, true},
      {"the VM agent fails, a lock of another request", true, false, false},
      {"the VM agent fails, the job's lock", true, false, true},
  };
  std::int32_t vm = 5400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rpc_id = pending_creation(++vm);
    if (c.recorded) {
      auto job = nivaro_test::run(stores().jobs().get(rpc_id));
      ASSERT_TRUE(job && *job);
      (*job)->vm_id = vm;
      (*job)->vm_locked = true;
      store_job(**job);
    }
    const json reply = c.registered ? registered(vm) : json{{"error", {{"code", -4}, {"message", "failed"}}}};
    if (c.vm_agent)
      ASSERT_TRUE(deliver(rpc_id, reply, {.area = &ndd::callbacks::vm::kArea}));
    else
      ASSERT_TRUE(deliver(rpc_id, reply));
    ASSERT_EQ(client_replies(rpc_id).size(), 1u);
    EXPECT_EQ(status(vm), "16/100");
    EXPECT_EQ(locked(vm), c.recorded ? "f" : "t");
  }
}

// A creation holds space against its vDC's quota until the storage agent registers its disks;
// whatever else ends it releases the hold: a failure either agent reports, its request's
// time-out, the deletion of its VM.
TEST_F(StorageVmCreate, ACreationEndedWithoutItsDisksHoldsNoSpace) {
  enum class End : std::uint8_t { StorageAgentFails, VmAgentFails, TimedOut, VmDeleted };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {{"the storage agent fails", End::StorageAgentFails},
                        {"the VM agent fails", End::VmAgentFails},
                        {"the request times out", End::TimedOut},
                        {"the VM is deleted", End::VmDeleted}};
  const json failure = {{"error", {{"code", -4}, {"message", "failed"}}}};
  std::int32_t vm = 5500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rpc_id = pending_creation(++vm);
    exec(fmt::format("INSERT INTO vm.create_space_hold (vm_id, vdc, space_gb) VALUES ({}, 1, 5)", vm));
    switch (c.end) {
      case End::StorageAgentFails: ASSERT_TRUE(deliver(rpc_id, failure)); break;
      case End::VmAgentFails: ASSERT_TRUE(deliver(rpc_id, failure, {.area = &ndd::callbacks::vm::kArea})); break;
      case End::TimedOut: {
        namespace api = ndd::db::entities::api_request;
        auto pool = services().postgres;
        auto rows = nivaro_test::run(pool.tx([&](ndd::db::Tx& tx) {
          return api::fetch_unreplied_by_ids(tx, {*ndd::core::Uuid::parse(rpc_id)});
        }));
        ASSERT_TRUE(rows && rows->size() == 1u);
        const ndd::background::FinalizeDeps deps{
            .postgres = [pool]() -> ndd::Result<ndd::db::PgPool, ndd::error::DispatcherError> { return pool; },
            .stores = stores()};
        nivaro_test::run(ndd::background::finalize_stale_request(deps, pool, rows->front(),
                                                                ndd::background::FinalizeReason::AgentTimeout));
        EXPECT_EQ(journal(rpc_id, "process_result"), "-9706");
        break;
      }
      case End::VmDeleted:
        ASSERT_TRUE(nivaro_test::run(ndd::db::entities::vm::delete_vm(services().postgres, vm)));
        break;
    }
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM vm.create_space_hold WHERE vm_id = {}", vm)), "0");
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
