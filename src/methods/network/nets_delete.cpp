/*
 * Deletes a network from the database and has the agents of the usable cluster nodes remove it.
 * Access is checked and the cluster's nodes are fetched before anything is deleted. The
 * transaction returns the deleted rows as JSON, which the undo keeps to put the network back
 * should the command not go out. With no usable node the client is answered directly; otherwise
 * the request is relayed and waits for one reply per node.
 */
#include "methods/network/nets_delete.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "amqp/reply_queues.hpp"
#include "auth/grants.hpp"
#include "config/config.hpp"
#include "core/types/cluster_options.hpp"
#include "db/entities/network/instance.hpp"
#include "db/entities/network/lifecycle.hpp"
#include "db/tx.hpp"
#include "domain/network/replies.hpp"
#include "error/network.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/network.hpp"
#include "stores/net.hpp"
#include "zmq/cluster.hpp"

namespace ndd::methods::network {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::network::nets_delete";
constexpr std::string_view kMethod = "nets-delete";
constexpr std::int32_t kCreatorScopeAttribute = 2;

using error::DispatcherError;
using error::NetworkError;
using nlohmann::json;
namespace net_db = db::entities::network;

// A foreign key violation, recognised by the message text, means that other rows still refer to
// the network, so the client is told that it is in use. Other failures carry the database's text.
DispatcherError map_network_delete_error(const db::DbError& e) {
  if (e.text().find("violates foreign key constraint") != std::string::npos) return NetworkError::DeleteNetworkInUse();
  return NetworkError::DeleteFailed(e.text());
}

// Lets a caller in by a global grant, by a vDC the network is assigned to, or by a scope that
// matches its owner. It only reads, so a refusal leaves nothing to undo.
boost::asio::awaitable<Result<void, DispatcherError>> check_access(frame::RouteContext& ctx, std::int32_t id) {
  using R = Result<void, DispatcherError>;
  if (ctx.grants.is_global) co_return R{};
  std::vector<std::int32_t> vdc_ids;
  std::optional<std::int32_t> creator;
  bool creator_seen = false;
  // The vDC scopes are all collected, while for the creator just the first scope is noted. An
  // empty attr_id equals neither constant, so such a scope is passed over here.
  for (const auto& s : ctx.grants.scopes) {
    if (s.attr_id == ::ndd::auth::kVdcScopeAttribute && s.value) vdc_ids.push_back(*s.value);
    if (s.attr_id == kCreatorScopeAttribute && !creator_seen) {
      creator_seen = true;
      creator = s.value;
    }
  }
  auto assigned = co_await frame::method_tx(
      ctx.db,
      [](const db::DbError& e) -> DispatcherError {
        NLOG_ERROR(kLogTarget, "nets-delete: scope check failed: {}", e.text());
        // The database's text goes to the log, and the client gets the general query error.
        return NetworkError::DeleteDbQuery();
      },
      [&](db::Tx& tx) { return net_db::find_vdc_assignment_for_vdcs(tx, id, vdc_ids, std::nullopt); },
      frame::TxMode::Connection);
  if (!assigned) co_return R(unexpected(std::move(assigned.error())));
  bool allowed = *assigned;
  // Runs even if the vDC check has already passed. The loop below can turn allowed on but not off,
  // so an owner mismatch does not take that access away.
  if (creator) {
    auto network = co_await frame::method_tx(
        ctx.db, [](const db::DbError&) -> DispatcherError { return NetworkError::DeleteDbQuery(); },
        [&](db::Tx& tx) { return net_db::get_network_instance(tx, id); }, frame::TxMode::Connection);
    if (!network) co_return R(unexpected(std::move(network.error())));
    // The first test asks for a row, the second for an owner in it; past both, the third
    // dereference is the owner's id.
    if (*network && **network) {
      const std::int32_t owner = ***network;
      for (const auto& s : ctx.grants.scopes)
        if (s.global || !s.attr_id || (*s.attr_id == kCreatorScopeAttribute && s.value == owner)) allowed = true;
    }
  }
  // Also the answer when the network has no row and no assignment was found, since nothing has set
  // allowed by then.
  if (!allowed) co_return R(unexpected(DispatcherError(error::AccessDenied{})));
  co_return R{};
}

// Puts a network back whose deletion the agents were never told of.
frame::UndoToken restore_on_failure(frame::RouteContext& ctx, std::int32_t id, json deleted) {
  // The deleted rows move into the closure, which becomes their holder. The lambda is not mutable,
  // so an attempt cannot change them and a further one starts from the same data. The captures
  // live in the closure and not in the coroutine frame, so the closure must outlive the awaitable
  // it returns.
  auto attempt = [id, deleted = std::move(deleted)](frame::CleanupPort port) -> boost::asio::awaitable<bool> {
    auto db = port.db();
    auto restored = co_await db.tx([&](db::Tx& tx) { return net_db::restore_network(tx, deleted); });
    if (!restored) {
      NLOG_WARN(kLogTarget, "nets-delete: restoring network_id={} failed: {}", id, restored.error().text());
      co_return false;
    }
    NLOG_INFO(kLogTarget, "nets-delete: network_id={} restored, its command did not go out", id);
    co_return true;
  };
  return ctx.on_failure(frame::retried_once(ctx.cleanup(), "deleted network restore", std::move(attempt), [id] {
    NLOG_WARN(kLogTarget, "nets-delete: restoring network_id={} failed: {}", id, "no task group takes it");
  }));
}

}  // namespace

