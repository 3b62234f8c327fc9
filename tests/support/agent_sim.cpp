/*
 * Plays a message consumer on a real AMQP broker for tests, and helps them log in and declare
 * exchanges. start() launches a thread running one io_context, where serve() takes deliveries one
 * at a time and handle() gets a reply through choose(), publishes it, acknowledges the delivery
 * and records the message. Test threads share the rules and recorded messages under State::mutex;
 * work on the simulator's channels and timer is handed to the io_context, with results returned
 * through promises. State must outlive the thread, so teardown either joins it or leaks State.
 */
#include "support/agent_sim.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace nivaro_test {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;

// The header of a settle marker; its value and the body are the marker's name.
const std::string kSettleHeader = "x-nivaro-test-settle";
using boost::asio::experimental::awaitable_operators::operator||;

// Turns the virtual host into an environment prefix: storage_vhost gives AMQP_MGMT2STORAGE, hence
// AMQP_MGMT2STORAGE_USER and AMQP_MGMT2STORAGE_PASS. The lookup is case-sensitive, so edge_vhost
// is refused where Edge_vhost is found.
std::expected<rmq::RabbitConnectionManager, std::string> broker_login(const std::string& vhost) {
  static const std::map<std::string, std::string> kUserPair = {
      {"mgmt_vhost", "AMQP_MGMT_DISPATCHER"}, {"vi_vhost", "AMQP_MGMT2VI"},          {"Nivaro_VM", "AMQP_MGMT2VI"},
      {"nodeside_vhost", "AMQP_MGMT2NODESIDE"}, {"storage_vhost", "AMQP_MGMT2STORAGE"}, {"san_vhost", "AMQP_MGMT2SAN"},
      {"net_vhost", "AMQP_MGMT2NET"},           {"Edge_vhost", "AMQP_MGMT2EDGE"},       {"ndmp_vhost", "AMQP_MGMT2NDMP"},
      {"imgdistr_vhost", "AMQP_MGMT2IMGDISTR"}};
  const auto pair = kUserPair.find(vhost);
  if (pair == kUserPair.end()) return std::unexpected("no login is known for virtual host " + vhost);
  rmq::RabbitConnectionManager m;
  m.vhost = vhost;
  m.heartbeat = 30;
  const std::string user_var = pair->second + "_USER", pass_var = pair->second + "_PASS";
  // Checked before use, because std::stoi below would throw on an empty port instead of returning
  // a readable error.
  for (const std::string& var : {std::string("AMQP_HOST"), std::string("AMQP_PORT"), user_var, pass_var}) {
    if (env_or_empty(var.c_str()).empty()) return std::unexpected(var + " is not set; run the suite via scripts/test");
  }
  m.host = env_or_empty("AMQP_HOST");
  m.port = static_cast<std::uint16_t>(std::stoi(env_or_empty("AMQP_PORT")));
  m.user = env_or_empty(user_var.c_str());
  m.password = env_or_empty(pass_var.c_str());
  return m;
}

// Needs a pool registered under the key vhost, which get_channel() looks up. Declaring an existing
// exchange again with the same type and durability succeeds; a different type is refused by the
// broker.
std::string declare_exchange(const std::string& vhost, const std::string& exchange, const std::string& type) {
  return run([&]() -> asio::awaitable<std::string> {
    auto ch = co_await rmq::RabbitPools::get_channel(vhost);
    if (!ch) co_return ch.error().to_string();
    auto declared = co_await ch->exchange_declare({.exchange = exchange, .type = type, .durable = true});
    if (!declared) co_return fmt::format("{}: {}", exchange, declared.error());
    (void)co_await ch->close();
    co_return std::string();
  });
}

// Stores each setup's outcome as text, empty for success. A failure is stored too, so later calls
// repeat it without trying again. Only the first call for a virtual host uses channels: 4 and then
// 8 leaves the pool at 4.
std::string agent_exchange_ready(const std::string& vhost, const std::string& exchange, int channels) {
  static std::mutex mutex;
  static std::map<std::string, std::string> pools;
  static std::map<std::pair<std::string, std::string>, std::string> exchanges;
  // Held across the broker calls as well, so a second thread asking for the same exchange waits
  // and reads the stored outcome.
  std::lock_guard lock(mutex);
  auto pool = pools.find(vhost);
  if (pool == pools.end()) {
    pool = pools.emplace(vhost, run([&]() -> asio::awaitable<std::string> {
                   auto login = broker_login(vhost);
                   if (!login) co_return login.error();
                   auto added = co_await rmq::RabbitPools::add_pool(vhost, *login, static_cast<std::size_t>(channels));
                   co_return added ? std::string() : added.error();
                 })).first;
  }
  if (!pool->second.empty()) return pool->second;
  const auto key = std::make_pair(vhost, exchange);
  auto declared = exchanges.find(key);
  if (declared == exchanges.end()) declared = exchanges.emplace(key, declare_exchange(vhost, exchange)).first;
  return declared->second;
}

