// The node-side reply publisher and the answer step every handler ends with: what reaches the
// client's queue, what the journal keeps, which pending records go, and what a failure returns.
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "callbacks/node/handlers/common.hpp"
#include "road/mgmt_reply.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace nodeside_test {
namespace {

namespace asio = boost::asio;
namespace handlers = ndd::callbacks::node::handlers;
using ndd::error::DispatcherError;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

// A writer that fails as a publish on a broken channel does.
ndd::callbacks::ClientReplyPublisher failing_publisher(std::string text) {
  return [text](std::string, std::string, std::string) -> asio::awaitable<Outcome> {
    co_return ndd::unexpected(DispatcherError::AmqpError(text));
  };
}

class NsPublisherTest : public NsReplyTest {};

// The body goes out unchanged (an error object too), with the correlation id, as JSON, persistent.
TEST_F(NsPublisherTest, PublishesTheBodyUnchangedToTheReplyQueue) {
  const std::string id = ndd::core::Uuid::random_v4().to_string();
  const json body = {{"id", id}, {"jsonrpc", "2.0"}, {"error", {{"code", -5}, {"message", "disk busy"}}}};
  ScopedCapture capture(Level::Debug);
  ASSERT_TRUE(nivaro_test::run(handlers::publish_ns_reply(context(), client().queue(), id, body)));
  const auto settled = client().settle();
  ASSERT_TRUE(settled) << settled.error();
  std::optional<nivaro_test::AgentMessage> got;
  for (const auto& m : *settled)
    if (m.properties.correlation_id == id) got = m;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, body.dump());
  EXPECT_EQ(got->properties.content_type, "application/json");
  EXPECT_EQ(got->properties.delivery_mode, 2);
  EXPECT_FALSE(got->properties.reply_to);
  EXPECT_EQ(capture.with_message(fmt::format("NS sync reply published to {}", client().queue())).size(), 1u);
}

TEST_F(NsPublisherTest, FailuresAndAQueueThatIsGone) {
  const json body = {{"jsonrpc", "2.0"}, {"result", {{"code", 1}}}};
  // A queue that no longer exists swallows the reply without an error.
  EXPECT_TRUE(nivaro_test::run(handlers::publish_ns_reply(context(), nivaro_test::unique_name("gone"), "c1", body)));

  // The management reply channel never created: its own error, unchanged.
  asio::io_context io;
  ndd::road::MgmtReplyChannel unset(io.get_executor());
  nivaro_test::Delivery how;
  how.publisher = [&unset](std::string reply_to, std::string correlation_id, std::string text) {
    return ndd::road::publish_client_reply(unset, std::move(text), std::move(reply_to),
                                                 std::move(correlation_id));
  };
  auto r = nivaro_test::run(handlers::publish_ns_reply(context(std::move(how)), "q", "c2", body));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "AMQP error: mgmt reply channel not initialized");

  // A publish that fails names the reply queue.
  r = nivaro_test::run(handlers::publish_ns_reply(context({.publisher = failing_publisher("Failed to publish reply: "
                                                                                          "channel closed")}),
                                                  "q7", "c3", body));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "AMQP error: Failed to publish NS reply to q7: channel closed");

  // A body that cannot be written (a text that is not UTF-8) is not sent at all.
  r = nivaro_test::run(handlers::publish_ns_reply(context(), client().queue(), "c4", json{{"m", "\xff"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DispatcherError::Kind::SerializationError);
  EXPECT_TRUE(no_client_reply("c4"));
}

// The answer a flow returns: the journal outcome with its code, the client reply when the job is
// sync, and both pending records gone; a failed publish is the delivery's error, and the records
// go all the same, so the request is never answered twice.
TEST_F(NsPublisherTest, AnswerCompletesTheJournalAnswersAndRemovesTheRecords) {
  struct Case {
    const char* name;
    bool sync;
    bool publish_fails;
    const char* replied;  // the journal's mark
  };
  const Case cases[] = {
      {"sync", true, false, "t"},
      {"not sync", false, false, "t"},
      {"sync, publish fails", true, true, "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rpc_id = open_ns_request("probe-answer-error", c.sync);
    ASSERT_TRUE(
        nivaro_test::run(stores().nodes().upsert({.rpc_id = rpc_id, .method = "probe-answer-error", .nodes = 1})));
    nivaro_test::Delivery how;
    if (c.publish_fails) how.publisher = failing_publisher("Failed to publish reply: channel closed");
    const json answer = {{"id", rpc_id}, {"jsonrpc", "2.0"}, {"error", {{"code", -7}, {"message", "no"}}}};
    const auto r = deliver_ns_reply({.rpc_id = rpc_id, .hostname = node(0).hostname, .body = result_reply(rpc_id).dump()},
                                    std::move(how), probe_routes());
    EXPECT_EQ(r.has_value(), !c.publish_fails);
    if (!r) EXPECT_EQ(r.error().to_string(), fmt::format("AMQP error: Failed to publish NS reply to {}: channel closed",
                                                         client().queue()));
    EXPECT_EQ(journal(rpc_id, "process_result"), "-7");
    EXPECT_EQ(journal(rpc_id, "replied"), c.replied);
    const auto replies = client_replies(rpc_id);
    EXPECT_EQ(replies.size(), c.sync && !c.publish_fails ? 1u : 0u);
    if (!replies.empty()) EXPECT_EQ(replies[0], answer);
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(nivaro_test::run(stores().nodes().get(rpc_id))->has_value());
  }
}

// Without the main pool nothing is answered and nothing removed.
TEST_F(NsPublisherTest, AnswerWithoutTheMainPoolDoesNothing) {
  const auto rpc_id = open_ns_request("probe-answer-error");
  auto& pool = services().postgres;
  const auto kept = pool;
  pool = ndd::db::PgPool(nullptr);
  const auto r = deliver_ns_reply({.rpc_id = rpc_id, .hostname = node(0).hostname, .body = result_reply(rpc_id).dump()},
                                  {}, probe_routes());
  pool = kept;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Database error: PostgreSQL pool not initialized");
  EXPECT_TRUE(job_exists(rpc_id));
  EXPECT_TRUE(no_client_reply(rpc_id));
  EXPECT_EQ(journal(rpc_id, "replied"), "f");
}

}  // namespace
}  // namespace nodeside_test
