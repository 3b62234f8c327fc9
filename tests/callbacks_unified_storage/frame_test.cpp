// The SAN reply entry around the flows: replies without job, replies delivered twice, bodies
// that are not JSON, replies a method waits for, what a failed client reply leaves, and when a
// delivery counts as begun.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "amqp/message_context.hpp"
#include "callbacks/unified_storage/area.hpp"
#include "completion/reply_marks.hpp"
#include "core/uuid.hpp"
#include "fixture.hpp"
#include "support/run.hpp"

namespace san_test {
namespace {

namespace asio = boost::asio;
namespace unified_storage = ndd::callbacks::unified_storage;
using ndd::stores::CallbackWaiters;

class SanFrame : public SanReplyTest {};

TEST_F(SanFrame, ReplyWithoutJobIsKeptAsTheLateReplyOfItsRequest) {
  struct Case {
    const char* name;
    bool replied_before;
    const char* process_result_after;
  };
  for (const Case& c : {Case{"finalised", true, "-9706"}, Case{"open", false, "-9707"}}) {
    SCOPED_TRACE(c.name);
    const auto rpc_id = ndd::core::Uuid::random_v4().to_string();
    exec("INSERT INTO management.api_request (id, ts, method, replied, process_result, an_user) VALUES ('" + rpc_id +
         "', now(), 'iscsi-auth-group-create', " + (c.replied_before ? "true, -9706" : "false, NULL") + ", 1)");
    claim(rpc_id);
    const json reply = {{"result", {{"code", 1}}}};
    auto handled = deliver(rpc_id, reply);
    ASSERT_TRUE(handled) << handled.error().to_string();
    EXPECT_EQ(journal(rpc_id, "replied"), "t");
    EXPECT_EQ(journal(rpc_id, "process_result"), c.process_result_after);
    EXPECT_EQ(json::parse(journal(rpc_id, "response->'late_reply'")), reply);
    EXPECT_TRUE(no_client_reply(rpc_id));
  }
  // Not one of ours: nothing to keep, still success.
  EXPECT_TRUE(deliver_body("unknown", R"({"result":{"code":1}})"));
}

TEST_F(SanFrame, ReplyDeliveredTwiceAtOnceIsAppliedOnce) {
  const auto rpc_id = open_request(
      "iscsi-auth-group-create",
      R"({"vdc":1,"id":8501,"pool_name":"p1","name":"twice","secrets":[{"user":"u","secret":"s"}]})");
  const std::string body = R"({"result":{"code":1}})";
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  const auto ctx = context();
  using namespace asio::experimental::awaitable_operators;
  auto both = nivaro_test::run(unified_storage::handle_san_reply(ctx, rpc_id, bytes) && unified_storage::handle_san_reply(ctx, rpc_id, bytes));
  EXPECT_TRUE(std::get<0>(both));
  EXPECT_TRUE(std::get<1>(both));

  auto got = client_replies(rpc_id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("result").at("data").at("id"), 8501);
  EXPECT_EQ(scalar("SELECT count(*) FROM san.auth_secret WHERE auth_group = 8501"), "1");
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  EXPECT_EQ(json::parse(journal(rpc_id, "response->'late_reply'")), json::parse(body));
}

TEST_F(SanFrame, BodyThatIsNoJsonTouchesNothingAndReleasesTheWaiter) {
  const auto rpc_id = open_request("iscsi-add-target-lun", std::nullopt);
  auto waiters = stores().callback_waiters();
  ASSERT_TRUE(waiters);
  auto receiver = (*waiters)->register_waiter(rpc_id);
  ASSERT_TRUE(receiver);

  auto handled = deliver_body(rpc_id, "");
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().kind(), ndd::error::DispatcherError::Kind::SerializationError);
  auto outcome = nivaro_test::run(CallbackWaiters::wait(*receiver, std::chrono::seconds(1)));
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->ok);
  EXPECT_EQ(outcome->reply.at("error").at("code"), -32603);
  EXPECT_EQ(outcome->reply.at("error").at("message"), "reply consumer exited before completion");
  EXPECT_TRUE(job_exists(rpc_id));
  EXPECT_EQ(journal(rpc_id, "replied"), "f");
}

