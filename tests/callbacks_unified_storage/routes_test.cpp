// The reply frame's routes as an area keyed by the VM agent record uses them: a flow over both
// records with an explicit outcome code, an internal command without journal row, an orphan whose
// records go, a skip that leaves a waiting method to learn the consumer gave up, and the
// follow-up step that runs once the reply lock is free.
#include <array>

#include <boost/asio/this_coro.hpp>

#include "core/uuid.hpp"
#include "fixture.hpp"
#include "support/run.hpp"

namespace san_test {
namespace {

namespace asio = boost::asio;
using ndd::callbacks::AgentReply;
using ndd::callbacks::Completion;
using ndd::callbacks::FlowRow;
using ndd::callbacks::FollowUpSender;
using ndd::callbacks::ReplyArea;
using ndd::callbacks::RowKey;
using ndd::callbacks::flow;
using Level = nivaro_observability::Level;

constexpr std::string_view kLogTarget = "routes_test";

// Set by the follow-up step: it could take the reply lock, so the frame had let it go.
bool follow_up_took_the_lock = false;

asio::awaitable<Completion> answer_with_three(const AgentReply& in) {
  Completion done = Completion::complete(json{{"id", in.rpc_id}, {"result", {{"code", 1}}}}, 3, "ROUTES",
                                         {Level::Info, kLogTarget, "answered"});
  done.remove_record = true;
  const auto* ctx = &in.ctx;
  std::string rpc_id = in.rpc_id;
  done.then = [ctx, rpc_id](const FollowUpSender&) -> asio::awaitable<void> {
    auto entry = ctx->stores.rpc_locks().entry(rpc_id, co_await asio::this_coro::executor);
    auto held = co_await entry.acquire();
    follow_up_took_the_lock = true;
  };
  co_return done;
}

asio::awaitable<Completion> internal_command(const AgentReply& in) {
  Completion done = Completion::complete(json{{"result", {{"code", 1}}}}, 3, "ROUTES", {});
  done.journal = false;
  done.remove_record = in.vi != nullptr;
  co_return done;
}

// By the VM agent record's method: "answer" and "internal" run their flows, "quiet" is skipped;
// a record without job is an orphan and both records go.
constexpr std::array kRows{
    flow<&answer_with_three>("answer"),
    flow<&internal_command>("internal"),
    flow<&ndd::callbacks::give_up>("quiet").noting(Level::Debug, "skipped"),
};
constexpr std::array<RowKey, 1> kKeys{&ndd::callbacks::vm_agent_method};

const ReplyArea kRoutes{
    .tag = "ROUTES",
    .log_target = kLogTarget,
    .completion_log_target = kLogTarget,
    .missing_job_context = "ROUTES: missing job",
    .flows = kRows,
    .keys = kKeys,
    .needs = ndd::callbacks::Needs::JobAndVmAgentRecord,
    .missing = flow<&ndd::callbacks::drop_as_orphan>("").orphan("ROUTES: missing records"),
    .unmatched = flow<&ndd::callbacks::to_waiting_method>("").noting(Level::Warn, "unknown"),
    .record = ndd::callbacks::AreaRecord::VmAgent,
};

class ReplyFrameRoutes : public SanReplyTest {};

// A reply handed to the frame of kRoutes.
const nivaro_test::Delivery kToRoutes{.area = &kRoutes};

TEST_F(ReplyFrameRoutes, AFlowCompletesWithItsOwnCodeAndItsFollowUpRunsOnceTheLockIsFree) {
  const auto rpc_id = open_request("vms-start", std::nullopt);
  store_vi(rpc_id, "answer");
  follow_up_took_the_lock = false;
  const json reply = {{"result", {{"code", 1}}}};
  const auto got = deliver_waited(rpc_id, reply, kToRoutes);
  EXPECT_EQ(got.reply, reply);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(journal(rpc_id, "process_result"), "3");
  EXPECT_EQ(journal(rpc_id, "replied"), "t");
  EXPECT_EQ(client_replies(rpc_id).size(), 1u);
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_FALSE(vi_exists(rpc_id));
  EXPECT_TRUE(follow_up_took_the_lock);
}

TEST_F(ReplyFrameRoutes, AnInternalCommandWritesNoJournalRow) {
  const auto rpc_id = open_request("vms-start", std::nullopt, /*sync=*/false);
  store_vi(rpc_id, "internal");
  ASSERT_TRUE(deliver(rpc_id, json{{"result", {{"code", 1}}}}, kToRoutes));
  EXPECT_EQ(journal(rpc_id, "process_result"), "");
  EXPECT_EQ(journal(rpc_id, "replied"), "f");
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_FALSE(vi_exists(rpc_id));
}

// A record without its job: the open request is finalised as an orphan and what is left of its
// records goes, so the time-out never finalises it a second time.
TEST_F(ReplyFrameRoutes, AnOrphanLeavesNoRecordBehind) {
  const std::string rpc_id = ndd::core::Uuid::random_v4().to_string();
  exec("INSERT INTO management.api_request (id, ts, method, replied, sync_req, an_user) VALUES ('" + rpc_id +
       "', now(), 'vms-start', false, false, 1)");
  claim(rpc_id);
  store_vi(rpc_id, "answer");
  const json reply = {{"result", {{"code", 1}}}};
  const auto got = deliver_waited(rpc_id, reply, kToRoutes);
  EXPECT_EQ(got.reply, reply) << "the waiting method still gets the reply";
  EXPECT_EQ(journal(rpc_id, "process_result"), "-9707");
  EXPECT_FALSE(vi_exists(rpc_id));
}

TEST_F(ReplyFrameRoutes, ASkippedReplyTellsTheWaitingMethodTheConsumerGaveUp) {
  const auto rpc_id = open_request("vms-start", std::nullopt);
  store_vi(rpc_id, "quiet");
  const auto got = deliver_waited(rpc_id, json{{"result", {{"code", 1}}}}, kToRoutes);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.reply.value("/error/message"_json_pointer, ""), "reply consumer exited before completion");
  EXPECT_TRUE(job_exists(rpc_id));
  EXPECT_TRUE(vi_exists(rpc_id));
  EXPECT_EQ(journal(rpc_id, "process_result"), "");
}

TEST(JsonAt, NamesObjectMembersOnly) {
  const json doc = json::parse(R"({"a":{"b":1,"x/y":2,"m~n":3,"":4,"0":5},"list":[{"b":6}],"n":null})");
  const struct {
    std::initializer_list<std::string_view> path;
    std::optional<json> found;
  } kCases[] = {
      {{"a", "b"}, json(1)},
      {{"a", "x/y"}, json(2)},
      {{"a", "m~n"}, json(3)},
      {{"a", ""}, json(4)},
      {{"a", "0"}, json(5)},
      {{"n"}, json(nullptr)},
      {{"a", "c"}, std::nullopt},
      {{"a", "b", "c"}, std::nullopt},
      {{"n", "b"}, std::nullopt},
      {{"list", "0"}, std::nullopt},  // an array is no object, whatever the step's name
      {{"list", "0", "b"}, std::nullopt},
      {{"list", "-"}, std::nullopt},
      {{"list", "99999999999999999999999"}, std::nullopt},
  };
  for (const auto& c : kCases) {
    const json* at = ndd::callbacks::json_at(doc, c.path);
    ASSERT_EQ(at != nullptr, c.found.has_value()) << json(std::vector<std::string_view>(c.path)).dump();
    if (at) EXPECT_EQ(*at, *c.found);
  }
  EXPECT_EQ(ndd::callbacks::json_at(doc, {}), &doc);
  EXPECT_EQ(ndd::callbacks::json_at(json(7), {"a"}), nullptr);
}

TEST(ReplyVerdict, AReplyWithoutAResultOrWithAnErrorIsAFailure) {
  const struct {
    const char* body;
    bool failed;
  } kCases[] = {
      {R"({"result":{"code":1}})", false},
      {R"({"result":{"code":"1"}})", false},
      {R"({"result":null})", false},
      {R"({"error":{"code":-1}})", true},
      {R"({"error":null})", true},
      {R"({"result":{"code":1},"error":{}})", true},
      {R"({})", true},
      {R"({"id":"x","jsonrpc":"2.0"})", true},
      {R"([])", true},
      {R"(1)", true},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(ndd::callbacks::reply_failed(json::parse(c.body)), c.failed) << c.body;
}

}  // namespace
}  // namespace san_test
