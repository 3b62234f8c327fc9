// The power commands' replies: how a reply is judged and answered with what it does to the VM's
// wanted state, the compensation of a failed command, the count of a command's replies (any
// failed reply makes the answer an error), and the dispatcher's own commands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "callbacks/vm/handlers/start_stop.hpp"
#include "fixture.hpp"
#include "stores/request_stores.hpp"
#include "support/run.hpp"

namespace vi_test {
namespace {

namespace handlers = ndd::callbacks::vm::handlers;

// Saved state with a binding: a full revert of a VM at status 3 on node 2 gives "1 - 1", that is
// status 1, no rhost and last_node 1.
constexpr const char* kWithNode = R"({"prev_admin_status":1,"prev_node":{"rhost":null,"last_node":1}})";
// Saved state without a binding: a revert changes the status alone, so "3 2 2" becomes "1 2 2".
constexpr const char* kNoNode = R"({"prev_admin_status":1})";
constexpr const char* kNeither = "Neither result->code nor error->code exists in reply";

// The row before the reply, in the order in which vm_state prints it; an empty value prints as a
// dash, so {1, {}, 2} reads "1 - 2".
struct Vm {
  std::int32_t status;
  std::optional<std::int32_t> rhost;
  std::optional<std::int32_t> last_node;
};

// One reply to a power command with everything it should cause. The optional internal text is the
// state the method saved; when it is absent, the compensation has to fall back on rules per
// method.
struct Judged {
  const char* name;
  const char* method;
  std::optional<std::string> internal;
  Vm vm;
  const char* reply;
  const char* answer;  // the answer's "result" or "error" member
  const char* vm_after;
  // The observed status from vm.status_map, apart from the wanted one in vm_after. Only the stop
  // of an already stopped VM expects it to change, to 1.
  const char* observed_after = "6";
};

// The error code decides how much is undone. For a start with saved state, -5 reverts status and
// binding ("1 - 1"), while -459 reverts the binding and keeps status 3 ("3 - 1"); -451 undoes
// nothing. Codes -450 for a stop and -457 for a start mean the goal is already met and become
// successes. A code sent as text is not read as a number: "-450" is answered as 0 and handled as a
// failure.
const Judged kJudged[] = {
    {"start_reports_its_node", "vms-start", {}, {3, 2, 2}, R"({"result":{"code":1}})",
     R"({"result":{"code":1,"data":{"node_id":2}}})", "3 2 2"},
    {"stop", "vms-stop", {}, {1, {}, 2}, R"({"result":{"code":1}})", R"({"result":{"code":1,"data":{}}})", "1 - 2"},
    {"restart_keeps_the_agents_code", "vms-restart", {}, {3, 2, 2}, R"({"result":{"code":5}})",
     R"({"result":{"code":5,"data":{}}})", "3 2 2"},
    {"result_without_code_is_a_success", "vms-start", {}, {3, 2, 2}, R"({"result":{}})",
     R"({"result":{"code":1,"data":{"node_id":2}}})", "3 2 2"},
    {"stop_of_a_stopped_vm_converges", "vms-stop", {}, {1, {}, 2}, R"({"error":{"code":-450,"message":"x"}})",
     R"({"result":{"code":1,"data":{}}})", "1 - 2", "1"},
    {"start_of_a_running_vm_converges", "vms-start", {}, {3, 2, 2}, R"({"error":{"code":-457,"message":"x"}})",
     R"({"result":{"code":1,"data":{}}})", "3 2 2"},
    {"running_elsewhere_restores_the_binding", "vms-start", kWithNode, {3, 2, 2},
     R"({"error":{"code":-459,"message":"elsewhere"}})", R"({"error":{"code":-459,"message":"elsewhere"}})", "3 - 1"},
    {"failed_start_reverts_from_context", "vms-start", kWithNode, {3, 2, 2}, R"({"error":{"code":-5,"message":"m"}})",
     R"({"error":{"code":-5,"message":"m"}})", "1 - 1"},
    {"failed_stop_without_context_wants_running", "vms-stop", {}, {1, {}, 2}, R"({"error":{"code":-5}})",
     R"({"error":{"code":-5,"message":"There is some error"}})", "3 2 2"},
    {"failed_stop_leaves_a_changed_status", "vms-stop", {}, {9, {}, 2}, R"({"error":{"code":-5}})",
     R"({"error":{"code":-5,"message":"There is some error"}})", "9 - 2"},
    {"failed_start_without_context_unbinds", "vms-start", {}, {3, 2, 2}, R"({"error":{"code":-5}})",
     R"({"error":{"code":-5,"message":"There is some error"}})", "3 - 2"},
    {"rejected_start_changes_nothing", "vms-start", {}, {3, 2, 2}, R"({"error":{"code":-451}})",
     R"({"error":{"code":-451,"message":"There is some error"}})", "3 2 2"},
    {"malformed_stop_is_a_failure", "vms-stop", {}, {1, {}, 2}, R"({})",
     R"({"error":{"code":-112,"message":"Neither result->code nor error->code exists in reply"}})", "3 2 2"},
    {"malformed_start_is_a_failure", "vms-start", {}, {3, 2, 2}, R"({"id":"x"})",
     R"({"error":{"code":-111,"message":"Neither result->code nor error->code exists in reply"}})", "3 - 2"},
    {"text_error_code_is_no_code", "vms-stop", {}, {1, {}, 2}, R"({"error":{"code":"-450"}})",
     R"({"error":{"code":0,"message":"There is some error"}})", "3 2 2"},
    {"failed_restart_reverts_status_only", "vms-restart", kNoNode, {3, 2, 2}, R"({"error":{"code":-5}})",
     R"({"error":{"code":-5,"message":"There is some error"}})", "1 2 2"},
};

class StartStopJudgement : public ViReplyTest, public ::testing::WithParamInterface<Judged> {};

TEST_P(StartStopJudgement, TheReplyIsAnsweredAndItsEffectsWritten) {
  const Judged& c = GetParam();
  const std::int32_t vm = next_vm_id();
  make_vm(vm, c.vm.status, c.vm.rhost, c.vm.last_node);
  // Node 2 is where the command went. A failed stop without saved state binds the VM there again,
  // which is why those rows end at "3 2 2" although they began without an rhost.
  const std::string rpc_id = seed({.vi_method = c.method, .internal = c.internal, .vm_id = vm, .node_id = 2});
  // Sent as raw text, so bodies such as an empty object reach the handler exactly as the table
  // spells them.
  ASSERT_TRUE(deliver_body(rpc_id, c.reply));

  const auto answers = client_replies(rpc_id);
  ASSERT_EQ(answers.size(), 1u);
  // The table holds just the result or error member. Adding the id and version here lets the whole
  // envelope be compared, so a stray extra member fails too.
  json expected = json::parse(c.answer);
  expected["id"] = rpc_id;
  expected["jsonrpc"] = "2.0";
  EXPECT_EQ(answers[0], expected);
  EXPECT_EQ(journal(rpc_id, "process_result"), "3");
  EXPECT_EQ(vm_state(vm), c.vm_after);
  EXPECT_EQ(scalar("SELECT status_id FROM vm.status_map WHERE vm_id = " + std::to_string(vm)), c.observed_after);
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_FALSE(vi_exists(rpc_id));
}

// GoogleTest accepts only letters, digits and underscores in these suffixes and needs them unique,
// so the names in the table must keep to that.
INSTANTIATE_TEST_SUITE_P(Replies, StartStopJudgement, ::testing::ValuesIn(kJudged),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed command judged by the compensation alone, with no reply, journal or client involved.
// The internal text may be saved JSON state or a plain word such as "stop", which holds no state.
struct Compensated {
  const char* name;
  const char* method;
  std::int64_t code;
  std::optional<std::string> internal;
  Vm vm;
  const char* vm_after;
  bool service_vm = false;
};

// A revert is a compare-and-set on the status the method wrote. A start wrote 3, so a row now at 9
// is left whole, binding included; a stop wrote 1, so a row at 11 stays. Saved state with status
// 99 is treated as missing, and the stop falls back to wanting the VM running: "3 2 2". The vm-set
// row changes nothing, since that method writes no power status ahead.
const Compensated kCompensated[] = {
    {"context_with_node", "vms-start", -5, kWithNode, {3, 2, 2}, "1 - 1"},
    {"context_without_node", "vms-stop", -5, R"({"prev_admin_status":3})", {1, {}, 2}, "3 - 2"},
    {"context_but_status_moved_on", "vms-start", -5, kWithNode, {9, 2, 2}, "9 2 2"},
    {"unreadable_context_is_none", "vms-stop", -5, R"({"prev_admin_status":99})", {1, {}, 2}, "3 2 2"},
    {"start_unbinds", "vms-start", -5, {}, {3, 2, 2}, "3 - 2"},
    {"start_unbinds_only_while_running_is_wanted", "vms-start", -5, {}, {1, 2, 2}, "1 2 2"},
    {"start_rejected", "vms-start", -451, {}, {3, 2, 2}, "3 2 2"},
    {"stop_wants_running_on_its_node", "vms-stop", -5, {}, {1, {}, 1}, "3 2 2"},
    {"stop_compare_and_set", "vms-stop", -5, {}, {11, {}, 1}, "11 - 1"},
    {"restart_compare_and_set", "vms-restart", -5, "stop", {1, {}, 1}, "1 - 1"},
    {"restart_wants_running_on_its_node", "vms-restart", -5, {}, {3, {}, 1}, "3 2 2"},
    {"method_without_speculative_status", "vm-set", -5, {}, {1, {}, 1}, "1 - 1"},
    // The dispatcher's own stop of a service VM wrote its wanted status as any stop does.
    {"service_vm_stop", "vms-stop", -5, {}, {1, {}, 1}, "3 2 2", true},
    {"service_vm_start", "vms-start", -5, {}, {3, 2, 2}, "3 - 2", true},
};

class StartStopCompensation : public ViReplyTest, public ::testing::WithParamInterface<Compensated> {};

// The compensation as a completion makes it: its changes committed.
void compensate(const ndd::callbacks::ReplyAreaContext& ctx, ndd::db::PgPool pool, std::optional<std::int32_t> node_id,
                std::string_view method, std::int64_t code, const std::optional<std::string>& internal, std::int32_t vm) {
  // Starts from a completion that has nothing to do, so any write found afterwards comes from the
  // compensation.
  auto done = nivaro_test::run(handlers::compensating_start_stop(ndd::callbacks::Completion::leave({}), ctx, node_id,
                                                                 method, code, internal, vm));
  // No write means the compensation found nothing to undo; the caller then expects the row
  // unchanged.
  if (!done.write) return;
  // A fatal assertion in a helper ends the helper, not the test, so the caller's check of the VM
  // still runs after a failed commit.
  ASSERT_TRUE(nivaro_test::run(pool.tx(done.write)));
}

TEST_P(StartStopCompensation, OnlyTheValueTheMethodWroteIsPutBack) {
  const Compensated& c = GetParam();
  // Static, so the count carries over between the parameterised runs of one process: the two
  // service VM rows get ids 28 and 29 rather than colliding on one.
  static std::int32_t service_vms = 28;
  const std::int32_t vm = c.service_vm ? service_vms++ : next_vm_id();
  make_vm(vm, c.vm.status, c.vm.rhost, c.vm.last_node);
  const auto ctx = context();
  // The node passed here is 2 while the stop rows have last_node 1, so an expected "3 2 2" proves
  // that the binding comes from the command's node and not from the row.
  compensate(ctx, services().postgres, 2, c.method, c.code, c.internal, vm);
  EXPECT_EQ(vm_state(vm), c.vm_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartStopCompensation, ::testing::ValuesIn(kCompensated),
                         [](const auto& info) { return std::string(info.param.name); });

// A wake-up's failed start is retried while its budget lasts; a successful start forgets it.
TEST_F(ViReplyTest, AWakeUpStartCountsItsAttemptsUntilASuccess) {
  const std::int32_t vm = next_vm_id();
  make_vm(vm, 3, 2, 2);
  const auto ctx = context();
  // Reads the count under the store's lock and gives the lock back on return, so it is not held
  // while the next compensation runs. A VM without an entry counts as 0.
  const auto attempts = [&] {
    auto locked = stores().recovery_retry().lock();
    auto it = locked->find(vm);
    return it == locked->end() ? 0u : it->second.attempts;
  };
  // The VM row is not reset between rounds, so the count has to grow with each failure whatever
  // the first compensation did to the binding.
  for (std::uint32_t n = 1; n <= 4; ++n) {
    compensate(ctx, services().postgres, 2, "vms-start", -5, std::string("wakeup"), vm);
    EXPECT_EQ(attempts(), n);
  }
  // The same call with a rejecting code, made after the count has reached 4, so both a raised and
  // a cleared count would show.
  compensate(ctx, services().postgres, 2, "vms-start", -451, std::string("wakeup"), vm);
  EXPECT_EQ(attempts(), 4u) << "a rejected start spends no budget";
  // The success goes through the full reply path rather than the compensation, because forgetting
  // the attempts belongs to completing a start. The command is the dispatcher's own, hence no
  // journal row.
  const std::string rpc_id = seed({.vi_method = "vms-start", .internal = "wakeup", .journal_row = false, .vm_id = vm});
  ASSERT_TRUE(deliver(rpc_id, json{{"result", {{"code", 1}}}}));
  EXPECT_EQ(attempts(), 0u);
}

// A started or stopped VM runs another configuration than the one last checked: its cached check
// outcome goes. A restart comes back to the same configuration and keeps it, as does a failure.
TEST_F(ViReplyTest, AStartOrStopForgetsTheCachedConfigurationCheck) {
  struct Case {
    const char* method;
    const char* reply;
    bool forgotten;
  };
  const Case cases[] = {
      {"vms-start", R"({"result":{"code":1}})", true},
      {"vms-stop", R"({"result":{"code":1}})", true},
      {"vms-restart", R"({"result":{"code":1}})", false},
      {"vms-start", R"({"error":{"code":-451}})", false},
  };
  for (const Case& c : cases) {
    const std::int32_t vm = next_vm_id();
    make_vm(vm, 3, 2, 2);
    // Puts an outcome in the cache first; otherwise the cases that expect it to be forgotten would
    // pass without any work by the handler.
    stores().check_results().cache_config_check_result(vm, {.status = "match", .actual_hash = "h"});
    const std::string rpc_id = seed({.vi_method = c.method, .vm_id = vm, .node_id = 2});
    ASSERT_TRUE(deliver_body(rpc_id, c.reply));
    EXPECT_EQ(!stores().check_results().check_result_cache_get(vm).has_value(), c.forgotten)
        << c.method << " " << c.reply;
  }
}

// A command sent to several nodes is answered once, after its last reply, and as an error when any
// reply failed: the first failure is the answer.
TEST_F(ViReplyTest, AnyFailedReplyOfACommandMakesItsAnswerAnError) {
  struct Case {
    std::vector<json> replies;
    json answer;  // "result" or "error" member
  };
  const json ok = {{"result", {{"code", 1}}}};
  const json first = {{"error", {{"code", -7}, {"message", "first"}}}};
  const json second = {{"error", {{"code", -8}}}};
  // The code depends on the method: a reply with neither member counts as -112 for the vms-stop
  // used here, where a start would give -111.
  const json neither = {{"error", {{"code", -112}, {"message", kNeither}}}};
  const json success = {{"result", {{"code", 1}, {"data", json::object()}}}};
  // In the first row the later success does not rescue the command and the second failure is
  // dropped. In the second row an empty reply between two successes is itself the failure.
  const Case kCases[] = {
      {{first, second, ok}, first},
      {{ok, json::object(), ok}, neither},
      {{ok, ok, ok}, success},
  };
  for (const auto& c : kCases) {
    // The number of replies required must equal the length of each list; with fewer replies the
    // command would stay open and never be answered.
    const std::string rpc_id = seed({.vi_method = "vms-stop", .jobs_required = 3});
    // Runs over all replies but the last. Both records must outlive each of these, as they hold
    // the count and the first failure for the replies still to come.
    for (std::size_t i = 0; i + 1 < c.replies.size(); ++i) {
      ASSERT_TRUE(deliver(rpc_id, c.replies[i]));
      EXPECT_TRUE(job_exists(rpc_id));
      EXPECT_TRUE(vi_exists(rpc_id));
    }
    EXPECT_TRUE(client_replies(rpc_id).empty()) << "no answer before the last reply";
    // The journal row exists but has no result yet: an early failure must not be recorded before
    // the command is complete.
    EXPECT_EQ(journal(rpc_id, "process_result"), "");
    ASSERT_TRUE(deliver(rpc_id, c.replies.back()));
    json expected = c.answer;
    expected["id"] = rpc_id;
    expected["jsonrpc"] = "2.0";
    const auto answers = client_replies(rpc_id);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], expected);
    EXPECT_EQ(journal(rpc_id, "process_result"), "3");
    EXPECT_FALSE(vi_exists(rpc_id));
  }
}

// Calls the store's counter directly, without a handler, to pin down what the multi-node answers
// rest on: the count rises by one per reply, and the first failure is never overwritten.
TEST_F(ViReplyTest, TheStoreKeepsTheFirstFailedReply) {
  const std::string rpc_id = seed({.vi_method = "vms-suspend-pool", .jobs_required = 3});
  const auto vi = stores().vi();
  const json first = {{"error", {{"code", 1}}}};
  // On a store error this records a failure and returns an empty count, so the test goes on
  // instead of reading a value that is not there.
  const auto counts = [&](std::optional<json> failure) {
    auto counted = nivaro_test::run(vi.count_reply(rpc_id, std::move(failure)));
    EXPECT_TRUE(counted) << counted.error().to_string();
    return counted ? *counted : ndd::stores::ViReplyCount{};
  };
  // The fields are the replies so far, the replies required and the first failure. A success
  // raises the count and leaves the failure empty.
  EXPECT_EQ(counts(std::nullopt), (ndd::stores::ViReplyCount{1, 3, std::nullopt}));
  EXPECT_EQ(counts(first), (ndd::stores::ViReplyCount{2, 3, first}));
  // The third reply fails with code 2, yet the stored failure keeps code 1.
  EXPECT_EQ(counts(json{{"error", {{"code", 2}}}}), (ndd::stores::ViReplyCount{3, 3, first}));
  // Counting for an unknown id is an error; no record is created for it.
  auto gone = nivaro_test::run(vi.count_reply("no-such-rpc", std::nullopt));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "Database error: vireq_store record not found: no-such-rpc");
}

// The dispatcher's own commands have no journal row and no client.
TEST_F(ViReplyTest, AnInternalCommandIsCompletedWithoutJournalOrAnswer) {
  // Each of these words marks a command as the dispatcher's own, so its completion only clears the
  // two records.
  for (const char* internal : {"svc", "edge", "wakeup", "liveness", "stoppool"}) {
    const std::string rpc_id = seed({.vi_method = "vms-stop", .internal = internal, .journal_row = false});
    ASSERT_TRUE(deliver(rpc_id, json{{"result", {{"code", 1}}}}));
    EXPECT_FALSE(job_exists(rpc_id)) << internal;
    EXPECT_FALSE(vi_exists(rpc_id)) << internal;
    EXPECT_TRUE(client_replies(rpc_id).empty()) << internal;
    // Completion must not create the missing journal row either, which an insert-or-update would
    // do.
    EXPECT_EQ(scalar("SELECT count(*) FROM management.api_request WHERE id = '" + rpc_id + "'"), "0");
  }
}

TEST(StartStopReply, TheClassificationOfAgentErrors) {
  // The same code means different things by method: -450 gives 1 for a stop, 104 for a start and
  // 105 for vm-set, so the method must be looked at along with the code.
  const struct {
    const char* method;
    std::int64_t code;
    std::int32_t action;
  } kCases[] = {
      {"vms-start", -457, 0},   {"vms-start", -459, 102}, {"vms-start", -450, 104}, {"vms-restart", -457, 0},
      {"vms-restart", -459, 102}, {"vms-stop", -450, 1},  {"vms-stop", -457, 104},  {"vms-remove", -449, 103},
      {"vms-remove", -453, 102}, {"vms-remove", 0, 104},  {"vm-set", -450, 105},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(handlers::classify_start_stop_error(c.method, c.code), c.action) << c.method << " " << c.code;
}

}  // namespace
}  // namespace vi_test