// Copying or writing a document recurses once per level: a body one level deeper than the limit
// is refused like one that is no JSON, touching nothing; one at the limit is an ordinary reply.
TEST_F(SanFrame, BodyNestedBeyondTheLimitIsRefusedBeforeAnythingCopiesIt) {
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  for (const std::size_t levels : {ndd::callbacks::kMaxReplyDepth + 1, std::size_t{100000}}) {
    SCOPED_TRACE(levels);
    const auto rpc_id = open_request("iscsi-add-target-lun", std::nullopt);
    auto waiters = stores().callback_waiters();
    ASSERT_TRUE(waiters);
    auto receiver = (*waiters)->register_waiter(rpc_id);
    ASSERT_TRUE(receiver);
    auto handled = deliver_body(rpc_id, nested(levels));
    ASSERT_FALSE(handled);
    EXPECT_EQ(handled.error().to_string(),
              "Serialization error: recursion limit exceeded: nesting deeper than 128 levels");
    auto outcome = nivaro_test::run(CallbackWaiters::wait(*receiver, std::chrono::seconds(1)));
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->ok);
    EXPECT_EQ(outcome->reply.at("error").at("message"), "reply consumer exited before completion");
    EXPECT_TRUE(job_exists(rpc_id));
    EXPECT_EQ(journal(rpc_id, "replied"), "f");
  }

  const auto rpc_id = open_request("iscsi-add-target-lun", std::nullopt);
  auto waiters = stores().callback_waiters();
  ASSERT_TRUE(waiters);
  auto receiver = (*waiters)->register_waiter(rpc_id);
  ASSERT_TRUE(receiver);
  const std::string body = nested(ndd::callbacks::kMaxReplyDepth);
  ASSERT_TRUE(deliver_body(rpc_id, body));
  auto outcome = nivaro_test::run(CallbackWaiters::wait(*receiver, std::chrono::seconds(1)));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->ok);
  EXPECT_EQ(outcome->reply, json::parse(body));
}

TEST_F(SanFrame, ChainedReplyGoesToTheWaitingMethodOnly) {
  struct Case {
    json reply;
    bool ok;
  };
  for (const Case& c : {Case{{{"result", {{"code", 1}}}}, true}, Case{{{"error", {{"code", -1}}}}, false}}) {
    const auto rpc_id = open_request("iscsi-add-target-lun", std::nullopt);
    auto waiters = stores().callback_waiters();
    auto receiver = (*waiters)->register_waiter(rpc_id);
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(deliver(rpc_id, c.reply));
    auto outcome = nivaro_test::run(CallbackWaiters::wait(*receiver, std::chrono::seconds(1)));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->ok, c.ok);
    EXPECT_EQ(outcome->reply, c.reply);
    EXPECT_TRUE(job_exists(rpc_id));
    EXPECT_EQ(journal(rpc_id, "replied"), "f");
    EXPECT_TRUE(no_client_reply(rpc_id));
  }
}

TEST_F(SanFrame, MethodsOutsideTheTableChangeNothing) {
  for (const char* method : {"Vdc-create-volume", "vdc-create-volume ", "iscsi-unknown"}) {
    SCOPED_TRACE(method);
    const auto rpc_id = open_request(method, std::nullopt);
    ASSERT_TRUE(deliver(rpc_id, json{{"result", {{"code", 1}}}}));
    EXPECT_TRUE(job_exists(rpc_id));
    EXPECT_EQ(journal(rpc_id, "replied"), "f");
  }
}

TEST_F(SanFrame, ClientNotWaitingGetsNoReplyButTheRequestCompletes) {
  const auto rpc_id = open_request("volume-create", std::nullopt, /*sync=*/false);
  ASSERT_TRUE(deliver(rpc_id, json{{"result", {{"code", 1}}}}));
  EXPECT_TRUE(no_client_reply(rpc_id));
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  EXPECT_FALSE(job_exists(rpc_id));
}

TEST_F(SanFrame, TheReplyThatCompletesARequestIsAuditedOnceWithItsOutcome) {
  const struct {
    const char* name;
    json reply;
    bool success;
  } kCases[] = {
      {"success", json{{"result", {{"code", 1}}}}, true},
      {"agent error", json{{"error", {{"code", -32000}, {"message", "volume exists"}}}}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto rpc_id = open_request("volume-create", std::nullopt, /*sync=*/false);
    ASSERT_TRUE(deliver(rpc_id, c.reply));
    auto seen = audited(rpc_id);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].subject.method, "volume-create");
    EXPECT_EQ(seen[0].subject.an_user, 1);
    EXPECT_EQ(seen[0].success, c.success);
    // A second reply finds the request answered: kept as a late reply, not audited again.
    (void)deliver(rpc_id, c.reply);
    EXPECT_EQ(audited(rpc_id).size(), 1u);
  }
}

// The work is done once the outcome is recorded: a reply that cannot be published is an error for
// the consumer to log and acknowledge, the job goes, and the agent's reply delivered again runs
// nothing a second time (the client's retry is answered from the stored outcome).
TEST_F(SanFrame, AnUnpublishedClientReplyNeverRunsTheFlowAgain) {
  const auto rpc_id = open_request("iscsi-auth-group-delete", R"({"auth_group_id":8601,"pool_name":"p1"})");
  const std::string body = R"({"result":{"code":1}})";
  auto failing = [](std::string, std::string, std::string) -> asio::awaitable<Outcome> {
    co_return ndd::unexpected(ndd::error::DispatcherError::AmqpError("Failed to publish reply: gone"));
  };
  auto handled = deliver_body(rpc_id, body, {.publisher = failing});
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().to_string(), "AMQP error: Failed to publish reply: gone");
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  EXPECT_EQ(journal(rpc_id, "replied"), "f") << "replied means published";
  EXPECT_EQ(audited(rpc_id).size(), 1u);

  (void)deliver_body(rpc_id, body);
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  EXPECT_EQ(audited(rpc_id).size(), 1u) << "the flow did not run again";
  EXPECT_TRUE(no_client_reply(rpc_id));
}

