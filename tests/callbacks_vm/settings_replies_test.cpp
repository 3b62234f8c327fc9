// The replies to the settings a method wrote ahead of its command: what each answers, what it
// puts back, whether it releases the VM lock and forgets the VM's cached configuration check.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/uuid.hpp"
#include "fixture.hpp"
#include "support/run.hpp"
#include "stores/contexts/vm.hpp"
#include "stores/request_stores.hpp"
#include "stores/vm_check_cache.hpp"

namespace vi_test {
namespace {

using S = ndd::stores::contexts::PrevVmSetting;

const json kOk = {{"result", {{"code", 1}, {"data", json::object()}}}};
// The missing code matters: the applied rate limit case below feeds this in and expects the client
// to get code 1.
const json kOkWithoutCode = {{"result", {{"data", json::object()}}}};
const json kRefused = {{"error", {{"code", -17}, {"message", "refused"}}}};
// Kept apart from the -17 refusal because -3 can be judged differently: vms-vcpu-class turns it
// into a result, while vms-cpu-priority still answers an error and puts the old value back.
const json kNotRunning = {{"error", {{"code", -3}, {"message", "not running"}}}};

class SettingsReplies : public ViReplyTest {};

// Every case gets a fresh VM in the state its method would have left, then one agent reply. The
// client's answer, the priority column, the lock and the cached check are compared separately,
// since a method may touch one and leave the others.
TEST_F(SettingsReplies, EachAnswersRevertsUnlocksAndForgetsAsItsMethodAsks) {
  struct Case {
    const char* name;
    const char* method;
    // False leaves the VM out of the stored request, while the carrier still names it. The vm-set
    // row without a VM therefore shows that the carrier's vm_id alone does not lead to a restore.
    bool with_vm;
    std::optional<S> carrier;  // the setting written, on cpu_priority; none: no carrier
    json reply;
    json result;               // the client's "result"; null: an error answer
    const char* cpu_priority;  // after the reply (the method wrote 9 over 4)
    bool unlocked;
    bool forgotten;
  };
  // The applied value matches the 9 in the row, so a refusal may restore 4. In the cases with
  // applied 8, the row's 9 counts as a later change and must survive.
  const S cpu{S::CpuPriority{.applied = 9, .prev = 4}};
  // A refused VM rate limit reaches the client as a result, not an error, with this text as its
  // data; the disk method uses code 11 and the nic method code 10.
  const json limit_failed = {{"message", "Rate limit has been set, but running instance update failed."}};
  // Only the three vm-ratelimit rows expect the lock to go, refused or applied, and only the two
  // successes expect the cached check to go. The disk rate limit row carries a CPU priority on
  // purpose: its refusal must not put that setting back.
  const Case cases[] = {
      {"vm-set refused: put back, check kept", "vm-set", true, cpu, kRefused, nullptr, "4", false, false},
      {"vm-set refused without a VM: nothing put back", "vm-set", false, cpu, kRefused, nullptr, "9", false, false},
      {"vm-set applied: check forgotten", "vm-set", true, std::nullopt, kOk, {{"code", 1}, {"data", json::object()}},
       "9", false, true},
      {"disk label refused without a VM: nothing", "vm-disk-set-label", false, cpu, kRefused, nullptr, "9", false,
       false},
      {"vm-set refused after a later change: left", "vm-set", true, S{S::CpuPriority{.applied = 8, .prev = 4}},
       kRefused, nullptr, "9", false, false},
      {"rate limit (disk) refused: unlocked, result 11", "vm-ratelimit-disk", true, cpu, kRefused,
       {{"code", 11}, {"data", limit_failed}}, "9", true, false},
      {"rate limit (nic) refused: unlocked, result 10", "vm-ratelimit-nic", true, std::nullopt, kRefused,
       {{"code", 10}, {"data", limit_failed}}, "9", true, false},
      {"rate limit applied without a code: 1", "vm-ratelimit-nic", true, std::nullopt, kOkWithoutCode,
       {{"code", 1}, {"data", json::object()}}, "9", true, true},
      {"cpu priority refused: put back", "vms-cpu-priority", true, cpu, kRefused, nullptr, "4", false, false},
      {"cpu priority refused after a later change: left", "vms-cpu-priority", true,
       S{S::CpuPriority{.applied = 8, .prev = 4}}, kRefused, nullptr, "9", false, false},
      {"cpu priority -3: put back", "vms-cpu-priority", true, cpu, kNotRunning, nullptr, "4", false, false},
      {"vcpu class -3 without a VM: a result naming VM 0", "vms-vcpu-class", false, std::nullopt, kNotRunning,
       {{"code", 1}, {"data", {{"message", "vCPU class modified while VM id==0 was not running"}}}}, "9", false,
       false},
      {"balloon refused, no lock taken by it: the lock stays", "vms-balloon", true, std::nullopt, kRefused, nullptr,
       "9", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = next_vm_id();
    make_vm(vm, 3, std::nullopt, std::nullopt);
    // Stands in for the method's own work: the new priority is already written and the lock held
    // when the reply comes in.
    exec(fmt::format("UPDATE vm.machine SET cpu_priority = 9, locked = true WHERE id = {}", vm));
    // Without this entry the lookup at the end would find nothing in any case, and a check wrongly
    // kept or dropped would go unnoticed.
    stores().check_results().cache_config_check_result(vm, {.status = "match", .actual_hash = "h"});

    const std::string rpc_id = seed({.vi_method = c.method, .vm_id = c.with_vm ? std::optional(vm) : std::nullopt});
    if (c.carrier) {
      // The carrier goes into the stored agent record's params, so the record is read, changed and
      // stored again before the reply is delivered; a later store would come too late for the
      // handler.
      auto record = nivaro_test::run(stores().vi().get(rpc_id));
      ASSERT_TRUE(record && *record);
      json carrier = {{"vm_id", vm}};
      ndd::stores::contexts::attach_prev_vm_setting(carrier, *c.carrier);
      (*record)->params = carrier;
      store_vi(**record);
    }
    ASSERT_TRUE(deliver(rpc_id, c.reply));
    const auto replies = client_replies(rpc_id);
    // Fatal on purpose, because the next lines index the first reply.
    ASSERT_EQ(replies.size(), 1u);
    if (c.result.is_null()) {
      EXPECT_TRUE(replies[0].contains("error")) << replies[0];
    } else {
      // The null default makes an unexpected error answer fail the comparison instead of throwing
      // on a missing key.
      EXPECT_EQ(replies[0].value("result", json()), c.result);
    }
    // The journal ends at the same value for a refusal as for a success; the outcome shows only in
    // the answer.
    EXPECT_EQ(journal(rpc_id, "process_result"), "3");
    EXPECT_EQ(scalar(fmt::format("SELECT cpu_priority FROM vm.machine WHERE id = {}", vm)), c.cpu_priority);
    // PostgreSQL prints a boolean as t or f, hence the text comparison.
    EXPECT_EQ(scalar(fmt::format("SELECT locked FROM vm.machine WHERE id = {}", vm)), c.unlocked ? "f" : "t");
    EXPECT_EQ(!stores().check_results().check_result_cache_get(vm).has_value(), c.forgotten);
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(vi_exists(rpc_id));
  }
}

// An edge router's rate limit answers the edge's parent request: a refusal puts the previous limit
// back and says so; the VM stays locked, the internal command leaves no records and no journal row.
TEST_F(SettingsReplies, AnEdgeRateLimitAnswersItsParent) {
  exec("INSERT INTO network.network_instance (id, name, net_cidr) VALUES (7701, 'rl-net', '10.77.1.0/24') "
       "ON CONFLICT DO NOTHING");
  struct Case {
    const char* name;
    const char* method;
    json reply;
    // False gives the parent a journal row but no open job, so its outcome can be recorded yet
    // nobody is there to answer.
    bool parent_job;
    json result;  // the parent's "result"
    const char* limit;  // the port's limit after the reply (the method wrote 200 over 100)
  };
  const json not_applied = {{"message", "Rate limit has not been applied; the previous value was restored."}};
  // Unlike a direct disk rate limit, which answers 11, a refused disk limit answers the edge's
  // parent with 10. The applied case uses code 7 to show that the agent's own code is passed on
  // and that missing data becomes an empty object.
  const Case cases[] = {
      {"nic refused: put back", "vm-ratelimit-nic", kRefused, true, {{"code", 10}, {"data", not_applied}}, "100"},
      {"disk refused: put back, still 10", "vm-ratelimit-disk", kRefused, true, {{"code", 10}, {"data", not_applied}},
       "100"},
      {"applied: the agent's code", "vm-ratelimit-nic", json{{"result", {{"code", 7}}}}, true,
       {{"code", 7}, {"data", json::object()}}, "200"},
      {"refused, the parent without job: journal only", "vm-ratelimit-nic", kRefused, false,
       {{"code", 10}, {"data", not_applied}}, "100"},
  };
  // Raised before use, so the cases take ports 7701, 7702 and so on, and a limit restored in one
  // case cannot affect the next.
  std::int32_t port = 7700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = next_vm_id();
    make_vm(vm, 3, std::nullopt, std::nullopt);
    exec(fmt::format("UPDATE vm.machine SET locked = true WHERE id = {}", vm));
    ++port;
    // The port already holds the new limit of 200; it matches the carrier's applied value below,
    // which is what lets a refusal restore 100.
    exec(fmt::format("INSERT INTO network.vale_port (id, network_id, ratelimit_mbits) VALUES ({}, 7701, 200)", port));
    std::string parent;
    if (c.parent_job) {
      parent = open_request("edge-ratelimit");
    } else {
      parent = ndd::core::Uuid::random_v4().to_string();
      journal_row(parent, "edge-ratelimit");
    }
    // The command belongs to the parent and has no journal row of its own, so the outcome must be
    // looked up under the parent's id.
    const std::string rpc_id =
        seed({.vi_method = c.method, .journal_row = false, .vm_id = vm, .parent = parent, .service_id = 15});
    auto record = nivaro_test::run(stores().vi().get(rpc_id));
    ASSERT_TRUE(record && *record);
    json carrier = {{"port_id", port}, {"ratelimit_mbits", 200}, {"vm_id", vm}};
    ndd::stores::contexts::attach_prev_vm_setting(carrier,
                                                  S{S::PortRatelimit{.applied = 200, .port_id = port, .prev = 100}});
    (*record)->params = carrier;
    store_vi(**record);

    ASSERT_TRUE(deliver(rpc_id, c.reply));
    EXPECT_EQ(scalar(fmt::format("SELECT ratelimit_mbits FROM network.vale_port WHERE id = {}", port)), c.limit);
    EXPECT_EQ(scalar(fmt::format("SELECT locked FROM vm.machine WHERE id = {}", vm)), "t");
    // The envelope carries the parent's id, not the internal command's; the journal and the client
    // must both hold exactly this object.
    const json expected = {{"id", parent}, {"jsonrpc", "2.0"}, {"result", c.result}};
    EXPECT_EQ(journal(parent, "process_result"), "3");
    // Parsed before comparing, so key order and spacing in the stored text do not matter.
    EXPECT_EQ(json::parse(journal(parent, "response")), expected);
    const auto answers = client_replies(parent);
    if (c.parent_job) {
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0], expected);
    } else {
      EXPECT_TRUE(answers.empty());
    }
    // Checked under the command's own id: an answer sent there as well as to the parent would
    // otherwise be missed.
    EXPECT_TRUE(no_client_reply(rpc_id));
    EXPECT_FALSE(job_exists(parent));
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(vi_exists(rpc_id));
  }
}

}  // namespace
}  // namespace vi_test
