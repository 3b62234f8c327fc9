// The node-side reply intake: routing by the job's method, what a reply lost on the way leaves
// (job, waiter, orphan journal), who may answer (the known node the broker agrees with, and only
// a node the command went to), and a round trip through the broker and the real consumer loop.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "callbacks/node/handlers/common.hpp"
#include "frame/agent_port.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/run.hpp"

namespace nodeside_test {
namespace {

using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
namespace handlers = ndd::callbacks::node::handlers;

constexpr const char* kConsumerExit = R"({"error":{"code":-32603,"message":"reply consumer exited before completion"},"jsonrpc":"2.0"})";

// The job's method decides the handler, compared as exact bytes: a prefix row takes every method
// it begins; anything else has no handler and the waiting method gets the reply as it came.
TEST_F(NsReplyTest, RoutesByTheJobsMethod) {
  struct Case {
    const char* method;
    const char* probe;  // null: no handler
  };
  const Case cases[] = {
      {"pd-led", "pd"},
      {"pd-", "pd"},
      {"pd", nullptr},
      {"PD-led", nullptr},
      {"node-config-get", "config"},
      {"node-config-set", "config"},
      {"node-config-get ", nullptr},
      {"soft-inventory", "software"},
      {"node-software-inventory", "software"},
      {"node-inventory", "inventory"},
      {"Node-inventory", nullptr},
      {"vms-start", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto rpc_id = open_ns_request(c.method);
    const json body = result_reply(rpc_id, {{"code", 1}, {"data", {{"x", c.method}}}});
    ScopedCapture capture(Level::Debug);
    const auto got = deliver_ns_reply_waited({.rpc_id = rpc_id, .hostname = node(1).hostname, .body = body.dump()},
                                             {}, probe_routes());
    ASSERT_TRUE(got) << "the waiting method is always woken here";
    EXPECT_EQ(got->reply, body) << "the reply reaches the waiting method unchanged";
    EXPECT_TRUE(got->ok);
    const auto calls = probes().of(rpc_id);
    if (c.probe) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].probe, c.probe);
      EXPECT_EQ(calls[0].hostname, node(1).hostname);
      EXPECT_EQ(calls[0].node_id, node(1).id);
      EXPECT_EQ(calls[0].body, body);
      EXPECT_TRUE(capture.with_message(fmt::format("NS_REPLY: unknown method={}", c.method)).empty());
    } else {
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(capture.with_message(fmt::format("NS_REPLY: unknown method={}", c.method)).size(), 1u);
    }
    EXPECT_EQ(capture.with_message(fmt::format("NS_REPLY: method={} hostname={}", c.method, node(1).hostname)).size(),
              1u);
    EXPECT_TRUE(job_exists(rpc_id)) << "the intake itself removes nothing";
  }
}