std::string AgentMessage::method() const {
  if (json.is_object() && json.contains("method") && json["method"].is_string()) return json["method"];
  return "";
}

std::optional<std::string> AgentMessage::header(const std::string& name) const {
  if (!properties.headers) return std::nullopt;
  const auto it = properties.headers->find(name);
  if (it == properties.headers->end() || it->second.as_string() == nullptr) return std::nullopt;
  return *it->second.as_string();
}

std::string AgentMessage::rpc_id() const {
  if (auto h = header("rpc_id")) return *h;
  return properties.correlation_id.value_or("");
}

AgentReply AgentReply::result(nlohmann::json result) {
  AgentReply r;
  r.kind = Kind::Result;
  r.value = std::move(result);
  return r;
}

AgentReply AgentReply::error(int code, std::string message, nlohmann::json data) {
  AgentReply r;
  r.kind = Kind::Error;
  r.value = {{"code", code}, {"message", std::move(message)}};
  // Null means no data: error(5, "busy") yields only code and message, without a data key.
  if (!data.is_null()) r.value["data"] = std::move(data);
  return r;
}

AgentReply AgentReply::raw(std::string body) {
  AgentReply r;
  r.kind = Kind::Raw;
  r.raw_body = std::move(body);
  return r;
}

// Copies the command's id whatever its JSON type, or uses null when there is none. A command
// {"id":7} answered with result({{"code",1}}) gives {"id":7,"jsonrpc":"2.0","result":{"code":1}}.
std::string AgentReply::body_for(const AgentMessage& command) const {
  if (kind == Kind::Raw) return raw_body;
  nlohmann::json id = command.json.is_object() && command.json.contains("id") ? command.json["id"] : nlohmann::json();
  nlohmann::json out = {{"jsonrpc", "2.0"}, {"id", std::move(id)}};
  out[kind == Kind::Result ? "result" : "error"] = value;
  return out.dump();
}

// Member order matters: stop_signal is built on io and must be destroyed before it, and
// thread_finished takes its future from thread_done.
struct AgentSim::State {
  AgentSimOptions options;
  std::string pool_key;

  asio::io_context io;
  // Expired by stop(): a wait that starts afterwards completes at once.
  asio::steady_timer stop_signal{io, asio::steady_timer::time_point::max()};
  std::promise<std::expected<void, std::string>> ready;
  std::mutex ready_mutex;
  bool ready_set = false;
  std::atomic<bool> serving{false};
  std::thread thread;
  std::promise<void> thread_done;
  std::future<void> thread_finished = thread_done.get_future();
  bool stopped = false;  // stop() has run (test thread only)
  std::set<std::string> settled;  // the settle markers that arrived
  bool leak = false;     // the thread did not end: the state must outlive the simulator

  // Guards received, rules and settled. The condition variable is notified for recorded messages
  // and settle markers alike, so each waiter rechecks its own condition.
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<AgentMessage> received;
  struct Rule {
    Match match;
    Responder respond;
  };
  std::vector<Rule> rules;

  // Sim thread only.
  std::optional<rmq::Channel> publisher;

  // Joins the thread once its loop ran out of work; false (thread detached, the state must then
  // be leaked) when a broker call still holds it after a minute.
  bool finish_thread() {
    // std::thread::join() has no timeout, so the wait is on a future the thread completes as its
    // last step. Either way the thread ends up not joinable, without which its destructor would
    // call std::terminate.
    if (thread_finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      thread.detach();
      return false;
    }
    thread.join();
    return true;
  }

  // Reports the outcome of the start once; false when it was already reported.
  bool report_ready(std::expected<void, std::string> outcome) {
    // A promise throws on a second value, while an outcome may be offered by serve(), by its
    // completion handler and by the thread after run(). The first one wins.
    std::lock_guard lock(ready_mutex);
    if (ready_set) return false;
    ready_set = true;
    ready.set_value(std::move(outcome));
    return true;
  }

