/*
 * Connects the core suites to the local broker and gives them queues and messages there.
 * broker_ready() has to run first, because the other two functions look up their pool by virtual
 * host name. Its failures come back as text, while theirs are thrown into the calling coroutine.
 */
#include "broker.hpp"

#include <stdexcept>

#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace core_test {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;

namespace {

constexpr const char* kVhosts[] = {"mgmt_vhost", "vi_vhost", "Nivaro_VM", "nodeside_vhost", "storage_vhost", "san_vhost",
                                   "net_vhost",  "Edge_vhost", "ndmp_vhost",     "imgdistr_vhost"};

std::string prepare() {
  return nivaro_test::run([]() -> asio::awaitable<std::string> {
    // The first failure ends the registration, leaving later hosts without a pool.
    for (const char* vhost : kVhosts) {
      auto login = nivaro_test::broker_login(vhost);
      if (!login) co_return login.error();
      auto added = co_await rmq::RabbitPools::add_pool(vhost, *login, 10);
      if (!added) co_return added.error();
    }
    co_return std::string();
  });
}

}  // namespace

const std::string& broker_ready() {
  // Initialised once, on the first call. A failure is kept too, so later callers get the same
  // reason without a new attempt.
  static const std::string reason = prepare();
  return reason;
}

asio::awaitable<std::string> private_queue(const std::string& vhost, const std::string& prefix) {
  auto ch = co_await rmq::RabbitPools::get_channel(vhost);
  if (!ch) throw std::runtime_error(ch.error().to_string());
  auto declared = co_await ch->queue_declare({.queue = nivaro_test::unique_name(prefix), .auto_delete = true});
  if (!declared) throw std::runtime_error(declared.error().to_string());
  (void)co_await ch->close();
  // The queue outlives its channel: auto-delete acts only after a consumer has come and gone.
  co_return declared->queue;
}

asio::awaitable<void> publish_to(const std::string& vhost, const std::string& queue, rmq::Properties properties,
                                 std::string body) {
  auto sent = co_await rmq::RabbitPools::publish(vhost, "", queue, std::move(properties), std::move(body),
                                                 {.mandatory = true});
  if (!sent) throw std::runtime_error(sent.error().to_string());
}

}  // namespace core_test
