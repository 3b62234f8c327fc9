// What every node-side reply handler shares: the reply as the intake hands it over, the check of
// its sender, the client reply publisher and the one answer step (journal outcome, client reply,
// pending records removed).
//
// A handler is one function, `NsHandler`, and one row of the intake's table (node/area.cpp).
// It reads the pending records it needs itself, checks the answering node with check_ns_sender
// before it counts the reply, and answers the client with answer_ns_client once the request is
// complete. It returns an error only for an infrastructure fault (a store or the database away, a
// client reply not published); everything else it logs and returns success.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/shared/context.hpp"
#include "callbacks/shared/node_identity.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "stores/job.hpp"
#include "stores/node.hpp"

namespace ndd::callbacks::node::handlers {

inline constexpr std::string_view kHandlersLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::nodeside::handlers";
// The tag of the intake's lines and of the answer step's ("NS_REPLY: failed to complete api_request: ...").
inline constexpr std::string_view kReplyTag = "NS_REPLY";

class NsTargets;

// One node-side agent's reply, handed to the handler of its job's method. Everything is borrowed
// for the duration of the call; the intake builds it.
struct NsReply {
  NsReply(const std::string& rpc_id, const std::string& hostname, const nlohmann::json& body,
          const stores::JobRecord& job, const ReplyAreaContext& ctx, const std::optional<std::string>& user_id,
          const KnownNode& node)
      : rpc_id(rpc_id), hostname(hostname), body(body), job(job), ctx(ctx), user_id(user_id), node(node) {}
  NsReply(const NsReply&) = delete;
  NsReply& operator=(const NsReply&) = delete;

  const std::string& rpc_id;
  // The "hostname" header: a long string as it is, a 16-, 32- or 64-bit integer in decimal.
  const std::string& hostname;
  const nlohmann::json& body;
  const stores::JobRecord& job;
  // Services and request stores (the node-side records are `ctx.stores.nodes()`).
  const ReplyAreaContext& ctx;
  // The publisher's user as the broker validated it, when the message names one.
  const std::optional<std::string>& user_id;
  // The node the intake identified from the host name (a known node that agrees with the user).
  const KnownNode& node;

  // Whether check_ns_sender refused the reply: a waiting method then does not get it.
  bool refused() const noexcept { return refused_; }

 private:
  friend std::optional<KnownNode> check_ns_sender(const NsReply& reply, const NsTargets& targets);
  mutable bool refused_ = false;
};

using NsHandler = boost::asio::awaitable<Result<void, error::DispatcherError>> (*)(const NsReply& reply);

// The nodes a command went to, as its method recorded them.
class NsTargets {
 public:
  // Sent to every node ("ctrl_all"): any known node may answer.
  static NsTargets every_node();
  // Sent to these nodes' queues, by id.
  static NsTargets node(std::int32_t node_id);
  static NsTargets nodes(std::vector<std::int32_t> node_ids);
  // Awaited from these host names (a cluster-wide inventory's node_list).
  static NsTargets hosts(std::vector<std::string> hostnames);
  // What a node-side record says: its single_node, else the member names of a non-empty
  // node_list object, else every node.
  static NsTargets of(const stores::NodeRecord& record);

  bool covers(const KnownNode& node) const;
  // For the refusal line: "every node", "nodes [3, 4]", "hosts [a, b]".
  std::string describe() const;

 private:
  enum class Kind { Every, Ids, Hosts } kind_ = Kind::Every;
  std::vector<std::int32_t> ids_;
  std::vector<std::string> hosts_;
};

// The answering node when the command went to it; otherwise none, after WARN
// "NS_REPLY: reply refused rpc_id={} method={} hostname={} user_id={}: {}" (the reason), and the
// reply is marked refused: the handler drops it and returns success, and the intake hands it to
// no waiting method. (The intake has already refused hosts that are no known node, or that
// disagree with the broker-validated user.)
std::optional<KnownNode> check_ns_sender(const NsReply& reply, const NsTargets& targets);

// The refusal line, for a reply refused before any handler saw it.
void log_refused_reply(const std::string& rpc_id, std::string_view method, std::string_view hostname,
                       const std::optional<std::string>& user_id, std::string_view reason);

// Whether "/result/code" reads as the integer 1: a JSON integer, or a text of one optional sign
// and decimal digits, within the signed 64-bit range. Anything else is a failure.
bool ns_reply_succeeded(const nlohmann::json& body);

// Publishes `body` unchanged to `reply_to` on the management reply channel, with
// `correlation_id`, content type "application/json" and delivery mode 2; DEBUG
// "NS sync reply published to {}". Errors: the reply channel's; SerializationError when the body
// cannot be written; AmqpError "Failed to publish NS reply to {}: {}". Nothing is logged on failure.
boost::asio::awaitable<Result<void, error::DispatcherError>> publish_ns_reply(const ReplyAreaContext& ctx,
                                                                             std::string reply_to,
                                                                             std::string correlation_id,
                                                                             const nlohmann::json& body);

// Answers the client of `reply`'s request: `answer` becomes the journal row's outcome with the
// process result `code` (a journal failure is logged and passed over), goes to the job's
// reply_to through publish_ns_reply when the job is sync, then the job and the node-side record
// of the rpc_id go, a failure to remove them logged and passed over. Errors: "PostgreSQL pool not
// initialized" (nothing done), and a publish failure, returned for the consumer to log. The
// records are removed after a failed publish too: the work is done and must not be answered twice.
boost::asio::awaitable<Result<void, error::DispatcherError>> answer_ns_client(const NsReply& reply,
                                                                             const nlohmann::json& answer,
                                                                             std::int32_t code);

}  // namespace ndd::callbacks::node::handlers