  asio::awaitable<std::expected<void, std::string>> publish_reply(const AgentMessage& command, const AgentReply& reply) {
    std::string exchange, routing_key;
    // A configured exchange wins even when the command carries reply_to. Otherwise the exchange
    // name stays empty and the default exchange routes by queue name: reply_to "replies.1" reaches
    // the queue replies.1.
    if (options.reply_exchange) {
      exchange = *options.reply_exchange;
      routing_key = options.reply_routing_key;
    } else if (command.properties.reply_to) {
      routing_key = *command.properties.reply_to;
    } else {
      co_return std::unexpected("the command has no reply_to and no reply exchange is configured");
    }
    rmq::Properties p;
    p.content_type = "application/json";
    p.delivery_mode = 2;
    if (command.properties.correlation_id) p.correlation_id = command.properties.correlation_id;
    else if (auto id = command.header("rpc_id")) p.correlation_id = *id;
    rmq::FieldTable headers = reply.headers;
    // Set after reply.headers is copied, so the command's id replaces an rpc_id the reply brought
    // along.
    if (auto id = command.header("rpc_id")) headers["rpc_id"] = *id;
    if (!headers.empty()) p.headers = std::move(headers);
    p.user_id = reply.user_id;
    const std::string body = reply.body_for(command);
    // A channel the broker closed (a publish to a missing exchange) is replaced once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!publisher || !publisher->is_open()) {
        auto ch = co_await rmq::RabbitPools::get_channel(pool_key);
        if (!ch) co_return std::unexpected("no channel to publish the reply: " + ch.error().to_string());
        publisher.emplace(std::move(*ch));
      }
      // A failed first publish goes round again, on a new channel if this one was closed and on
      // the same one if it is still open. The second failure is returned.
      auto sent = co_await publisher->publish(exchange, routing_key, p, body);
      if (sent) co_return std::expected<void, std::string>{};
      if (attempt == 1) co_return std::unexpected("publishing the reply failed: " + sent.error().to_string());
    }
    co_return std::unexpected("unreachable");
  }

  std::optional<AgentReply> choose(const AgentMessage& m) {
    std::vector<Rule> table;
    {
      std::lock_guard lock(mutex);
      // Copied so that matchers and responders run without the lock. A rule added meanwhile
      // applies from the next message.
      table = rules;
    }
    for (const auto& rule : table) {
      // The first match ends the search even when its responder returns nothing; options.unmatched
      // is then not used.
      if (rule.match(m)) return rule.respond(m);
    }
    return options.unmatched;
  }

  asio::awaitable<void> handle(rmq::Delivery d) {
    if (d.properties.headers) {
      // The header's presence alone identifies a marker, and its body is what gets stored. It
      // leaves before an AgentMessage is built, so rules never see it.
      if (auto marker = d.properties.headers->find(kSettleHeader); marker != d.properties.headers->end()) {
        co_await d.ack();
        {
          std::lock_guard lock(mutex);
          settled.insert(d.body);
        }
        arrived.notify_all();
        co_return;
      }
    }
    AgentMessage m;
    m.exchange = d.deliver.exchange;
    m.routing_key = d.deliver.routing_key;
    m.properties = d.properties;
    m.body = d.body;
    // The last argument turns exceptions off, so text that is not JSON yields a discarded value,
    // stored as null. Such a message still goes through the rules, which can match on its body or
    // routing key.
    m.json = nlohmann::json::parse(m.body, nullptr, false);
    if (m.json.is_discarded()) m.json = nullptr;
    if (auto reply = choose(m)) {
      auto sent = co_await publish_reply(m, *reply);
      if (sent) m.answered = true;
      else ADD_FAILURE() << "agent simulator on " << options.queue << ": " << sent.error();
    }
    co_await d.ack();
    {
      std::lock_guard lock(mutex);
      // Recorded after the reply and the acknowledgement, so answered is final once a test sees
      // the message. A reply that could not be published fails the test, but the message is still
      // recorded.
      received.push_back(std::move(m));
    }
    arrived.notify_all();
  }

  // Sets up, reports readiness through `ready`, then serves until stop_signal fires or the
  // consumer ends.
  asio::awaitable<void> serve() {
    auto fail = [&](std::string text) { report_ready(std::unexpected(std::move(text))); };
    // One pool per login for the whole process: the registry keeps every pool and its idle
    // connection, so a pool per simulator would pile up connections on the broker.
    auto added = co_await rmq::RabbitPools::add_pool(pool_key, options.login, 4);
    // An error starting with this text means the pool is already registered, and it is then
    // shared. The check depends on the library's wording.
    if (!added && !added.error().starts_with("Pool with key")) co_return fail(added.error());
    auto consumer_channel = co_await rmq::RabbitPools::get_consumer_channel(pool_key, rmq::QosSettings{0, 16, false});
    if (!consumer_channel) co_return fail("no consumer channel: " + consumer_channel.error().to_string());
    if (options.declare) {
      rmq::QueueDeclareArgs q;
      q.queue = options.queue;
      q.auto_delete = true;
      auto declared = co_await consumer_channel->queue_declare(std::move(q));
      if (!declared) co_return fail("declaring " + options.queue + " failed: " + declared.error().to_string());
    }
    for (const auto& [exchange, routing_key] : options.bindings) {
      auto bound = co_await consumer_channel->queue_bind(options.queue, exchange, routing_key);
      if (!bound) co_return fail("binding " + options.queue + " to " + exchange + " failed: " + bound.error().to_string());
    }
    rmq::ConsumeArgs c;
    c.queue = options.queue;
    auto rx = co_await rmq::create_consumer(*consumer_channel, std::move(c));
    if (!rx) co_return fail("consuming " + options.queue + " failed: " + rx.error().to_string());
    // Set before readiness is reported, or a test calling settle() straight after start() could
    // find it false.
    serving = true;
    report_ready({});

    for (;;) {
      // The || operator waits for the first branch to succeed, and one that throws does not count.
      // stop() makes a pending timer wait end with operation_aborted; as_tuple delivers that as a
      // value, so the branch wins with index 1 instead of leaving the loop waiting for a message.
      auto next = co_await (rx->next() || stop_signal.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (next.index() == 1) break;
      auto delivery = std::move(std::get<0>(next));
      if (!delivery) break;  // the consumer ended (channel or connection closed)
      // Awaited before the next delivery is taken. This keeps received in arrival order, lets
      // settle() rely on its marker coming after earlier messages, and lets a message in progress
      // finish before a stop takes effect.
      co_await handle(std::move(*delivery));
    }

    if (options.declare) {
      auto ch = co_await rmq::RabbitPools::get_channel(pool_key);
      if (ch) {
        rmq::QueueDeleteArgs del;
        del.queue = options.queue;
        co_await ch->queue_delete(std::move(del));
        co_await ch->close();
      }
    }
    serving = false;
    if (consumer_channel->is_open()) co_await consumer_channel->close();
    if (publisher && publisher->is_open()) co_await publisher->close();
    publisher.reset();
  }
};

