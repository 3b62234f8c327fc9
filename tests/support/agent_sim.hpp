// An agent played by test code on the real broker: it consumes one queue of a virtual host,
// records every message, and answers as an agent would, from a table of canned replies or a
// callback. Library: nivaro_test_agent_sim.
//
//   auto sim = nivaro_test::AgentSim::start({.login = *nivaro_test::broker_login("storage_vhost"),
//                                            .queue = queue, .declare = true});
//   ASSERT_TRUE(sim) << sim.error();
//   (*sim)->on_method("pd-list", nivaro_test::AgentReply::result({{"code", 1}}));
//   ... the code under test publishes a command to `queue` ...
//   auto got = (*sim)->wait_for(1);   // every message so far once one arrived, or after 5 s
//
// A reply goes to the command's reply_to through the default exchange (or to the configured
// exchange and routing key) with content type "application/json", delivery mode 2, the
// command's correlation id (its rpc_id header when it has none) and its rpc_id header copied.
// The simulator runs on a thread of its own; its methods may be called from the test's thread
// while it runs, but not from inside a Responder.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "nivaro_rabbitmq/pools.hpp"
#include "nivaro_rabbitmq/types.hpp"

namespace nivaro_test {

// The login of a virtual host of the local services: AMQP_HOST, AMQP_PORT and the host's user
// pair (mgmt_vhost: AMQP_MGMT_DISPATCHER_USER/_PASS; vi_vhost and Nivaro_VM: AMQP_MGMT2VI_*;
// nodeside_vhost: AMQP_MGMT2NODESIDE_*; storage_vhost, san_vhost, net_vhost, Edge_vhost,
// ndmp_vhost, imgdistr_vhost likewise). The error names the variable that is missing.
std::expected<nivaro_rabbitmq::RabbitConnectionManager, std::string> broker_login(const std::string& vhost);

// A durable exchange on `vhost` (direct unless `type` says otherwise), as start-up declares the
// agents' command exchanges (the host's pool already open); the reason it could not be declared,
// "" once it is.
std::string declare_exchange(const std::string& vhost, const std::string& exchange,
                             const std::string& type = "direct");
// The pool of `vhost` (`channels` channels) and its command exchange `exchange`, each set up at
// most once per process; the reason they could not be, "" once they are (later calls answer the same).
std::string agent_exchange_ready(const std::string& vhost, const std::string& exchange, int channels = 4);

// One message the simulator received.
struct AgentMessage {
  std::string exchange;
  std::string routing_key;
  nivaro_rabbitmq::Properties properties;
  std::string body;
  nlohmann::json json;    // the body parsed; null when it is not JSON
  bool answered = false;  // a reply was published (before the message was recorded)

  // The body's "method", "" when there is none.
  std::string method() const;
  // A header's text value, nothing when absent or not text.
  std::optional<std::string> header(const std::string& name) const;
  // The operation's id as the agent reads it: the rpc_id header, else the correlation id, else "".
  std::string rpc_id() const;
};

// One answer. result() and error() send the JSON-RPC 2.0 response with the command's "id";
// raw() sends a body as it stands (a broken reply, an event).
struct AgentReply {
  static AgentReply result(nlohmann::json result);
  static AgentReply error(int code, std::string message, nlohmann::json data = nullptr);
  static AgentReply raw(std::string body);

  // The reply body for `command`.
  std::string body_for(const AgentMessage& command) const;

  enum class Kind { Result, Error, Raw } kind = Kind::Result;
  nlohmann::json value;  // the result, or the error object
  std::string raw_body;
  // Added to the reply's headers (the command's rpc_id header is copied in any case).
  nivaro_rabbitmq::FieldTable headers;
  // The reply's user_id property: the broker takes it only when it is the simulator's own login.
  std::optional<std::string> user_id;
};

struct AgentSimOptions {
  nivaro_rabbitmq::RabbitConnectionManager login;
  std::string queue;
  // Declare the queue (non-durable, auto-delete) and delete it when stopping; otherwise it must exist.
  bool declare = false;
  // (exchange, routing key) bindings made after the declaration; the exchanges must exist.
  std::vector<std::pair<std::string, std::string>> bindings;
  // Where replies go; unset: the command's reply_to through the default exchange.
  std::optional<std::string> reply_exchange;
  std::string reply_routing_key;
  // The answer to a message no rule matches; unset: such a message is recorded, not answered.
  std::optional<AgentReply> unmatched;
};

class AgentSim {
 public:
  using Match = std::function<bool(const AgentMessage&)>;
  // Returns the reply for a message, or nothing to leave it unanswered.
  using Responder = std::function<std::optional<AgentReply>(const AgentMessage&)>;

  // Connects (a pool of its own), declares and binds as asked, and returns once the consumer
  // is registered, so that anything published afterwards is seen.
  static std::expected<std::unique_ptr<AgentSim>, std::string> start(AgentSimOptions options);
  ~AgentSim();  // stop()
  AgentSim(const AgentSim&) = delete;
  AgentSim& operator=(const AgentSim&) = delete;

  // Rules, tried in the order they were added; the first that matches answers. They may be
  // added while the simulator runs.
  AgentSim& on_method(std::string method, AgentReply reply);
  AgentSim& on(Match match, AgentReply reply);
  AgentSim& respond(Match match, Responder respond);

  // Every message received so far, in arrival order.
  std::vector<AgentMessage> messages() const;
  // Waits until at least `count` messages arrived or `bound` passed, then returns messages().
  std::vector<AgentMessage> wait_for(std::size_t count,
                                     std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
  // Every message published to the queue before the call, once it has arrived: a marker goes to
  // the queue itself and is waited for (a queue keeps order and the simulator takes one message
  // at a time), so a test can count what it got without guessing how long delivery takes. The
  // marker itself is neither answered nor recorded.
  std::expected<std::vector<AgentMessage>, std::string> settle();
  // Publishes `reply` to `command` as the automatic answer would (a late or a second answer).
  std::expected<void, std::string> answer(const AgentMessage& command, const AgentReply& reply);

  // Stops consuming, deletes a queue it declared and ends its thread; safe to call twice.
  void stop();
  const std::string& queue() const;

  struct State;

 private:
  explicit AgentSim(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace nivaro_test
