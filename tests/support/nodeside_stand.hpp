// The stand of the node-side suites: the reply area stand with simulated node-side agents on
// nodeside_vhost and the node-side area's entries. Library: nivaro_test_nodeside_stand.
//
// Every suite gets nodes of its own: ids drawn from a large range and host names made of the
// suite's name, each node a row of node.node and an agent whose queue is bound to "ctrl_host"
// with the node's "host_<id>" and to the fan-out "ctrl_all". The commands name the suite's own
// reply queue (AMQP_QUEUE_PREFIX is the suite's), so an agent answers only its suite's commands
// (a fan-out of another suite reaches every agent; it is ignored).
//
//   class NsThing : public nivaro_test::NodesideStand {
//    protected:
//     static void SetUpTestSuite() { nodeside_stand_up({.name = "ns_thing", .nodes = 2}); }
//   };
//   TEST_F(NsThing, X) {
//     answer(node(0), "node-config-get", NsAnswer::result({{"code", 1}}));
//     const auto rpc_id = open_request("node-config-get");   // journal row and job
//     auto handled = through_reply_consumer(1, [&]() -> boost::asio::awaitable<void> {
//       co_await send_command(node(0), rpc_id, command("node-config-get"));
//     });
//     ...
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "callbacks/node/events.hpp"
#include "callbacks/node/area.hpp"
#include "core/security/security_event.hpp"
#include "nivaro_rabbitmq/types.hpp"
#include "support/agent_sim.hpp"
#include "support/reply_stand.hpp"

namespace nivaro_test {

// How an agent answers one command: the JSON-RPC result or error (with the command's "id"), a
// body as it stands, or nothing. Every answer carries the correlation id and the agent's
// "hostname" header unless changed here.
struct NsAnswer {
  static NsAnswer result(nlohmann::json result);
  static NsAnswer error(int code, std::string message);
  static NsAnswer raw(std::string body);
  static NsAnswer silence();

  // Another "hostname" header than the agent's own (a node claiming to be another).
  NsAnswer with_hostname(std::string hostname) &&;
  // No "hostname" header at all.
  NsAnswer without_hostname() &&;
  // The header as the AMQP integer kind 'l' (the host name must be a number's text).
  NsAnswer hostname_as_integer() &&;
  // The user_id property: the broker takes only the agents' own login (agent_user()).
  NsAnswer as_user(std::string user) &&;

  std::optional<AgentReply> reply;  // none: silence
  std::optional<std::string> hostname_override;
  bool hostname_header = true;
  bool hostname_integer = false;
  std::optional<std::string> user_id;
};

struct NodesideStandOptions {
  // The prefix of the databases, queues and host names.
  std::string name;
  // Simulated nodes, each with its row and its agent.
  std::size_t nodes = 2;
  bool capture_audit = false;
  bool capture_orphans = false;
  // The suite's own set-up after the stand's (rows, settings); a text it returns is the failure.
  std::function<std::string()> then;
};

// The suite's own queues of the node-side consumers: the replies (the prefix + "reply_queue"),
// and queues standing in for "event_queue" and "timer", which every suite would share.
enum class NsQueue { Reply, Event, Timer };

// What a consumer did with one delivery.
struct HandledReply {
  std::string rpc_id;  // the correlation id, "" without one
  std::optional<std::string> hostname;
  std::optional<std::string> user_id;
  ReplyOutcome outcome;
};

// One reply through the reply entry, as the "NS reply" consumer hands it over: the correlation
// id, the "hostname" header (none: absent; `hostname_integer`: as an AMQP 64-bit integer) and the
// user_id as the broker validated it.
struct NsReplyMessage {
  std::optional<std::string> rpc_id;
  std::optional<std::string> hostname;
  std::string body;
  std::optional<std::string> user_id;
  bool hostname_integer = false;
};

class NodesideStand : public ReplyStand {
 public:
  using ReplyMessage = NsReplyMessage;
  struct Node {
    std::int32_t id = 0;
    std::string hostname;
  };

 protected:
  static void nodeside_stand_up(const NodesideStandOptions& options);
  // Clears the agents' scripts of the previous test.
  void SetUp() override;

  static const std::vector<Node>& nodes();
  static const Node& node(std::size_t index);
  // A node id no suite's stand uses (nothing is bound to its queue).
  static std::int32_t unused_node_id();
  // The queue the suite's commands name for their replies (the prefix + "reply_queue").
  static std::string reply_queue();
  // The broker user the agents publish under.
  static std::string agent_user();

