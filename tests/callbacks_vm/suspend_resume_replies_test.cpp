// The replies to a suspend or resume, of one VM and of a pool's VMs: what the client gets, what
// goes back (the wanted status and the binding the method replaced), whether the lock is released,
// and a command answered by several nodes, which fails when any of them failed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "fixture.hpp"
#include "stores/request_stores.hpp"
#include "support/run.hpp"

namespace vi_test {
// Its own names, apart from those of the suite's other files it is compiled with.
namespace suspend_resume_replies_test {
namespace {

const json kOk = {{"result", {{"code", 1}, {"data", json::object()}}}};
json failed(std::int32_t code) { return {{"error", {{"code", code}, {"message", fmt::format("failed {}", code)}}}}; }

class SuspendResumeReplies : public ViReplyTest {
 protected:
  // A pending command as vms-suspend / vms-resume leave it: the job (owning the VM lock when
  // `lock_taken`) with its saved state, the VM agent record with the VM.
  static std::string pending(const std::string& method, std::optional<std::int32_t> vm,
                             std::optional<std::string> internal,
                             bool lock_taken = true, std::int32_t jobs_required = 1) {
    const std::string rpc_id = seed({.vi_method = method, .internal = std::move(internal), .vm_id = vm,
                                     .jobs_required = jobs_required});
    auto stored = nivaro_test::run(stores().jobs().get(rpc_id));
    EXPECT_TRUE(stored && *stored);
    if (stored && *stored) {
      (*stored)->vm_locked = lock_taken;
      store_job(**stored);
    }
    return rpc_id;
  }
  static std::string locked(std::int32_t vm) {
    return scalar(fmt::format("SELECT coalesce(locked, false) FROM vm.machine WHERE id = {}", vm));
  }
};

TEST_F(SuspendResumeReplies, OneVmIsAnsweredPutBackAndUnlockedAsTheAgentSays) {
  constexpr const char* kSuspended = R"({"prev_admin_status":3})";
  constexpr const char* kResumed = R"({"prev_admin_status":11,"prev_node":{"rhost":null,"last_node":86}})";
  struct Case {
    const char* name;
    const char* method;
    const char* written;  // "status rhost last_node" the method wrote
    const char* internal;
    json reply;
    json client;          // the client's "result", or its "error"
    bool client_error;
    const char* after;    // "status rhost last_node" once the reply is in
    bool with_vm = true;
    bool lock_taken = true;
  };
  const json ok_result = {{"code", 1}, {"data", json::object()}};
  const Case cases[] = {
      {"suspend applied", "vms-suspend", "11 - 86", kSuspended, kOk, ok_result, false, "11 - 86"},
      {"suspend refused: running again", "vms-suspend", "11 - 86", kSuspended, failed(-15099),
       {{"code", -15099}, {"message", "failed -15099"}}, true, "3 - 86"},
      {"suspend refused without a code: counts as 0, running again", "vms-suspend", "11 87 87", kSuspended,
       {{"error", {{"message", "no code"}}}}, {{"code", 0}, {"message", "no code"}}, true, "3 87 87"},
      {"suspend: already suspended, a success", "vms-suspend", "11 - 86", kSuspended, failed(-15053), ok_result,
       false, "11 - 86"},
      {"suspend refused after the status moved on: left", "vms-suspend", "1 - 86", kSuspended, failed(-1),
       {{"code", -1}, {"message", "failed -1"}}, true, "1 - 86"},
      {"resume applied", "vms-resume", "3 87 87", kResumed, kOk, ok_result, false, "3 87 87"},
      {"resume refused: suspended, binding back", "vms-resume", "3 87 87", kResumed, failed(-1),
       {{"code", -1}, {"message", "failed -1"}}, true, "11 - 86"},
      {"resume: already running, a success", "vms-resume", "3 87 87", kResumed, failed(-15152), ok_result, false,
       "3 87 87"},
      {"resume: running elsewhere, the status stays", "vms-resume", "3 87 87", kResumed, failed(-15157),
       {{"code", -15157}, {"message", "failed -15157"}}, true, "3 87 87"},
      {"resume refused without a saved state: left", "vms-resume", "3 87 87", "", failed(-1),
       {{"code", -1}, {"message", "failed -1"}}, true, "3 87 87"},
      {"refused without a VM: nothing put back or released", "vms-resume", "3 87 87", kResumed, failed(-1),
       {{"code", -1}, {"message", "failed -1"}}, true, "3 87 87", false},
      {"a lock the request did not take stays", "vms-suspend", "11 - 86", kSuspended, failed(-1),
       {{"code", -1}, {"message", "failed -1"}}, true, "3 - 86", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = next_vm_id();
    std::int32_t status = 0;
    char rhost[8] = {}, last_node[8] = {};
    ASSERT_EQ(std::sscanf(c.written, "%d %7s %7s", &status, rhost, last_node), 3);
    const auto node = [](const char* v) { return v[0] == '-' ? std::nullopt : std::optional(std::atoi(v)); };
    make_vm(vm, status, node(rhost), node(last_node));
    exec(fmt::format("UPDATE vm.machine SET locked = true WHERE id = {}", vm));

    const std::string rpc_id =
        pending(c.method, c.with_vm ? std::optional(vm) : std::nullopt,
                *c.internal ? std::optional<std::string>(c.internal) : std::nullopt, c.lock_taken);
    ASSERT_TRUE(deliver(rpc_id, c.reply));
    const auto replies = client_replies(rpc_id);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value(c.client_error ? "error" : "result", json()), c.client) << replies[0];
    EXPECT_EQ(journal(rpc_id, "process_result"), "3");
    EXPECT_EQ(vm_state(vm), c.after);
    EXPECT_EQ(locked(vm), c.with_vm && c.lock_taken ? "f" : "t");
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(vi_exists(rpc_id));
  }
}

// A command answered by several nodes completes with its last reply, as an error when any reply
// failed: the client gets the first failure, and a VM's status goes back.
TEST_F(SuspendResumeReplies, ACommandOfSeveralNodesFailsWhenAnyNodeFailed) {
  struct Case {
    const char* name;
    const char* method;
    std::vector<json> replies;
    std::optional<std::int32_t> client_error;  // none: a result
    const char* after = "";                    // "status rhost last_node" for a VM's command
  };
  const Case cases[] = {
      {"pool suspend: two failures, then a success", "vms-suspend-pool", {failed(-15201), failed(-15202), kOk},
       -15201},
      {"pool suspend: a failure last", "vms-suspend-pool", {kOk, kOk, failed(-15203)}, -15203},
      {"pool resume: all succeed", "vms-resume-pool", {kOk, kOk}, std::nullopt},
      {"resume of a VM: a failure first", "vms-resume", {failed(-7), kOk}, -7, "11 - 86"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool one_vm = std::string(c.method) == "vms-resume";
    const std::int32_t vm = next_vm_id();
    make_vm(vm, 3, 87, 87);
    exec(fmt::format("UPDATE vm.machine SET locked = true WHERE id = {}", vm));
    const auto count = static_cast<std::int32_t>(c.replies.size());
    const std::string rpc_id =
        one_vm ? pending(c.method, vm, R"({"prev_admin_status":11,"prev_node":{"rhost":null,"last_node":86}})", true,
                         count)
               : pending(c.method, std::nullopt, std::nullopt, false, count);
    for (std::int32_t i = 0; i < count; ++i) {
      ASSERT_TRUE(deliver(rpc_id, c.replies[i]));
      if (i + 1 == count) break;
      // Still waiting for the other nodes: nothing answered, put back or released yet.
      EXPECT_TRUE(no_client_reply(rpc_id));
      EXPECT_TRUE(job_exists(rpc_id));
      EXPECT_EQ(vm_state(vm), "3 87 87");
      EXPECT_EQ(locked(vm), "t");
    }
    const auto replies = client_replies(rpc_id);
    ASSERT_EQ(replies.size(), 1u);
    if (c.client_error) {
      EXPECT_EQ(replies[0].at("error").at("code"), *c.client_error) << replies[0];
    } else {
      EXPECT_EQ(replies[0].at("result"), (json{{"code", 1}, {"data", json::object()}}));
    }
    EXPECT_EQ(journal(rpc_id, "process_result"), "3");
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(vi_exists(rpc_id));
    if (one_vm) {
      EXPECT_EQ(vm_state(vm), c.after);
      EXPECT_EQ(locked(vm), "f");
    } else {
      EXPECT_EQ(locked(vm), "t");  // a pool's command touches no VM
    }
  }
}

}  // namespace
}  // namespace suspend_resume_replies_test
}  // namespace vi_test
