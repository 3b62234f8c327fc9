// The broker stand-in that withholds publisher confirms: a confirmed publish through it reaches its
// queue and then waits out its bound; an unconfirmed one goes through as on the broker itself.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "support/agent_sim.hpp"
#include "support/confirm_withholder.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;

// Sends one unconfirmed and one confirmed publish through a relay that holds the broker's confirms
// back. The publishing pool connects through the relay, while the agent simulator logs in to the
// broker directly. What the agent records therefore shows that a message arrived even when its
// publisher gave up waiting.
constexpr const char* kVhost = "storage_vhost";

TEST(ConfirmWithholder, AConfirmedPublishArrivesAndItsConfirmNever) {
  auto login = nivaro_test::broker_login(kVhost);
  ASSERT_TRUE(login) << login.error();
  auto relay = nivaro_test::ConfirmWithholder::start(login->port);
  ASSERT_TRUE(relay) << relay.error();
  const std::string queue = nivaro_test::unique_name("withheld");
  auto agent = nivaro_test::AgentSim::start({.login = *login, .queue = queue, .declare = true});
  ASSERT_TRUE(agent) << agent.error();
  const std::string key = nivaro_test::unique_name("withholding");
  const struct {
    const char* name;
    bool confirm;
  } kCases[] = {{"unconfirmed", false}, {"confirmed", true}};
  nivaro_test::run([&]() -> asio::awaitable<void> {
    auto added = co_await rmq::RabbitPools::add_pool(key, (*relay)->through(*login), 1);
    EXPECT_TRUE(added) << added.error();
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      rmq::Properties properties;
      properties.correlation_id = c.name;
      // The bound is short because the confirmed case waits it out in full.
      auto sent = co_await rmq::RabbitPools::publish(
          key, "", queue, properties, R"({"method":"ping"})",
          {.mandatory = c.confirm, .confirm = c.confirm, .timeout = std::chrono::milliseconds(500)});
      // Inverted on purpose: the unconfirmed publish succeeds and the confirmed one must fail,
      // with a timeout and no other kind of error.
      EXPECT_EQ(sent.has_value(), !c.confirm);
      if (!sent) EXPECT_EQ(sent.error().kind, rmq::AmqpErrorKind::Timeout) << sent.error().message;
    }
  });
  const auto got = (*agent)->wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  // The cases are published one after the other, so the confirmed message is the second to arrive.
  EXPECT_EQ(got[1].properties.correlation_id, "confirmed");
  EXPECT_GE((*relay)->withheld(), 1u);
}

}  // namespace
