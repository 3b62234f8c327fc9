/*
 * Carries one request from a client method to one or several node-side agents.
 * relay_nodeside_request drives the work: it resolves the targets, answers at once when there are
 * none, and otherwise passes them to relay_to_targets. That step builds a node record and a job
 * under the same rpc_id and hands them to the context's relay together with a fan-out that
 * publishes the command node by node. Host names link the steps, because the stored node list is
 * keyed by them; target resolution therefore admits only names that a single row holds.
 */
#include "methods/node/nodeside_request.hpp"

#include <set>
#include <unordered_map>

#include "amqp/message_context.hpp"
#include "db/entities/node/config_set.hpp"
#include "db/pool.hpp"
#include "frame/method_tx.hpp"
#include "frame/agent_call.hpp"
#include "error/node.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/nodeside.hpp"
#include "stores/node.hpp"
#include "zmq/cluster.hpp"

namespace ndd::methods::node {

namespace {

using error::DispatcherError;
namespace node_db = db::entities::node;

}  // namespace

// Joins two sources: the cluster service's status list, read only for a request of every node, and
// the node rows of the database, read in both cases. A node becomes a target only when its row has
// a usable host name.
boost::asio::awaitable<Result<std::vector<NodeTarget>, DispatcherError>> resolve_node_targets(
    frame::RouteContext& ctx, std::optional<std::int32_t> node_id, DispatcherError cluster_unavailable) {
  const std::string_view log_target = ctx.log_target();
  using R = Result<std::vector<NodeTarget>, DispatcherError>;
  const std::string& method = ctx.request.method;
  std::vector<zmq::NodeStatus> listed;
  if (!node_id) {
    auto nodes = co_await zmq::query_node_status(ctx.config(), ctx.request.id.to_string());
    // The query's own error is dropped for the one the caller supplied, so each method answers
    // with its own code.
    if (!nodes) co_return R(unexpected(std::move(cluster_unavailable)));
    listed = std::move(*nodes);
  }
  auto rows = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) {
        NLOG_ERROR(log_target, "{}: node rows not read: {}", method, e.text());
        return DispatcherError::DatabaseError(e.text());
      },
      [](db::Tx& tx) { return node_db::fetch_node_map(tx); }, frame::TxMode::Connection);
  if (!rows) co_return R(unexpected(std::move(rows.error())));
  // A host name that several rows carry tells no reply's node (the reply area refuses it): a node
  // that has one is never asked, or its request would wait for an answer it cannot take.
  std::unordered_map<std::string, std::size_t> holders;
  // Counts the rows per host name before any is accepted, as a clash may only show at a later row.
  // With rows 1 "a", 2 "a" and 3 "b", the count for "a" is 2, so nodes 1 and 2 land in shared and
  // only node 3 in known. Null and empty names are skipped and do not clash with each other.
  for (const auto& row : *rows)
    if (row.hostname && !row.hostname->empty()) ++holders[*row.hostname];
  std::unordered_map<std::int32_t, std::string> known;
  std::set<std::int32_t> shared;
  for (auto& row : *rows) {
    if (!row.hostname || row.hostname->empty()) continue;
    if (holders[*row.hostname] > 1)
      shared.insert(row.id);
    else
      known.emplace(row.id, std::move(*row.hostname));
  }

  std::vector<NodeTarget> targets;
  if (node_id) {
    const auto it = known.find(*node_id);
    if (it == known.end()) {
      // A shared host name gives the client the same NodeUnknown as a missing row; only the log
      // line tells the two apart.
      if (shared.contains(*node_id))
        NLOG_WARN(log_target, "{}: node {} shares its host name with another node, not asked", method, *node_id);
      co_return R(unexpected(error::NodeError::NodeUnknown(*node_id)));
    }
    targets.push_back({*node_id, it->second});
    co_return targets;
  }
  std::set<std::int32_t> ids;
  for (const auto& entry : listed) {
    if (!entry.enabled || entry.state != "ONLINE") continue;
    const auto it = known.find(entry.id);
    if (it == known.end()) {
      if (shared.contains(entry.id))
        NLOG_WARN(log_target, "{}: node {} ({}) shares its host name with another node, not asked", method, entry.id,
                  entry.nodename);
      else
        NLOG_WARN(log_target, "{}: node {} ({}) is online but not a known node, not asked", method, entry.id,
                  entry.nodename);
      continue;
    }
    // insert reports false for an id already taken, so a node listed twice is asked once and
    // counted once.
    if (!ids.insert(entry.id).second) continue;
    targets.push_back({entry.id, it->second});
  }
  co_return targets;
}

