// Console proxy events: which security event each makes, what the token store adds to it, and
// that only the console proxy's broker user is heard.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "callbacks/console/area.hpp"
#include "nivaro_observability/testing.hpp"
#include "nivaro_rabbitmq/pools.hpp"
#include "stores/console_token.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace console_event_test {
namespace {

using nlohmann::json;
using ndd::core::security::SecurityEvent;
using ndd::core::security::SecurityEventType;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using namespace std::chrono_literals;

// This name is only compared with the user_id of messages built by hand, so no such user has to
// exist at the broker.
constexpr const char* kProxy = "console_proxy_test";

// Runs the handler without a broker. The token store reads its time from now_, so a test ages
// tokens by adding to it, and emitted events are collected in events_ instead of being sent on.
class ConsoleEvents : public ::testing::Test {
 protected:
  // Both lambdas capture this, so they are valid only as long as the fixture stays where it was
  // built. The context works on tokens_ itself: tokens that a test inserts later are found by the
  // handler.
  ConsoleEvents()
      : tokens_(ndd::stores::StoreClock{.monotonic = [this] { return now_; }}),
        ctx_{.tokens = tokens_, .proxy_user = kProxy, .emit = [this](SecurityEvent e) { events_.push_back(std::move(e)); }} {}

  // The bytes go into the message unchanged, which lets a test deliver invalid UTF-8 or broken
  // JSON. Passing nullopt as user stands for a message published without a user_id.
  void deliver(const std::string& body, std::optional<std::string> user = kProxy) {
    ndd::amqp::MessageContext message;
    message.body.assign(body.begin(), body.end());
    message.user_id = std::move(user);
    ndd::callbacks::console::handle_console_event(ctx_, message);
  }
  // For well-formed bodies only: dump() throws on strings that are not UTF-8, so such payloads
  // have to use the overload above.
  void deliver(const json& body, std::optional<std::string> user = kProxy) { deliver(body.dump(), std::move(user)); }