// The agent road completes as the in-place road does: a client reply the broker does not take at
// once is tried again within the reply's bound, and its replied mark goes through the coalescer.
TEST_F(SanFrame, AClientReplyIsTriedAgainWithinItsBoundAndItsMarkCoalesced) {
  const auto rpc_id = open_request("volume-create", std::nullopt);
  int attempts = 0;
  int counted = 0;
  auto flaky = [&attempts](std::string reply_to, std::string correlation_id,
                           std::string body) -> asio::awaitable<Outcome> {
    if (++attempts <= 2) co_return ndd::unexpected(ndd::error::DispatcherError::AmqpError("Failed to publish reply: away"));
    co_return co_await context().publish_client_reply(std::move(reply_to), std::move(correlation_id), std::move(body));
  };
  auto marks = std::make_shared<ndd::completion::ReplyMarks>(services().postgres);
  ASSERT_TRUE(deliver(rpc_id, json{{"result", {{"code", 1}}}},
                      {.publisher = flaky, .reply_marks = marks, .count_reply_failure = [&counted] { ++counted; }}));
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(counted, 0);
  EXPECT_EQ(client_replies(rpc_id).size(), 1u);
  EXPECT_EQ(journal(rpc_id, "replied"), "t");
  EXPECT_EQ(marks->pending(), 0u);

  // One the broker never takes is counted once, and its row stays unmarked.
  const auto lost = open_request("volume-create", std::nullopt);
  auto gone = [](std::string, std::string, std::string) -> asio::awaitable<Outcome> {
    co_return ndd::unexpected(ndd::error::DispatcherError::AmqpError("Failed to publish reply: gone"));
  };
  EXPECT_FALSE(deliver(lost, json{{"result", {{"code", 1}}}},
                       {.publisher = gone, .reply_marks = marks, .count_reply_failure = [&counted] { ++counted; }}));
  EXPECT_EQ(counted, 1);
  EXPECT_EQ(journal(lost, "replied"), "f");
  EXPECT_EQ(journal(lost, "process_result"), "1");
}

// A flow's change and the request's outcome commit together: an outcome the journal refuses
// leaves the volume's reservation as it was, and the client hears that the confirmation failed.
TEST_F(SanFrame, AFlowsChangeIsNotMadeWhenItsOutcomeCannotBeRecorded) {
  exec("INSERT INTO san.volume (id, vdc, pool, name, volname, volsize) VALUES (7101, 1, 42, 'v7101', 'pool/v7101', 1024)");
  const auto rpc_id =
      open_request("vdc-create-volume", R"({"vdc":1,"volume_id":7101,"pool_name":"p1","name":"v","volname":"pool/v"})");
  refuse_outcome_of(rpc_id);
  ASSERT_TRUE(deliver(rpc_id, json{{"method", "volume-create"}, {"result", {{"code", 1}}}}));
  EXPECT_EQ(scalar("SELECT completed FROM san.volume WHERE id = 7101"), "f") << "the confirmation rolled back";
  EXPECT_EQ(journal(rpc_id, "process_result"), "");
  const auto replies = client_replies(rpc_id);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].value("/error/code"_json_pointer, 0), -45001);
  EXPECT_TRUE(replies[0].value("/error/message"_json_pointer, std::string()).starts_with(
      "vdc-create-volume: volume confirm failed: "));
  EXPECT_FALSE(job_exists(rpc_id));
  accept_outcomes();
}

}  // namespace
}  // namespace san_test

namespace san_test {
namespace {

// What a consumer may hand back to the broker when the task is abandoned: a delivery whose body
// was refused touched nothing; one whose records were read has begun and is never requeued.
TEST_F(SanFrame, ADeliveryBeginsOnceItsRecordsAreRead) {
  struct Case {
    const char* name;
    std::string body;
    bool begun;
  };
  const auto rpc_id = open_request(
      "iscsi-auth-group-create",
      R"({"vdc":1,"id":8502,"pool_name":"p1","name":"marked","secrets":[{"user":"u","secret":"s"}]})");
  const std::string ok = R"({"result":{"code":1}})";
  for (const Case& c : {Case{"body that is no JSON", "{", false}, Case{"reply of an open request", ok, true},
                        Case{"reply without job", ok, true}}) {
    SCOPED_TRACE(c.name);
    ndd::amqp::MessageContext message;
    message.correlation_id = std::string(c.name) == "reply without job" ? "no-such-request" : rpc_id;
    message.body.assign(c.body.begin(), c.body.end());
    const ndd::road::DeliveryProgress progress;
    (void)nivaro_test::run(unified_storage::handle_san_reply(context(), message, progress));
    EXPECT_EQ(progress.begun(), c.begun);
  }
  EXPECT_EQ(client_replies(rpc_id).size(), 1u);
}

}  // namespace
}  // namespace san_test
