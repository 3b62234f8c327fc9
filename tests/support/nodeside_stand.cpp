#include "support/nodeside_stand.hpp"

#include <functional>
#include <map>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "amqp/ranges.hpp"
#include "callbacks/node/events.hpp"
#include "callbacks/node/area.hpp"
#include "callbacks/node/timer.hpp"
#include "core/runtime/task_group.hpp"
#include "core/uuid.hpp"
#include "road/consumer_loops.hpp"
#include "road/consumers.hpp"
#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "publish/nodeside.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace nivaro_test {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;
using nlohmann::json;

namespace {

constexpr const char* kNodeside = "nodeside_vhost";

struct NodesideState {
  std::vector<NodesideStand::Node> nodes;
  std::vector<AgentSim*> agents;
  std::string reply_queue;
  std::string event_queue;
  std::string timer_queue;
  std::string agent_user;
  std::mutex events_mutex;
  std::vector<ndd::core::security::SecurityEvent> security_events;
  std::int32_t unused_node = 0;
  std::mutex mutex;  // guards `scripts`, read by the agents' threads
  std::vector<std::map<std::string, NsAnswer>> scripts;
};

NodesideState& state() {
  static NodesideState s;
  return s;
}

// The suite's node ids: a block of its own in a range no other stand's fixed ids reach.
std::int32_t node_base(const std::string& name) {
  return 300000 + static_cast<std::int32_t>(std::hash<std::string>{}(unique_name(name)) % 1000000) * 16;
}

// The suite's own reply, event and timer queues; the broker drops them once they have stood
// unused for ten minutes, so that no run leaves its queues behind on the shared broker.
std::string declare_reply_queue(const std::string& queue) {
  return run([&]() -> asio::awaitable<std::string> {
    auto ch = co_await rmq::RabbitPools::get_channel(kNodeside);
    if (!ch) co_return ch.error().to_string();
    auto declared = co_await ch->queue_declare({.queue = queue, .arguments = {{"x-expires", 600000}}});
    if (!declared) co_return fmt::format("{}: {}", queue, declared.error());
    (void)co_await ch->close();
    co_return std::string();
  });
}

// The reply an agent sends for `command` as `how` says, or none.
std::optional<AgentReply> reply_of(const NodesideStand::Node& node, const NsAnswer& how) {
  if (!how.reply) return std::nullopt;
  AgentReply reply = *how.reply;
  if (how.hostname_header) {
    const std::string hostname = how.hostname_override.value_or(node.hostname);
    if (how.hostname_integer)
      reply.headers["hostname"] = rmq::FieldValue::typed('l', std::int64_t{std::stoll(hostname)});
    else
      reply.headers["hostname"] = hostname;
  }
  reply.user_id = how.user_id;
  return reply;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

NsAnswer NsAnswer::result(json result) { return NsAnswer{.reply = AgentReply::result(std::move(result))}; }
NsAnswer NsAnswer::error(int code, std::string message) {
  return NsAnswer{.reply = AgentReply::error(code, std::move(message))};
}
NsAnswer NsAnswer::raw(std::string body) { return NsAnswer{.reply = AgentReply::raw(std::move(body))}; }
NsAnswer NsAnswer::silence() { return NsAnswer{}; }

NsAnswer NsAnswer::with_hostname(std::string hostname) && {
  hostname_override = std::move(hostname);
  return std::move(*this);
}
NsAnswer NsAnswer::without_hostname() && {
  hostname_header = false;
  return std::move(*this);
}
NsAnswer NsAnswer::hostname_as_integer() && {
  hostname_integer = true;
  return std::move(*this);
}
NsAnswer NsAnswer::as_user(std::string user) && {
  user_id = std::move(user);
  return std::move(*this);
}

void NodesideStand::nodeside_stand_up(const NodesideStandOptions& options) {
  ReplyStandOptions stand{.name = options.name,
                          .vhosts = {"mgmt_vhost", kNodeside},
                          .capture_audit = options.capture_audit,
                          .capture_orphans = options.capture_orphans};
  stand_up(stand, [options]() -> std::string {
    auto& s = state();
    auto& config = services().config;
    config.amqp_queue_prefix = unique_name(options.name) + "_";
    services().amqp.nodeside = kNodeside;
    s.reply_queue = config.amqp_queue_prefix + "reply_queue";
    auto login = broker_login(kNodeside);
    if (!login) return login.error();
    s.agent_user = login->user;
    if (auto e = nivaro_test::declare_exchange(kNodeside, "ctrl_host"); !e.empty()) return e;
    if (auto e = nivaro_test::declare_exchange(kNodeside, "ctrl_all", "fanout"); !e.empty()) return e;
    s.event_queue = config.amqp_queue_prefix + "event_queue";
    s.timer_queue = config.amqp_queue_prefix + "timer";
    for (const auto* queue : {&s.reply_queue, &s.event_queue, &s.timer_queue})
      if (auto e = declare_reply_queue(*queue); !e.empty()) return e;

    const std::int32_t base = node_base(options.name);
    const std::string stem = unique_name(options.name);
    s.unused_node = base + 15;
    s.scripts.resize(options.nodes);
    for (std::size_t i = 0; i < options.nodes; ++i) {
      const Node n{base + static_cast<std::int32_t>(i), fmt::format("{}-node{}", stem, i)};
      exec(fmt::format("INSERT INTO node.node (id, hostname, publicnet_inet) VALUES ({}, '{}', '10.77.{}.{}')", n.id,
                       n.hostname, (i / 200) % 250, i % 200 + 1));
      auto agent = AgentSim::start({.login = *login,
                                    .queue = unique_name(options.name + "_agent"),
                                    .declare = true,
                                    .bindings = {{"ctrl_host", ndd::amqp::numbered_name("host_", n.id)},
                                                 {"ctrl_all", ""}}});
      if (!agent) return agent.error();
      AgentSim& sim = keep(std::move(*agent));
      // Another suite's fan-out reaches this agent too: only the suite's own commands are answered.
      sim.respond([queue = s.reply_queue](const AgentMessage& m) { return m.properties.reply_to == queue; },
                  [i, n](const AgentMessage& m) -> std::optional<AgentReply> {
                    auto& st = state();
                    std::lock_guard lock(st.mutex);
                    auto it = st.scripts[i].find(m.method());
                    if (it == st.scripts[i].end()) return std::nullopt;
                    return reply_of(n, it->second);
                  });
      s.nodes.push_back(n);
      s.agents.push_back(&sim);
    }
    return options.then ? options.then() : std::string();
  });
}

void NodesideStand::SetUp() {
  ReplyStand::SetUp();
  auto& s = state();
  {
    std::lock_guard lock(s.events_mutex);
    s.security_events.clear();
  }
  std::lock_guard lock(s.mutex);
  for (auto& script : s.scripts) script.clear();
}

const std::vector<NodesideStand::Node>& NodesideStand::nodes() { return state().nodes; }
const NodesideStand::Node& NodesideStand::node(std::size_t index) { return state().nodes.at(index); }
std::int32_t NodesideStand::unused_node_id() { return state().unused_node; }
std::string NodesideStand::reply_queue() { return state().reply_queue; }
std::string NodesideStand::agent_user() { return state().agent_user; }

void NodesideStand::answer(const Node& node, std::string method, NsAnswer how) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  for (std::size_t i = 0; i < s.nodes.size(); ++i)
    if (s.nodes[i].id == node.id) s.scripts[i][method] = how;
}

void NodesideStand::answer_all(std::string method, NsAnswer how) {
  for (const auto& n : nodes()) answer(n, method, how);
}

std::vector<std::pair<NodesideStand::Node, AgentMessage>> NodesideStand::commands(const std::string& rpc_id,
                                                                                std::size_t count) {
  auto& s = state();
  const auto collect = [&] {
    std::vector<std::pair<Node, AgentMessage>> out;
    for (std::size_t i = 0; i < s.agents.size(); ++i)
      for (auto& m : s.agents[i]->messages())
        if (m.rpc_id() == rpc_id && m.properties.reply_to == s.reply_queue) out.emplace_back(s.nodes[i], std::move(m));
    return out;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto out = collect();
  while (out.size() < count && std::chrono::steady_clock::now() < until) {
    for (auto* agent : s.agents) (void)agent->wait_for(agent->messages().size() + 1, std::chrono::milliseconds(50));
    out = collect();
  }
  return out;
}

std::vector<AgentMessage> NodesideStand::received(const Node& node) {
  auto& s = state();
  std::vector<AgentMessage> out;
  for (std::size_t i = 0; i < s.nodes.size(); ++i) {
    if (s.nodes[i].id != node.id) continue;
    auto settled = s.agents[i]->settle();
    EXPECT_TRUE(settled) << settled.error();
    if (!settled) return out;
    for (auto& m : *settled)
      if (m.properties.reply_to == s.reply_queue) out.push_back(std::move(m));
  }
  return out;
}

json NodesideStand::command(const std::string& rpc_id, const std::string& method, json params) {
  return json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

asio::awaitable<ReplyOutcome> NodesideStand::send_command(std::optional<Node> node, const std::string& rpc_id,
                                                          const json& message) {
  co_return co_await ndd::publish::publish_to_nodeside(services(), node ? std::optional(node->id) : std::nullopt,
                                                       rpc_id, message);
}

std::string NodesideStand::open_ns_request(const std::string& method, bool sync, bool journal) {
  const std::string rpc_id = ndd::core::Uuid::random_v4().to_string();
  if (journal) journal_row(rpc_id, method);
  store_job({.rpc_id = rpc_id, .method = method, .reply_to = client().queue(), .sync = sync, .required = 1});
  return rpc_id;
}

namespace {

rmq::Delivery delivery_of(const NsReplyMessage& message) {
  rmq::Delivery d;
  d.properties.content_type = "application/json";
  d.properties.correlation_id = message.rpc_id;
  d.properties.user_id = message.user_id;
  if (message.hostname) {
    rmq::FieldTable headers;
    if (message.hostname_integer)
      headers["hostname"] = rmq::FieldValue::typed('l', std::int64_t{std::stoll(*message.hostname)});
    else
      headers["hostname"] = rmq::FieldValue::typed('S', *message.hostname);
    d.properties.headers = std::move(headers);
  }
  d.body = message.body;
  return d;
}

struct Handled {
  std::mutex mutex;
  std::vector<HandledReply> replies;
};

// The consumer's entry, as the wiring's, with what it did kept for the test.
asio::awaitable<ReplyOutcome> consume_reply(const ndd::callbacks::ReplyAreaContext* ctx,
                                            std::span<const ndd::callbacks::FlowRow> routes, Handled* seen,
                                            rmq::Delivery d, ndd::road::DeliveryProgress progress) {
  const auto message = ndd::amqp::MessageContext::from_delivery(d.properties, d.deliver, d.body);
  auto outcome = co_await ndd::callbacks::node::handle_ns_reply(*ctx, message, std::move(progress), routes);
  std::lock_guard lock(seen->mutex);
  seen->replies.push_back(
      {d.properties.correlation_id.value_or(""), message.header_text("hostname"), d.properties.user_id, outcome});
  co_return outcome;
}

}  // namespace

ReplyOutcome NodesideStand::deliver_ns_reply(const ReplyMessage& message, Delivery how,
                                             std::span<const ndd::callbacks::FlowRow> routes) {
  const auto ctx = context(std::move(how));
  const auto d = delivery_of(message);
  const auto context = ndd::amqp::MessageContext::from_delivery(d.properties, d.deliver, d.body);
  return run(ndd::callbacks::node::handle_ns_reply(ctx, context, {}, routes));
}

std::optional<ndd::stores::CallbackOutcome> NodesideStand::deliver_ns_reply_waited(
    const ReplyMessage& message, Delivery how, std::span<const ndd::callbacks::FlowRow> routes) {
  auto waiters = stores().callback_waiters();
  EXPECT_TRUE(waiters);
  const std::string rpc_id = message.rpc_id.value_or("");
  auto receiver = (*waiters)->register_waiter(rpc_id);
  EXPECT_TRUE(receiver);
  (void)deliver_ns_reply(message, std::move(how), routes);
  auto got = run(ndd::stores::CallbackWaiters::wait(*receiver, std::chrono::seconds(0)));
  (*waiters)->release(rpc_id);
  if (!got) return std::nullopt;
  return *got;
}

ndd::callbacks::node::NsEventContext NodesideStand::event_context() {
  return {.postgres = services().postgres, .emit = [](ndd::core::security::SecurityEvent event) {
            auto& s = state();
            std::lock_guard lock(s.events_mutex);
            s.security_events.push_back(std::move(event));
          }};
}

std::vector<ndd::core::security::SecurityEvent> NodesideStand::security_events() {
  auto& s = state();
  std::lock_guard lock(s.events_mutex);
  return s.security_events;
}

namespace {

ndd::amqp::MessageContext message_of(rmq::Properties properties, std::string_view body) {
  rmq::Delivery d;
  d.properties = std::move(properties);
  return ndd::amqp::MessageContext::from_delivery(d.properties, d.deliver, body);
}

}  // namespace

ReplyOutcome NodesideStand::deliver_ns_event(const std::string& body, std::optional<std::string> user_id) {
  rmq::Properties p;
  p.user_id = std::move(user_id);
  const auto message = message_of(std::move(p), body);
  const auto ctx = event_context();
  return run(ndd::callbacks::node::handle_ns_event(ctx, message));
}

ReplyOutcome NodesideStand::deliver_ns_timer(std::optional<rmq::FieldValue> node_id, std::optional<std::string> timer,
                                             const std::string& body, std::optional<std::string> user_id) {
  rmq::Properties p;
  p.user_id = std::move(user_id);
  rmq::FieldTable headers;
  if (node_id) headers["nodeID"] = *node_id;
  if (timer) headers["timer"] = rmq::FieldValue::typed('S', *timer);
  if (!headers.empty()) p.headers = std::move(headers);
  const auto message = message_of(std::move(p), body);
  const auto ctx = context();
  return run(ndd::callbacks::node::handle_ns_timer(ctx, message));
}

std::string NodesideStand::queue_of(NsQueue which) {
  switch (which) {
    case NsQueue::Reply: return state().reply_queue;
    case NsQueue::Event: return state().event_queue;
    case NsQueue::Timer: return state().timer_queue;
  }
  return {};
}

asio::awaitable<ReplyOutcome> NodesideStand::publish_to(NsQueue which, rmq::Properties properties, std::string body) {
  auto ch = co_await rmq::RabbitPools::get_channel(kNodeside);
  if (!ch) co_return ndd::unexpected(ndd::error::DispatcherError::AmqpError(ch.error().to_string()));
  auto sent = co_await ch->publish("", queue_of(which), std::move(properties), std::move(body), false);
  (void)co_await ch->close();
  if (!sent) co_return ndd::unexpected(ndd::error::DispatcherError::AmqpError(sent.error().to_string()));
  co_return ReplyOutcome{};
}

namespace {

// The event and timer consumers' entries, as the wiring's, with what they did kept for the test.
asio::awaitable<ReplyOutcome> consume_other(NsQueue which, const ndd::callbacks::node::NsEventContext* events,
                                            const ndd::callbacks::ReplyAreaContext* replies, Handled* seen,
                                            rmq::Delivery d) {
  const auto message = ndd::amqp::MessageContext::from_delivery(d.properties, d.deliver, d.body);
  auto outcome = which == NsQueue::Event ? co_await ndd::callbacks::node::handle_ns_event(*events, message)
                                         : co_await ndd::callbacks::node::handle_ns_timer(*replies, message);
  std::lock_guard lock(seen->mutex);
  seen->replies.push_back({d.properties.correlation_id.value_or(""), std::nullopt, d.properties.user_id, outcome});
  co_return outcome;
}

}  // namespace

// The consumer loop of `which` as the dispatcher runs it (the reply loop acknowledging each
// delivery, the event loop one delivery at a time, the timer loop a task each).
std::vector<HandledReply> NodesideStand::run_consumer(NsQueue which, std::size_t count,
                                                      std::function<asio::awaitable<void>()> act,
                                                      std::span<const ndd::callbacks::FlowRow> routes) {
  Handled seen;
  const auto replies = context();
  const auto events = event_context();
  std::string failure = run([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    ndd::core::runtime::TaskGroup loops(ex, "ns loop"), deliveries(ex, "ns deliveries");
    auto ch = co_await rmq::RabbitPools::get_consumer_channel(kNodeside, rmq::QosSettings{.prefetch_count = 10});
    if (!ch) co_return ch.error().to_string();
    auto stream = co_await rmq::create_consumer(
        *ch, {.queue = queue_of(which), .no_ack = which != NsQueue::Reply});
    if (!stream) co_return stream.error().to_string();
    const char* callback = which == NsQueue::Reply ? "ns_reply" : which == NsQueue::Event ? "ns_event" : "ns_timer";
    ndd::road::ConsumerLoop loop{
        .label = which == NsQueue::Reply ? "NS reply" : which == NsQueue::Event ? "NS event" : "NS timer",
        .stream = std::move(*stream),
        .entry = [which, events = &events, replies = &replies, seen = &seen](rmq::Delivery d) {
          return consume_other(which, events, replies, seen, std::move(d));
        },
        .acked_entry = {},
        .span = [callback](const rmq::Delivery& d) { return ndd::road::callback_span(callback, d); }};
    const ndd::road::ConsumerGroups groups{loops, deliveries};
    switch (which) {
      case NsQueue::Reply:
        loop.acked_entry = [ctx = &replies, routes, seen = &seen](rmq::Delivery d,
                                                                  ndd::road::DeliveryProgress progress) {
          return consume_reply(ctx, routes, seen, std::move(d), std::move(progress));
        };
        ndd::road::spawn_acked_consumer(groups, std::move(loop));
        break;
      case NsQueue::Event: ndd::road::spawn_sequential_consumer(groups, std::move(loop)); break;
      case NsQueue::Timer: ndd::road::spawn_concurrent_consumer(groups, std::move(loop)); break;
    }
    co_await act();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        std::lock_guard lock(seen.mutex);
        if (seen.replies.size() >= count) break;
      }
      if (std::chrono::steady_clock::now() > until) break;
      co_await pause(std::chrono::milliseconds(10));
    }
    co_await loops.shutdown(std::chrono::seconds(1));
    co_await deliveries.shutdown(std::chrono::seconds(10));
    (void)co_await ch->close();
    co_return std::string();
  });
  EXPECT_EQ(failure, "") << "the consumer could not run";
  std::lock_guard lock(seen.mutex);
  EXPECT_GE(seen.replies.size(), count) << "fewer deliveries went through the consumer than expected";
  return seen.replies;
}

std::vector<HandledReply> NodesideStand::through_reply_consumer(
    std::size_t count, std::function<asio::awaitable<void>()> act,
    std::span<const ndd::callbacks::FlowRow> routes) {
  return run_consumer(NsQueue::Reply, count, std::move(act), routes);
}

std::vector<HandledReply> NodesideStand::through_consumer(NsQueue which, std::size_t count,
                                                          std::function<asio::awaitable<void>()> act) {
  return run_consumer(which, count, std::move(act), ndd::callbacks::node::kArea.flows);
}

std::uint32_t NodesideStand::reply_queue_depth() {
  return run([]() -> asio::awaitable<std::uint32_t> {
    auto ch = co_await rmq::RabbitPools::get_channel(kNodeside);
    if (!ch) co_return 9999;
    auto ok = co_await ch->queue_declare({.queue = reply_queue(), .passive = true});
    (void)co_await ch->close();
    co_return ok ? ok->message_count : 9999;
  });
}

}  // namespace nivaro_test