std::expected<std::unique_ptr<AgentSim>, std::string> AgentSim::start(AgentSimOptions options) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  const auto& login = state->options.login;
  state->pool_key = fmt::format("agent_sim {}@{}:{}/{}", login.user, login.host, login.port, login.vhost);
  auto ready = state->ready.get_future();
  State* s = state.get();
  // Spawned before the thread starts, since run() returns at once when there is no work. The
  // handler's plain pointer stays valid because State is freed only after the thread is joined.
  asio::co_spawn(s->io, s->serve(), [s](std::exception_ptr e) {
    s->serving = false;
    if (e) {
      std::string what = "unknown exception";
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {
      }
      if (!s->report_ready(std::unexpected("agent simulator failed: " + what))) {
        // Already serving: a Responder threw; the running test must see it.
        ADD_FAILURE() << "agent simulator on " << s->options.queue << " ended: " << what;
      }
    }
  });
  // The loop is never stopped, it runs out of work: the library's owner threads release their
  // hold on this io_context only after posting a completion to it, so it must live until then.
  s->thread = std::thread([s] {
    s->io.run();
    s->report_ready(std::unexpected(std::string("agent simulator ended before it was ready")));
    // The thread's last use of State, so finish_thread() returning true means State may be
    // destroyed.
    s->thread_done.set_value();
  });
  if (ready.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    s->thread.detach();
    // A broker call is still outstanding and will post to this io_context: it must outlive it.
    (void)state.release();
    return std::unexpected(std::string("agent simulator did not start within 60 s"));
  }
  auto outcome = ready.get();
  if (!outcome) {
    s->stopped = true;
    if (!s->finish_thread()) (void)state.release();
    return std::unexpected(outcome.error());
  }
  return std::unique_ptr<AgentSim>(new AgentSim(std::move(state)));
}

AgentSim::AgentSim(std::unique_ptr<State> state) : state_(std::move(state)) {}

AgentSim::~AgentSim() {
  stop();
  // Its detached thread may still use it.
  if (state_->leak) (void)state_.release();
}