// A reply that cannot be taken changes no store; a method waiting for it learns that the consumer
// gave up instead of waiting for its full time-out.
TEST_F(NsReplyTest, AReplyLostOnTheWayLeavesTheJobAndWakesTheWaiterWithTheConsumerExit) {
  struct Case {
    const char* name;
    std::string method;  // of the job; empty: no job stored
    std::optional<std::string> hostname;
    std::string body;     // "{id}" is the rpc_id
    Level level;
    std::string line;     // the intake's line (prefix)
    bool handler_called;
    bool error;           // the entry's result is an error for the consumer to log
    bool orphan;
  };
  const std::string host = node(0).hostname;
  const std::vector<Case> cases = {
      {"no hostname header", "node-config-get", std::nullopt, R"({"result":{"code":1}})", Level::Debug,
       "NS_REPLY: no hostname header, skipping", false, false, false},
      {"body not JSON", "node-config-get", host, "not json", Level::Error, "NS_REPLY: bad JSON: ", false, false,
       false},
      {"body not UTF-8", "node-config-get", host, "{\"result\":\"\xff\xfe\"}", Level::Error, "NS_REPLY: bad JSON: ",
       false, false, false},
      {"body nested too deep", "node-config-get", host, std::string(200, '[') + std::string(200, ']'), Level::Error,
       "NS_REPLY: bad JSON: ", false, false, false},
      {"no job", "", host, R"({"result":{"code":1}})", Level::Debug, "", false, false, true},
      {"the handler fails", "probe-fail", host, R"({"result":{"code":1}})", Level::Debug,
       "NS_REPLY: method=probe-fail hostname=" + host, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rpc_id = ndd::core::Uuid::random_v4().to_string();
    if (!c.method.empty()) rpc_id = open_ns_request(c.method);
    ScopedCapture capture(Level::Debug);
    auto waiters = stores().callback_waiters();
    ASSERT_TRUE(waiters);
    auto receiver = (*waiters)->register_waiter(rpc_id);
    ASSERT_TRUE(receiver);
    const auto outcome =
        deliver_ns_reply({.rpc_id = rpc_id, .hostname = c.hostname, .body = c.body}, {}, probe_routes());
    auto got = nivaro_test::run(ndd::stores::CallbackWaiters::wait(*receiver, std::chrono::seconds(0)));
    (*waiters)->release(rpc_id);
    ASSERT_TRUE(got) << "the waiter was signalled";
    EXPECT_EQ(got->reply.dump(), kConsumerExit);
    EXPECT_FALSE(got->ok);
    EXPECT_EQ(!outcome, c.error) << (outcome ? std::string("ok") : outcome.error().to_string());
    EXPECT_EQ(probes().of(rpc_id).size(), c.handler_called ? 1u : 0u);
    if (!c.line.empty()) {
      bool found = false;
      for (const auto& e : capture.events())
        if (e.level == c.level && e.message.starts_with(c.line)) found = true;
      EXPECT_TRUE(found) << c.line;
    }
    EXPECT_EQ(orphans(rpc_id), c.orphan ? std::vector<std::string>{"NS_REPLY: no JobStore"} : std::vector<std::string>{});
    if (!c.method.empty()) EXPECT_TRUE(job_exists(rpc_id));
    EXPECT_TRUE(no_client_reply(rpc_id));
  }
}

// Without a correlation id nothing is looked at.
TEST_F(NsReplyTest, AReplyWithoutCorrelationIdTouchesNothing) {
  const auto rpc_id = open_ns_request("node-config-get");
  ScopedCapture capture(Level::Debug);
  const auto outcome = deliver_ns_reply(
      {.rpc_id = std::nullopt, .hostname = node(0).hostname, .body = result_reply(rpc_id).dump()}, {}, probe_routes());
  EXPECT_TRUE(outcome);
  const auto lines = capture.with_message("NS_REPLY: request without correlation_id");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::Error);
  EXPECT_TRUE(probes().of(rpc_id).empty());
  EXPECT_TRUE(job_exists(rpc_id));
}

// The job store away: the read's error is the entry's, for the consumer to log.
TEST_F(NsReplyTest, AStoreThatCannotBeReadIsTheEntrysError) {
  const auto rpc_id = ndd::core::Uuid::random_v4().to_string();
  ndd::stores::RequestStores unopened;
  const ndd::frame::AgentPort agents(services(), unopened);
  const ndd::callbacks::ReplyAreaContext ctx{.postgres = services().postgres,
                                             .stores = unopened,
                                             .config = services().config,
                                             .cluster_options = services().cluster_options,
                                             .agents = agents,
                                             .publish_client_reply = context().publish_client_reply};
  ndd::amqp::MessageContext message;
  message.correlation_id = rpc_id;
  message.header_values["hostname"] = {.wire_type = 'S', .text = node(0).hostname};
  const std::string body = result_reply(rpc_id).dump();
  message.body.assign(body.begin(), body.end());
  const auto outcome = nivaro_test::run(ndd::callbacks::node::handle_ns_reply(ctx, message, {}, probe_routes()));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(), "Database error: SQLite connection not initialized");
}

// A header sent as an AMQP integer names the host by its decimal text.
TEST_F(NsReplyTest, AnIntegerHostnameHeaderIsItsDecimalText) {
  const auto rpc_id = open_ns_request("node-inventory");
  const std::string host = std::to_string(numeric_node());
  ASSERT_TRUE(deliver_ns_reply(
      {.rpc_id = rpc_id, .hostname = host, .body = result_reply(rpc_id).dump(), .hostname_integer = true}, {},
      probe_routes()));
  const auto calls = probes().of(rpc_id);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].hostname, host);
  EXPECT_EQ(calls[0].node_id, numeric_node());
}