namespace {

// One node-side command to several nodes: `body` to the agent of each node in turn, through
// "ctrl_host" with its own routing key (publish_to_nodeside), so that every node counted was sent
// to; the first node that takes nothing stops the rest.
class NodesideFanOut final : public frame::FanOut {
 public:
  explicit NodesideFanOut(nlohmann::json body) : body_(std::move(body)) {}
  void add(std::int32_t node) { nodes_.push_back(node); }

  std::uint32_t targets() const noexcept override { return static_cast<std::uint32_t>(nodes_.size()); }
  boost::asio::awaitable<Result<std::uint32_t, DispatcherError>> send(const frame::PortSource& source,
                                                                     const std::string& rpc_id) override {
    std::uint32_t sent = 0;
    // Sends one after another and returns at the first failure. If the second of three nodes
    // fails, the first already has its command, the third gets none, and the caller receives the
    // error instead of a count.
    for (const auto node_id : nodes_) {
      auto out = co_await publish::publish_to_nodeside(source.services(), node_id, rpc_id, body_, source.deadline());
      if (!out) {
        NLOG_WARN(kRelayLogTarget, "nodeside rpc_id={}: node {} not reached after {} of {}: {}", rpc_id, node_id, sent,
                  nodes_.size(), out.error().to_string());
        co_return unexpected(std::move(out.error()));
      }
      ++sent;
    }
    co_return sent;
  }

 private:
  // The relay's own log target, where this line has always been.
  static constexpr std::string_view kRelayLogTarget = "nivaro_dedezu_dispatcher::dispatcher::agent_call";
  std::vector<std::int32_t> nodes_;
  nlohmann::json body_;
};

}  // namespace

boost::asio::awaitable<Result<std::uint32_t, DispatcherError>> relay_to_targets(frame::RouteContext& ctx,
                                                                              NodesideRequest request,
                                                                              const std::vector<NodeTarget>& targets) {
  const std::string rpc_id = ctx.request.id.to_string();
  // Keyed by host name, so the names must differ: two targets with one name would leave a single
  // entry here while nodes below still counted both.
  nlohmann::json awaited = nlohmann::json::object();
  std::vector<std::string> hostnames;
  // Takes only the body out of request; its other fields are still needed for the two records
  // below.
  NodesideFanOut fan_out(std::move(request.body));
  for (const auto& target : targets) {
    awaited[target.hostname] = target.id;
    hostnames.push_back(target.hostname);
    fan_out.add(target.id);
  }
  // The method is copied here and moved into the job afterwards, so this record has to be built
  // first.
  stores::NodeRecord node{.rpc_id = rpc_id,
                          .method = request.method,
                          .params = std::move(request.params),
                          .response = std::move(request.response),
                          .nodes = static_cast<std::int32_t>(targets.size()),
                          .node_list = std::move(awaited),
                          .single_node = request.single_node};
  // required stays 1 however many nodes are asked; the number of targets is kept in the node
  // record's nodes.
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = std::move(request.method),
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .required = 1,
                        .node_list = std::move(hostnames)};
  co_return co_await ctx.relay(frame::Pending{std::move(job), std::move(node)}, std::move(fan_out));
}

boost::asio::awaitable<frame::MethodResult> relay_nodeside_request(
    frame::RouteContext& ctx, NodesideRequest request, std::optional<std::int32_t> node_id,
    DispatcherError cluster_unavailable, std::string_view subject, nlohmann::json no_target) {
  const std::string_view log_target = ctx.log_target();
  const std::string rpc_id = ctx.request.id.to_string();
  // Copied because request is moved into relay_to_targets before the last log line needs the name.
  const std::string method = request.method;
  auto targets = co_await resolve_node_targets(ctx, node_id, std::move(cluster_unavailable));
  if (!targets) co_return unexpected(std::move(targets.error()));
  if (!node_id) NLOG_DEBUG(log_target, "Requesting clusterwide {}: awaiting for {} replies", subject, targets->size());
  // Must come before the relay, which needs at least one target. This happens only for a request
  // of every node: a single unknown node has already ended in an error.
  if (targets->empty()) {
    NLOG_INFO(log_target, "{}: rpc_id={} no node to ask, answered at once", method, rpc_id);
    co_return std::move(no_target);
  }
  auto sent = co_await relay_to_targets(ctx, std::move(request), *targets);
  if (!sent) co_return unexpected(std::move(sent.error()));
  NLOG_INFO(log_target, "{}: rpc_id={} → relayed", method, rpc_id);
  co_return frame::Relayed{};
}

}  // namespace ndd::methods::node
