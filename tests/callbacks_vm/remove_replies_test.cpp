// The VM agent's replies to "vms-remove" that are answered at once: every failure releases the
// lock the request took and puts the admin status back, a VM running elsewhere likewise, the
// "not on this node" code of a service VM deletes nothing, and an orphan that cannot be confirmed
// (bound to a node, or its lock not this request's) is never deleted. A success without a node for
// the VM's pool is answered -229. (The relay to the storage agent and the confirmed orphan run end
// to end in tests/methods_vm/vms_remove_test.cpp.)
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "callbacks/vm/handlers/remove.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "stores/request_stores.hpp"
#include "support/run.hpp"

namespace vi_test {
namespace {

namespace handlers = ndd::callbacks::vm::handlers;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

constexpr const char* kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::vi::handlers::vms_remove";
constexpr const char* kPrev = R"({"prev_admin_status":1})";

struct Case {
  const char* name;
  const char* reply;
  const char* answer;  // the client's answer: its "error" or "result" member; "" when none is sent
  const char* process_result;
  const char* state_after;  // "status rhost last_node locked", "{vm}" for the VM's id
  std::optional<std::int32_t> rhost;
  bool lock_taken = true;  // the job says the request took the VM lock
  bool service_vm = false;  // the record names VM 12
  bool sync = true;
  const char* line = "";   // a WARN or ERROR line of the flow, "{vm}" for the VM's id
  bool edge_router = false;  // an edge router's VM: its edge's removal request is answered
};

const Case kCases[] = {
    {"a failure is rolled back", R"({"error":{"code":-5,"message":"busy"}})", R"({"error":{"code":-5,"message":"busy"}})",
     "3", "1 - - false"},
    {"a lock the request did not take stays", R"({"error":{"code":-5,"message":"busy"}})",
     R"({"error":{"code":-5,"message":"busy"}})", "3", "1 - - true", std::nullopt, false},
    {"running elsewhere", R"({"error":{"code":-453,"message":"remote"}})",
     R"({"error":{"code":-453,"message":"remote"}})", "3", "1 - - false", std::nullopt, true, false, true,
     "VI_REPLY_VMS_REMOVE: VM id={vm} is remote-running, delete rejected"},
    {"no message, no code", R"({"error":{}})", R"({"error":{"code":0,"message":"There is some error"}})", "3",
     "1 - - false"},
    {"a service VM is not on the node", R"({"error":{"code":-449,"message":"gone"}})",
     R"({"error":{"code":-449,"message":"gone"}})", "1", "9 - - true", std::nullopt, true, true, true,
     "VI_REPLY_VMS_REMOVE: orphan code for service VM id=12, delete skipped"},
    {"an orphan bound to a node is kept", R"({"error":{"code":-449,"message":"gone"}})",
     R"({"error":{"code":-449,"message":"gone"}})", "3", "1 2 - false", 2, true, false, true,
     "VI_REPLY_VMS_REMOVE: VM id={vm} not confirmed as orphan (it is bound to node=2), delete refused"},
    {"an orphan whose lock is not the request's is kept", R"({"error":{"code":-449,"message":"gone"}})",
     R"({"error":{"code":-449,"message":"gone"}})", "3", "1 - - true", std::nullopt, false, false, true,
     "VI_REPLY_VMS_REMOVE: VM id={vm} not confirmed as orphan (this request does not hold its lock), delete "
     "refused"},
    {"a success without a node for the pool", R"({"result":{"code":1}})",
     R"({"error":{"code":-229,"message":"Can't get pool map by guid"}})", "-229", "1 - - false", std::nullopt, true,
     false, true, "VI_REPLY_VMS_REMOVE: pool_guid= not found in pool_map"},
    {"nobody waits", R"({"error":{"code":-5,"message":"busy"}})", "", "3", "1 - - false", std::nullopt, true, false,
     false},
    {"an edge router's VM answers its edge's request", R"({"error":{"code":-5,"message":"busy"}})",
     R"({"error":{"code":-5,"message":"busy"}})", "3", "1 - - false", std::nullopt, true, false, true, "", true},
};

std::string with_vm(std::string text, std::int32_t vm) {
  for (auto at = text.find("{vm}"); at != std::string::npos; at = text.find("{vm}")) text.replace(at, 4, std::to_string(vm));
  return text;
}

class RemoveReplies : public ViReplyTest, public ::testing::WithParamInterface<Case> {};

TEST_P(RemoveReplies, AreAnsweredAtOnceAndLeaveTheVmAsTheyShould) {
  const Case& c = GetParam();
  const std::int32_t vm = c.service_vm ? 12 : next_vm_id();
  if (!c.service_vm) {
    make_vm(vm, 9, c.rhost, std::nullopt);
    exec(fmt::format("UPDATE vm.machine SET locked = true WHERE id = {}", vm));
  }
  const std::string rpc_id = seed({.vi_method = "vms-remove", .internal = kPrev, .sync = c.sync, .vm_id = vm});
  auto job = nivaro_test::run(stores().jobs().get(rpc_id));
  ASSERT_TRUE(job && *job);
  (*job)->vm_locked = c.lock_taken;
  std::string answered = rpc_id;
  if (c.edge_router) {
    answered = open_request("edge-remove");
    (*job)->parent = answered;
    (*job)->service_id = 15;
  }
  store_job(**job);

  ScopedCapture capture(Level::Warn);
  ASSERT_TRUE(deliver_body(rpc_id, c.reply));

  if (c.edge_router) {
    EXPECT_TRUE(client_replies(rpc_id).empty());
    EXPECT_FALSE(job_exists(answered));
  }
  const auto answers = client_replies(answered);
  if (std::string_view(c.answer).empty()) {
    EXPECT_TRUE(answers.empty());
  } else {
    ASSERT_EQ(answers.size(), 1u);
    json expected = json::parse(c.answer);
    expected["id"] = answered;
    expected["jsonrpc"] = "2.0";
    EXPECT_EQ(answers[0], expected);
  }
  EXPECT_EQ(journal(answered, "process_result"), c.process_result);
  if (!c.service_vm) {
    EXPECT_EQ(vm_state(vm) + " " + scalar(fmt::format("SELECT locked::text FROM vm.machine WHERE id = {}", vm)),
              c.state_after);
  }
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_FALSE(vi_exists(rpc_id));
  if (!std::string_view(c.line).empty()) {
    const auto lines = capture.with_message(with_vm(c.line, vm));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, kLogTarget);
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, RemoveReplies, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

TEST(RemoveRelay, TheStorageAgentGetsTheRecordsParamsWithThePoolName) {
  ndd::stores::ViRecord record{.rpc_id = "r", .method = "vms-remove", .vm_id = 41};
  record.params = json{{"api_version", 4}, {"vm_id", 41}, {"pool_name", "old"}};
  record.pool_name = "z01";
  EXPECT_EQ(handlers::build_storage_remove_request("r", record),
            (json{{"id", "r"}, {"jsonrpc", "2.0"}, {"method", "vms-remove"},
                  {"params", {{"api_version", 4}, {"pool_name", "z01"}, {"vm_id", 41}}}}));
  record.params = json::array({1});
  record.pool_name.reset();
  EXPECT_EQ(handlers::build_storage_remove_request("r", record)["params"], (json{{"pool_name", ""}}));

  // The VM the params name: "id" before "vm_id", cut to 32 bits; 0 without one.
  record.params = json{{"id", 41}, {"vm_id", 42}};
  EXPECT_EQ(handlers::params_vm_id(record), 41);
  record.params = json{{"vm_id", 42}};
  EXPECT_EQ(handlers::params_vm_id(record), 42);
  record.params = json{{"id", 4294967337LL}};
  EXPECT_EQ(handlers::params_vm_id(record), 41);
  record.params = json{{"id", "41"}};
  EXPECT_EQ(handlers::params_vm_id(record), 0);
}

}  // namespace
}  // namespace vi_test