// A node is who the broker says it is: the host a reply names must be one known node, and a
// user_id the broker validated must be that node's own. A refused reply reaches no handler, leaves
// the job, and leaves a waiting method waiting for the real answer.
TEST_F(NsReplyTest, RefusesASenderThatIsNotTheNodeItNames) {
  struct Case {
    const char* name;
    std::string hostname;
    std::optional<std::string> user_id;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"known host, no user", node(0).hostname, std::nullopt, ""},
      {"known host, its own user", node(0).hostname, node(0).hostname, ""},
      {"unknown host", "nowhere.invalid", std::nullopt, "no node has host name nowhere.invalid"},
      {"unknown host with a user", "nowhere.invalid", "nowhere.invalid", "no node has host name nowhere.invalid"},
      {"host of two nodes", twin_hostname(), std::nullopt,
       fmt::format("host name {} is shared by 2 nodes", twin_hostname())},
      {"another node's user", node(0).hostname, node(1).hostname,
       fmt::format("user {} is not the agent of node {} ({})", node(1).hostname, node(0).id, node(0).hostname)},
      {"the agents' shared login", node(0).hostname, agent_user(),
       fmt::format("user {} is not the agent of node {} ({})", agent_user(), node(0).id, node(0).hostname)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rpc_id = open_ns_request("node-config-get");
    ScopedCapture capture(Level::Warn);
    const auto got = deliver_ns_reply_waited(
        {.rpc_id = rpc_id, .hostname = c.hostname, .body = result_reply(rpc_id).dump(), .user_id = c.user_id}, {},
        probe_routes());
    EXPECT_TRUE(job_exists(rpc_id));
    if (c.refusal.empty()) {
      EXPECT_EQ(probes().of(rpc_id).size(), 1u);
      EXPECT_TRUE(got && got->ok);
      EXPECT_TRUE(capture.events().empty());
      continue;
    }
    EXPECT_TRUE(probes().of(rpc_id).empty());
    EXPECT_FALSE(got) << "a refused reply is not handed to the waiting method";
    const auto line = fmt::format("NS_REPLY: reply refused rpc_id={} method=- hostname={} user_id={}: {}", rpc_id,
                                  c.hostname, c.user_id.value_or("-"), c.refusal);
    EXPECT_EQ(capture.with_message(line).size(), 1u) << line;
    EXPECT_TRUE(orphans(rpc_id).empty());
  }
}

// A refused sender of a reply without job is not kept as an orphan either: an unknown host never
// finishes a request.
TEST_F(NsReplyTest, AnUnknownHostsReplyWithoutJobIsNoOrphan) {
  const auto rpc_id = ndd::core::Uuid::random_v4().to_string();
  journal_row(rpc_id, "node-config-get");
  ASSERT_TRUE(deliver_ns_reply({.rpc_id = rpc_id, .hostname = "nowhere.invalid", .body = result_reply(rpc_id).dump()},
                               {}, probe_routes()));
  EXPECT_TRUE(orphans(rpc_id).empty());
}

// The handler's check: only a node the command went to may answer it. The request's node-side
// record says who was asked: one node, the hosts of an inventory, or every node.
TEST_F(NsReplyTest, OnlyANodeTheCommandWentToAnswersIt) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> single_node;
    json node_list;
    std::size_t from;  // the answering node
    std::string refusal_tail;  // empty: answered
  };
  const std::vector<Case> cases = {
      {"single node, that node", node(1).id, json::object(), 1, ""},
      {"single node, another", node(1).id, json::object(), 0,
       fmt::format("node {} was not sent the command (sent to nodes [{}])", node(0).id, node(1).id)},
      {"inventory hosts, one of them", std::nullopt, json{{node(0).hostname, 0}, {node(2).hostname, 0}}, 2, ""},
      {"inventory hosts, another", std::nullopt, json{{node(0).hostname, 0}, {node(2).hostname, 0}}, 1,
       fmt::format("node {} was not sent the command (sent to hosts [{}, {}])", node(1).id, node(0).hostname,
                   node(2).hostname)},
      {"every node", std::nullopt, json::object(), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rpc_id = open_ns_request("probe-answer");
    ASSERT_TRUE(nivaro_test::run(stores().nodes().upsert(
        {.rpc_id = rpc_id, .method = "probe-answer", .nodes = 1, .node_list = c.node_list,
         .single_node = c.single_node})));
    ScopedCapture capture(Level::Warn);
    const auto got = deliver_ns_reply_waited(
        {.rpc_id = rpc_id, .hostname = node(c.from).hostname, .body = result_reply(rpc_id).dump()}, {},
        probe_routes());
    if (c.refusal_tail.empty()) {
      EXPECT_TRUE(got && got->ok);
      EXPECT_EQ(probes().of(rpc_id).size(), 1u);
      EXPECT_FALSE(job_exists(rpc_id));
      EXPECT_FALSE(nivaro_test::run(stores().nodes().get(rpc_id))->has_value());
      const auto replies = client_replies(rpc_id);
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0]["result"]["node"], node(c.from).id);
      EXPECT_EQ(journal(rpc_id, "process_result"), "1");
      continue;
    }
    EXPECT_FALSE(got) << "the waiting method keeps waiting";
    EXPECT_TRUE(probes().of(rpc_id).empty());
    EXPECT_TRUE(job_exists(rpc_id));
    EXPECT_TRUE(nivaro_test::run(stores().nodes().get(rpc_id))->has_value());
    EXPECT_TRUE(no_client_reply(rpc_id));
    EXPECT_EQ(journal(rpc_id, "process_result"), "");
    const auto line = fmt::format("NS_REPLY: reply refused rpc_id={} method=probe-answer hostname={} user_id=-: {}",
                                  rpc_id, node(c.from).hostname, c.refusal_tail);
    EXPECT_EQ(capture.with_message(line).size(), 1u) << line;
  }
}