// An empty result means valid; 0 is accepted, and a negative id gives the failure text.
std::optional<std::string> NetsDeleteParams::validate() const {
  if (id < 0) return params::range_failure("id", 0, id);
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> nets_delete(frame::RouteContext& ctx, NetsDeleteParams p) {
  NLOG_DEBUG(kLogTarget, "NET delete REQ: UID == {}", ctx.caller.uid);
  // Comes first, so a caller without access causes neither a cluster query nor a deletion.
  if (auto allowed = co_await check_access(ctx, p.id); !allowed) co_return unexpected(std::move(allowed.error()));
  // The settings are read afresh: a changed environment reaches the network methods at once.
  auto config = config::Config::load();
  if (!config) co_return unexpected(DispatcherError::ConfigError(config.error()));
  const std::string rpc_id = ctx.request.id.to_string();
  // Asked before the deletion, so that a cluster manager that does not answer leaves the network
  // in place.
  auto status = co_await zmq::query_node_status(*config, rpc_id);
  if (!status) {
    NLOG_ERROR(kLogTarget, "nets-delete: failed to get node status: {}", status.error().to_string());
    co_return unexpected(NetworkError::ClusterStatusUnavailable());
  }
  std::vector<std::string> nodes;
  for (const auto& n : *status)
    if (zmq::is_usable(n)) nodes.push_back(n.nodename);
  // The deletion takes a plain number, so a missing edges vDC is passed as 0; nets_create skips
  // its assignment step in that case.
  const std::int32_t edges_vdc = ctx.cluster_options().edges_vdc.value_or(0);

  // The callback tells three outcomes apart: a database error, no such network, and the deleted
  // rows.
  auto deleted = co_await frame::method_tx(
      ctx.db, map_network_delete_error, [&](db::Tx& tx) -> Result<json, frame::TxFailure> {
        auto rows = net_db::delete_network(tx, p.id, edges_vdc);
        // The database error is passed on as it is, leaving its translation to
        // map_network_delete_error, whereas the missing network below already carries its final
        // error.
        if (!rows) return unexpected(frame::TxFailure(std::move(rows.error())));
        // Nothing to delete is no deletion: the agents are not told of a network nobody has.
        if (!*rows) return unexpected(frame::TxFailure(NetworkError::DeleteNetworkNotFound()));
        // These rows are what restore_network needs later, so they have to leave the transaction
        // with the result.
        return std::move(**rows);
      });
  if (!deleted) co_return unexpected(std::move(deleted.error()));

  NLOG_DEBUG(kLogTarget, "Will await for network deletion at {} nodes", nodes.size());
  // Returns before an undo is registered: with nobody to tell, the deletion stands and the saved
  // rows are dropped.
  if (nodes.empty()) {
    NLOG_INFO(kLogTarget, "nets-delete: network_id={} deleted; no node online to tell", p.id);
    co_return json(domain::network::nets_answered(kMethod, p.id));
  }
  const std::string reply_queue = amqp::reply_queue(ctx.config(), amqp::ReplyPool::Net);
  auto message = publish::build_network_command(
      rpc_id, reply_queue,
      json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", "delete"}, {"params", {{"id", p.id}}}});
  // Stands after the commit and before the test of the message, so that a command that could not
  // be built also brings the network back. The rows are moved out here, and deleted must not be
  // read afterwards.
  restore_on_failure(ctx, p.id, std::move(*deleted));
  if (!message) co_return unexpected(std::move(message.error()));
  // The count and the node list in both records come from the same vector, so they agree: three
  // usable nodes mean three required replies.
  const auto required = static_cast<std::int32_t>(nodes.size());
  stores::NetRecord record{.rpc_id = rpc_id,
                           .method = std::string(kMethod),
                           .params = json{{"id", p.id}},
                           .jobs_required = required,
                           .node_list = nodes};
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = std::string(kMethod),
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .required = required,
                        .node_list = nodes};
  // The message is moved out here, which is why its error was tested before. If the relay fails,
  // the error return leaves the restore to the undo registered above.
  auto relayed = co_await ctx.relay(frame::Pending{std::move(job), std::move(record)},
                                    frame::AgentCommand{.pool = frame::AgentPool::Net, .message = std::move(*message)});
  if (!relayed) co_return unexpected(std::move(relayed.error()));
  NLOG_INFO(kLogTarget, "nets-delete: rpc_id={} network_id={} nodes={} → relayed", rpc_id, p.id, required);
  co_return frame::Relayed{};
}

const frame::RouteRow kNetsDeleteRoute = frame::route<&nets_delete>("nets-delete", kLogTarget);

}  // namespace ndd::methods::network