  // From now on in this test, `node`'s agent answers `method` so (first script that matches wins;
  // a command without a script is recorded and left unanswered).
  static void answer(const Node& node, std::string method, NsAnswer how);
  // The same for every node.
  static void answer_all(std::string method, NsAnswer how);
  // The suite's commands the agents received with `rpc_id` so far (once `count` arrived, at most
  // 30 s), as (node, message).
  static std::vector<std::pair<Node, AgentMessage>> commands(const std::string& rpc_id, std::size_t count = 1);
  // What an agent received of the suite's commands, settled.
  static std::vector<AgentMessage> received(const Node& node);

  // A JSON-RPC command as the dispatcher sends it.
  static nlohmann::json command(const std::string& rpc_id, const std::string& method,
                                nlohmann::json params = nlohmann::json::object());
  // Publishes `message` the way the methods do (publish_to_nodeside): to `node`'s queue, or to
  // every node when none is given.
  static boost::asio::awaitable<ReplyOutcome> send_command(std::optional<Node> node, const std::string& rpc_id,
                                                           const nlohmann::json& message);

  // A job of the node-side methods for `rpc_id` (reply_to: the client queue), with its journal row
  // when `journal`.
  static std::string open_ns_request(const std::string& method, bool sync = true, bool journal = true);

  // `routes`: the area's table, or a suite's own.
  static ReplyOutcome deliver_ns_reply(const ReplyMessage& message, Delivery how = {},
                                       std::span<const ndd::callbacks::FlowRow> routes =
                                           ndd::callbacks::node::kArea.flows);
  // The same while a method waits on the rpc_id: what it got, or none when nothing was signalled.
  static std::optional<ndd::stores::CallbackOutcome> deliver_ns_reply_waited(
      const ReplyMessage& message, Delivery how = {},
      std::span<const ndd::callbacks::FlowRow> routes = ndd::callbacks::node::kArea.flows);

  // Runs the dispatcher's "NS reply" consumer loop (acknowledged, with the area's entry) on
  // reply_queue() while `act` runs, until `count` deliveries went through the entry (at most 30 s),
  // then stops it; what the entry did, in order.
  static std::vector<HandledReply> through_reply_consumer(
      std::size_t count, std::function<boost::asio::awaitable<void>()> act,
      std::span<const ndd::callbacks::FlowRow> routes = ndd::callbacks::node::kArea.flows);
  // Messages left in reply_queue() (none once the consumer acknowledged them).
  static std::uint32_t reply_queue_depth();

  // The events' context: the services, and the security events kept for security_events().
  static ndd::callbacks::node::NsEventContext event_context();
  // The security events the node-side handlers emitted in this test, in order.
  static std::vector<ndd::core::security::SecurityEvent> security_events();
  // One event through the "NS event" entry, with the broker-validated user_id.
  static ReplyOutcome deliver_ns_event(const std::string& body, std::optional<std::string> user_id = std::nullopt);
  static ReplyOutcome deliver_ns_event(const nlohmann::json& event, std::optional<std::string> user_id = std::nullopt) {
    return deliver_ns_event(event.dump(), std::move(user_id));
  }
  // One report through the "NS timer" entry: its headers as sent (absent: not set).
  static ReplyOutcome deliver_ns_timer(std::optional<nivaro_rabbitmq::FieldValue> node_id,
                                       std::optional<std::string> timer, const std::string& body,
                                       std::optional<std::string> user_id = std::nullopt);

  // The suite's queue standing for `which`.
  static std::string queue_of(NsQueue which);
  // Publishes to the suite's queue through the default exchange, as an agent would.
  static boost::asio::awaitable<ReplyOutcome> publish_to(NsQueue which, nivaro_rabbitmq::Properties properties,
                                                         std::string body);
  // Runs the dispatcher's consumer loop of `which` ("NS event": one delivery at a time; "NS
  // timer": a task each) with the area's entry on the suite's queue while `act` runs, until
  // `count` deliveries went through the entry (at most 30 s).
  static std::vector<HandledReply> through_consumer(NsQueue which, std::size_t count,
                                                    std::function<boost::asio::awaitable<void>()> act);

 private:
  static std::vector<HandledReply> run_consumer(NsQueue which, std::size_t count,
                                                std::function<boost::asio::awaitable<void>()> act,
                                                std::span<const ndd::callbacks::FlowRow> routes);
};

}  // namespace nivaro_test
