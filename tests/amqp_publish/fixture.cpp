/*
 * Prepares the local broker for the publisher suites and listens on it as an agent would.
 * broker_ready registers the pools and declares the exchanges, and the pool keys in services()
 * must match the names registered there. A test then starts a tap, publishes, and collects what
 * came with received, which picks messages by correlation id so that others on a shared queue
 * don't count. The tap has to come before the publish, since its binding is what gives the message
 * a queue to go to.
 */
#include "fixture.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace publish_test {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;

namespace {

// Each name is used both to log in to that virtual host and as the key of its pool.
constexpr const char* kVhosts[] = {"mgmt_vhost",     "Nivaro_VM", "storage_vhost", "san_vhost", "Edge_vhost",
                                   "nodeside_vhost", "net_vhost", "imgdistr_vhost"};

// `type` decides the routing: a direct exchange compares the routing key with the binding, a
// fanout one ignores it.
struct Exchange {
  const char* vhost;
  const char* name;
  const char* type;
};

// As the start-up topology declares them (durable), so both declarations agree.
constexpr Exchange kExchanges[] = {
    {"Nivaro_VM", "VM_xchange", "direct"},
    {"storage_vhost", "ctrl", "direct"},   {"san_vhost", "ctrl", "direct"},  {"Edge_vhost", "ctrl", "direct"},
    {"nodeside_vhost", "ctrl_host", "direct"}, {"nodeside_vhost", "ctrl_all", "fanout"}, {"net_vhost", "ctrl", "fanout"},
};

// Stops at the first failure and returns its text.
std::string prepare() {
  return nivaro_test::run([]() -> asio::awaitable<std::string> {
    for (const char* vhost : kVhosts) {
      auto login = nivaro_test::broker_login(vhost);
      if (!login) co_return login.error();
      auto added = co_await rmq::RabbitPools::add_pool(vhost, *login, 10);
      if (!added) co_return added.error();
    }
    // Needs the pools from the loop above, because the channels are taken from them.
    for (const auto& x : kExchanges) {
      auto ch = co_await rmq::RabbitPools::get_channel(x.vhost);
      if (!ch) co_return ch.error().to_string();
      auto declared = co_await ch->exchange_declare({.exchange = x.name, .type = x.type, .durable = true});
      if (!declared) co_return fmt::format("{} {}: {}", x.vhost, x.name, declared.error());
      (void)co_await ch->close();
    }
    // "dispatch" is declared as a queue without an exchange of its own; publishers reach it
    // through the default exchange by its name.
    auto ch = co_await rmq::RabbitPools::get_channel("imgdistr_vhost");
    if (!ch) co_return ch.error().to_string();
    auto dispatch = co_await ch->queue_declare({.queue = "dispatch", .durable = true});
    if (!dispatch) co_return fmt::format("imgdistr_vhost dispatch: {}", dispatch.error());
    (void)co_await ch->close();
    co_return std::string();
  });
}

}  // namespace

// The static runs prepare once and keeps its outcome. A failure is kept too, so later tests report
// the same reason without trying again.
const std::string& broker_ready() {
  static const std::string reason = prepare();
  return reason;
}

ndd::services::Services services() {
  ndd::services::Services s{
      .config = {},
      .cluster_options = {},
      .postgres = ndd::db::PgPool(nullptr),
      .security_postgres = ndd::db::PgPool(nullptr),
      .sqlite = ndd::db::sqlite::SqlitePool(nullptr),
      .influx = ndd::db::influx::InfluxClient("http://127.0.0.1:9", "telegraf"),
      .mailer = std::nullopt,
      .amqp = {.mgmt = "mgmt_vhost",
               .vm = "Nivaro_VM",
               .nodeside = "nodeside_vhost",
               .storage = "storage_vhost",
               .net = "net_vhost",
               .edge = "Edge_vhost",
               .imgdistr = "imgdistr_vhost",
               .san = "san_vhost",
               .ndmp = std::nullopt},
      .export_area = {},
      .blocking = {},
      .tasks = nullptr,
  };
  // Shows up in reply_to, for example as pubtest_reply_queue.
  s.config.amqp_queue_prefix = kPrefix;
  return s;
}

// On failure it records a gtest failure and returns null, so callers have to check the pointer
// before using it.
std::unique_ptr<nivaro_test::AgentSim> tap(const std::string& vhost,
                                           std::vector<std::pair<std::string, std::string>> bindings) {
  auto login = nivaro_test::broker_login(vhost);
  if (!login) {
    ADD_FAILURE() << login.error();
    return nullptr;
  }
  auto sim = nivaro_test::AgentSim::start({.login = *login,
                                           .queue = nivaro_test::unique_name("pubtest"),
                                           .declare = true,
                                           .bindings = std::move(bindings)});
  if (!sim) {
    ADD_FAILURE() << sim.error();
    return nullptr;
  }
  return std::move(*sim);
}

std::unique_ptr<nivaro_test::AgentSim> tap_existing(const std::string& vhost, const std::string& queue) {
  auto login = nivaro_test::broker_login(vhost);
  if (!login) {
    ADD_FAILURE() << login.error();
    return nullptr;
  }
  auto sim = nivaro_test::AgentSim::start({.login = *login, .queue = queue});
  if (!sim) {
    ADD_FAILURE() << sim.error();
    return nullptr;
  }
  return std::move(*sim);
}

// May return fewer than `count` once the time is up, or more if extra messages have come, so
// callers compare the size themselves.
std::vector<nivaro_test::AgentMessage> received(const nivaro_test::AgentSim& tap, const std::string& id,
                                                std::size_t count, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::vector<nivaro_test::AgentMessage> mine;
  for (;;) {
    // Each round reads the tap's whole record again; without clearing, messages found earlier
    // would be counted twice.
    mine.clear();
    for (auto& m : tap.messages())
      if (m.properties.correlation_id == id) mine.push_back(std::move(m));
    if (mine.size() >= count || std::chrono::steady_clock::now() >= until) return mine;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace publish_test