  // Members are initialised in the order of declaration, so the store and the event list must stay
  // above ctx_, which is built on them.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1000h;
  ndd::stores::ConsoleTokenStore tokens_;
  std::vector<SecurityEvent> events_;
  ndd::callbacks::console::ConsoleEventContext ctx_;
};

TEST_F(ConsoleEvents, ConnectionEventsNameTheTokensUserAndVm) {
  // The token belongs to user 41 and VM 7. The event carries the user as a number but the VM as
  // the text "7" in object_id.
  tokens_.insert("fp-live", 41, 7);
  // These 10 seconds and the 290 added further down make exactly 300. The last delivery therefore
  // tests the limit itself: at an age of five minutes the token has already expired.
  now_ += 10s;
  // A nullopt means the event must leave that field unset. For details this is the case when no
  // usable member came in, so an empty object there would fail the comparison.
  const struct {
    const char* name;
    json body;
    SecurityEventType type;
    const char* result;
    std::optional<std::int32_t> user;
    std::optional<std::string> object_id;
    std::optional<json> details;
    std::optional<std::string> remote;
  } cases[] = {
      {"connected with a live token", json{{"method", "vm.console_connected"},
                                           {"params", {{"token_fp", "fp-live"}, {"remote_ip", "198.51.100.4"}}}},
       SecurityEventType::VmConsoleConnected, "success", 41, "7", json{{"token_fp", "fp-live"}}, "198.51.100.4"},
      {"the same token again: a lookup keeps it", json{{"method", "vm.console_connected"},
                                                       {"params", {{"token_fp", "fp-live"}}}},
       SecurityEventType::VmConsoleConnected, "success", 41, "7", json{{"token_fp", "fp-live"}}, std::nullopt},
      {"unknown token: no user, no VM", json{{"method", "vm.console_connect_failed"},
                                             {"params", {{"token_fp", "fp-none"}, {"reason", "bad token"}}}},
       SecurityEventType::VmConsoleConnectFailed, "failure", std::nullopt, std::nullopt,
       json{{"reason", "bad token"}, {"token_fp", "fp-none"}}, std::nullopt},
      {"failed without params", json{{"method", "vm.console_connect_failed"}},
       SecurityEventType::VmConsoleConnectFailed, "failure", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"members of the wrong type are left out", json{{"method", "vm.console_connect_failed"},
                                                      {"params", {{"token_fp", 5}, {"remote_ip", 17}, {"reason", {1}}}}},
       SecurityEventType::VmConsoleConnectFailed, "failure", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // The cases share one store and run in order, and the second depends on that: it finds fp-live
  // only because the first lookup did not use the token up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    deliver(c.body);
    ASSERT_EQ(events_.size(), 1u);
    const auto& e = events_[0];
    EXPECT_EQ(e.event_type, c.type);
    EXPECT_EQ(e.result, c.result);
    EXPECT_EQ(e.user_id, c.user);
    EXPECT_EQ(e.object_id, c.object_id);
    // The object type goes with the id: "vm" when the token was found, and unset otherwise, so no
    // event names a type without an object.
    EXPECT_EQ(e.object_type, c.object_id ? std::optional<std::string>("vm") : std::nullopt);
    EXPECT_EQ(e.details, c.details);
    EXPECT_EQ(e.remote_ip, c.remote);
    EXPECT_FALSE(e.username || e.object_name || e.request_id);
  }

  // Five minutes after it was handed out the token names nobody; the event still carries it.
  now_ += 290s;
  events_.clear();
  deliver(json{{"method", "vm.console_connected"}, {"params", {{"token_fp", "fp-live"}}}});
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_FALSE(events_[0].user_id || events_[0].object_type || events_[0].object_id);
  EXPECT_EQ(events_[0].details, (json{{"token_fp", "fp-live"}}));
}

TEST_F(ConsoleEvents, WhatMakesNoEvent) {
  // The brackets are balanced, so this is valid JSON syntax and is refused for its 200 levels
  // alone. It is logged with the same line as a body that does not parse.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  // The level tells the reasons apart: Debug for a method that makes no event, Error for an
  // unreadable body, Warn for the wrong sender. The two sender cases carry a body that would make
  // an event if it came from kProxy, so only the user can be the cause.
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> user;
    Level level;
    const char* log;
  } cases[] = {
      {"the access itself is the method's", json{{"method", "vm.console_access"}}.dump(), kProxy, Level::Debug,
       "console event method=vm.console_access"},
      {"no method", json{{"params", {{"token_fp", "x"}}}}.dump(), kProxy, Level::Debug, "console event method="},
      {"not UTF-8", "{\"method\":\"vm.console_connected\",\"x\":\"\xff\"}", kProxy, Level::Error,
       "CONSOLE_EVENT: invalid UTF-8 payload"},
      {"not JSON", "{\"method\":", kProxy, Level::Error, "CONSOLE_EVENT: bad JSON"},
      {"nested too deep", deep, kProxy, Level::Error, "CONSOLE_EVENT: bad JSON"},
      {"another broker user", json{{"method", "vm.console_connected"}}.dump(), "mgmt_dispatcher", Level::Warn,
       "CONSOLE_EVENT: event from user mgmt_dispatcher dropped: not the console proxy"},
      {"no broker user", json{{"method", "vm.console_connected"}}.dump(), std::nullopt, Level::Warn,
       "CONSOLE_EVENT: event from user <none> dropped: not the console proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps earlier lines out of the count, and it has to include
    // Debug because the first two cases log there.
    ScopedCapture capture(Level::Debug);
    deliver(c.body, c.user);
    EXPECT_TRUE(events_.empty());
    const auto lines = capture.with_message(c.log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
  }
}

// Two messages that went through the broker, published by two users with their user_id set: the
// one the configuration names as the console proxy is heard, the other dropped. A user_id that
// is not the publisher's own never reaches a queue.
TEST(ConsoleEventsThroughTheBroker, OnlyTheConfiguredProxyUserIsHeard) {
  // The first publisher's user comes from the same variable as the configured proxy name, so that
  // one is heard. The second publishes as a different user on another virtual host.
  const struct {
    const char* vhost;
    const char* user_var;
    bool heard;
  } publishers[] = {{"vi_vhost", "AMQP_MGMT2VI_USER", true}, {"mgmt_vhost", "AMQP_MGMT_DISPATCHER_USER", false}};
  const char* proxy = std::getenv("AMQP_MGMT2VI_USER");
  ASSERT_NE(proxy, nullptr) << "run the suite via scripts/test";
  ndd::stores::ConsoleTokenStore tokens;
  tokens.insert("fp-broker", 12, 34);
  std::vector<SecurityEvent> events;
  const ndd::callbacks::console::ConsoleEventContext ctx{
      .tokens = tokens, .proxy_user = proxy, .emit = [&](SecurityEvent e) { events.push_back(std::move(e)); }};
  // Both publishers send this same body with a token that is known, so the sender is the only
  // thing that can decide whether an event is made.
  const std::string body = json{{"method", "vm.console_connected"}, {"params", {{"token_fp", "fp-broker"}}}}.dump();

  for (const auto& p : publishers) {
    SCOPED_TRACE(p.vhost);
    // The helper returns an error text, and an empty one means the exchange is ready.
    ASSERT_EQ(nivaro_test::agent_exchange_ready(p.vhost, "console_events_test"), "");
    auto login = nivaro_test::broker_login(p.vhost);
    ASSERT_TRUE(login) << login.error();
    auto sim = nivaro_test::AgentSim::start(
        {.login = *login, .queue = nivaro_test::unique_name("console_ev"), .declare = true});
    ASSERT_TRUE(sim) << sim.error();
    const std::string user = std::getenv(p.user_var);

    // RabbitMQ compares a user_id with the user of the connection and refuses the message when
    // they differ. The refusal arrives asynchronously, so publishing with confirm is what makes it
    // visible in the result.
    nivaro_rabbitmq::Properties spoofed;
    spoofed.user_id = std::string(proxy) + "_not";
    auto refused = nivaro_test::run(
        nivaro_rabbitmq::RabbitPools::publish(p.vhost, "", (*sim)->queue(), spoofed, body, {.confirm = true}));
    EXPECT_FALSE(refused) << "the broker takes no user_id but the publisher's";

    // The refused publish must not spoil the pool: the next one on the same virtual host has to
    // succeed, this time under the publisher's own name.
    nivaro_rabbitmq::Properties own;
    own.user_id = user;
    auto sent = nivaro_test::run(
        nivaro_rabbitmq::RabbitPools::publish(p.vhost, "", (*sim)->queue(), own, body, {.confirm = true}));
    ASSERT_TRUE(sent) << sent.error().to_string();
    auto got = (*sim)->settle();
    ASSERT_TRUE(got) << got.error();
    // Both messages were addressed to this queue, so a count of one shows that the genuine one
    // arrived and the refused one did not.
    ASSERT_EQ(got->size(), 1u) << "the spoofed message never arrived";

    const auto& m = got->front();
    // Here the user_id comes out of the delivered properties, which covers the conversion that the
    // fixture skips by filling in the field itself.
    const auto message = ndd::amqp::MessageContext::from_delivery(m.properties, {}, m.body);
    EXPECT_EQ(message.user_id, user);
    // The list is shared by both rounds, and without clearing it the event of the first publisher
    // would be counted against the second.
    events.clear();
    ndd::callbacks::console::handle_console_event(ctx, message);
    ASSERT_EQ(events.size(), p.heard ? 1u : 0u);
    if (p.heard) {
      EXPECT_EQ(events[0].user_id, 12);
      EXPECT_EQ(events[0].object_id, "34");
    }
  }
}

}  // namespace
}  // namespace console_event_test