void AgentSim::stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  // Posted because a timer must not be used from two threads at once. Changing the expiry cancels
  // a wait in progress. If the loop has already ended, this handler does not run and
  // finish_thread() returns promptly.
  asio::post(state_->io, [s = state_.get()] { s->stop_signal.expires_at(asio::steady_timer::time_point::min()); });
  if (!state_->finish_thread()) {
    ADD_FAILURE() << "agent simulator on " << state_->options.queue << " did not stop within 60 s";
    state_->leak = true;
  }
}

const std::string& AgentSim::queue() const { return state_->options.queue; }

AgentSim& AgentSim::on_method(std::string method, AgentReply reply) {
  return on([method = std::move(method)](const AgentMessage& m) { return m.method() == method; }, std::move(reply));
}

// on_method() comes through here and on to respond(), so all rules share one table and one order.
// Each match gets a copy of the same reply.
AgentSim& AgentSim::on(Match match, AgentReply reply) {
  return respond(std::move(match), [reply = std::move(reply)](const AgentMessage&) { return reply; });
}

AgentSim& AgentSim::respond(Match match, Responder respond) {
  std::lock_guard lock(state_->mutex);
  state_->rules.push_back(State::Rule{std::move(match), std::move(respond)});
  return *this;
}

std::vector<AgentMessage> AgentSim::messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

// A timeout is not reported: with count 2 and one message arrived by then, the result has one
// element, so the caller must check the size.
std::vector<AgentMessage> AgentSim::wait_for(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mutex);
  state_->arrived.wait_for(lock, bound, [&] { return state_->received.size() >= count; });
  return state_->received;
}

// Works in two stages, each bounded by 60 s: the marker is published from the io_context, then
// awaited in settled. Because arrivals are stored there, a marker that comes back before the
// second wait begins is not missed.
std::expected<std::vector<AgentMessage>, std::string> AgentSim::settle() {
  if (state_->stopped || !state_->serving) return std::unexpected("the agent simulator is not running");
  const std::string marker = unique_name("settle");
  // Shared with the completion handler, which may run after a timeout has already ended this call.
  auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto result = done->get_future();
  // The lambda object is gone while the coroutine is suspended, so State and marker are passed as
  // parameters, which the coroutine frame keeps; captures would dangle.
  asio::co_spawn(
      state_->io,
      [](State* s, std::string marker) -> asio::awaitable<std::expected<void, std::string>> {
        auto ch = co_await rmq::RabbitPools::get_channel(s->pool_key);
        if (!ch) co_return std::unexpected("no channel for the settle marker: " + ch.error().to_string());
        rmq::Properties p;
        p.headers = rmq::FieldTable{{kSettleHeader, marker}};
        auto sent = co_await ch->publish("", s->options.queue, p, marker);
        co_await ch->close();
        if (!sent) co_return std::unexpected("publishing the settle marker failed: " + sent.error().to_string());
        co_return std::expected<void, std::string>{};
      }(state_.get(), marker),
      [done](std::exception_ptr e, std::expected<void, std::string> r) {
        if (e) r = std::unexpected(std::string("publishing the settle marker threw"));
        done->set_value(std::move(r));
      });
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return std::unexpected("the settle marker was not published within 60 s");
  if (auto sent = result.get(); !sent) return std::unexpected(sent.error());
  std::unique_lock lock(state_->mutex);
  if (!state_->arrived.wait_for(lock, std::chrono::seconds(60), [&] { return state_->settled.contains(marker); }))
    return std::unexpected("the settle marker did not come back within 60 s");
  state_->settled.erase(marker);
  return state_->received;
}

// Spawns on io because publisher belongs to the sim thread. It does not set answered on the
// recorded message.
std::expected<void, std::string> AgentSim::answer(const AgentMessage& command, const AgentReply& reply) {
  if (state_->stopped || !state_->serving) return std::unexpected("the agent simulator is not running");
  auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto result = done->get_future();
  // Command and reply are copied into the coroutine, so they outlive the caller's objects if the
  // wait below times out; the reply may then still be published.
  asio::co_spawn(
      state_->io,
      [](State* s, AgentMessage c, AgentReply r) -> asio::awaitable<std::expected<void, std::string>> {
        co_return co_await s->publish_reply(c, r);
      }(state_.get(), command, reply),
      [done](std::exception_ptr e, std::expected<void, std::string> r) {
        if (e) r = std::unexpected(std::string("publishing the reply threw"));
        done->set_value(std::move(r));
      });
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    return std::unexpected("the agent simulator did not publish within 30 s");
  }
  return result.get();
}

}  // namespace nivaro_test