// The round trip as it runs in the service: a fan-out to every node, each agent answering on the
// suite's reply queue, the "NS reply" consumer loop handing each delivery to the area's entry and
// acknowledging it. One agent claims another node's host name under the agents' login, which the
// broker vouches for: its reply is refused; one answers for a failing handler, which the consumer
// logs. Nothing is left in the queue.
TEST_F(NsReplyTest, RepliesThroughTheBrokerAndTheConsumerLoop) {
  const auto rpc_id = open_ns_request("node-config-get");
  const auto failing = open_ns_request("probe-fail");
  answer(node(0), "node-config-get", nivaro_test::NsAnswer::result({{"code", 1}}));
  answer(node(1), "node-config-get", nivaro_test::NsAnswer::result({{"code", 1}}));
  answer(node(2), "node-config-get",
         nivaro_test::NsAnswer::result({{"code", 1}}).with_hostname(node(0).hostname).as_user(agent_user()));
  answer(node(1), "probe-fail", nivaro_test::NsAnswer::result({{"code", 1}}));
  ScopedCapture capture(Level::Debug);
  const auto handled = through_reply_consumer(
      4,
      [&]() -> boost::asio::awaitable<void> {
        EXPECT_TRUE(co_await send_command(std::nullopt, rpc_id, command(rpc_id, "node-config-get")));
        EXPECT_TRUE(co_await send_command(node(1), failing, command(failing, "probe-fail")));
      },
      probe_routes());
  ASSERT_EQ(handled.size(), 4u);
  EXPECT_EQ(commands(rpc_id, 3).size(), 3u) << "the fan-out reached every node";
  const auto calls = probes().of(rpc_id);
  std::vector<std::int32_t> answered;
  for (const auto& call : calls) answered.push_back(call.node_id);
  std::ranges::sort(answered);
  EXPECT_EQ(answered, (std::vector<std::int32_t>{node(0).id, node(1).id}));
  EXPECT_EQ(capture
                .with_message(fmt::format("NS_REPLY: reply refused rpc_id={} method=- hostname={} user_id={}: user {} is "
                                          "not the agent of node {} ({})",
                                          rpc_id, node(0).hostname, agent_user(), agent_user(), node(0).id,
                                          node(0).hostname))
                .size(),
            1u);
  EXPECT_EQ(probes().of(failing).size(), 1u);
  EXPECT_EQ(capture.with_message("Failed to process NS reply message: Database error: probe handler failed").size(), 1u);
  for (const auto& h : handled) EXPECT_EQ(h.outcome.has_value(), h.rpc_id != failing) << h.rpc_id;
  EXPECT_EQ(reply_queue_depth(), 0u) << "every delivery was acknowledged";
}

// The success of a node-side reply: "/result/code" reads as the integer 1, as a JSON integer or a
// text of sign and digits.
TEST(NsReplySucceeded, ReadsTheResultCodeAsTheIntegerOne) {
  struct Case {
    const char* body;
    bool succeeded;
  };
  const Case cases[] = {
      {R"({"result":{"code":1}})", true},
      {R"({"result":{"code":"1"}})", true},
      {R"({"result":{"code":"+1"}})", true},
      {R"({"result":{"code":"01"}})", true},
      {R"({"result":{"code":1},"error":{"code":5}})", true},
      {R"({"result":{"code":1.0}})", false},
      {R"({"result":{"code":"1.0"}})", false},
      {R"({"result":{"code":" 1"}})", false},
      {R"({"result":{"code":2}})", false},
      {R"({"result":{"code":true}})", false},
      {R"({"result":{"code":-1}})", false},
      {R"({"result":{"code":"18446744073709551617"}})", false},
      {R"({"result":{}})", false},
      {R"({"result":1})", false},
      {R"({"error":{"code":1}})", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(handlers::ns_reply_succeeded(json::parse(c.body)), c.succeeded) << c.body;
}

}  // namespace
}  // namespace nodeside_test
