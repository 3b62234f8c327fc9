/*
 * Reads an edge's rules in one database snapshot and relays them to that edge's router as a single
 * command. Inside the transaction the edge must exist, the caller must have access and the state
 * must allow a deployment before the rules are built. The first refusal leaves the transaction as
 * an error, so nothing is sent. A successful relay is returned as it came, without waiting here
 * for the router's answer.
 */
#include "methods/edge/edge_deploy_rules.hpp"

#include <nlohmann/json.hpp>

#include "core/types/cluster_options.hpp"
#include "db/entities/edge/ports.hpp"
#include "db/entities/edge/rules.hpp"
#include "db/pool.hpp"
#include "error/cluster.hpp"
#include "error/edge.hpp"
#include "frame/caller.hpp"
#include "frame/method_tx.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/edge/edge_access.hpp"
#include "methods/edge/edge_router_command.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/message.hpp"

namespace ndd::methods::edge {

using error::DispatcherError;
using error::EdgeError;
using frame::TxFailure;
using nlohmann::json;
namespace edb = db::entities::edge;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::edge::edge_deploy_rules";

// The state check is shared and takes its errors from this table, so each refusal names this
// method's own case.
constexpr EdgeStateErrors kDeployStateErrors{
    .get_failed = []() -> DispatcherError { return EdgeError::DeployRulesEdgeGetFailed(); },
    .not_running = []() -> DispatcherError { return EdgeError::DeployRulesNotRunning(); },
    .in_progress = []() -> DispatcherError { return EdgeError::DeployRulesInProgress(); },
    .bootstrap_not_completed = []() -> DispatcherError { return EdgeError::DeployRulesBootstrapNotCompleted(); },
};

}  // namespace

std::optional<std::string> EdgeDeployRulesParams::validate() const { return edge_id_failure(edge_id); }

boost::asio::awaitable<frame::MethodResult> edge_deploy_rules(frame::RouteContext& ctx, EdgeDeployRulesParams p) {
  if (!ctx.cluster_options().edge) co_return unexpected(error::ClusterError::EdgeDisabled());
  NLOG_DEBUG(kLogTarget, "edge-deploy-rules: uid={}, edge_id={}", ctx.caller.uid, p.edge_id);
  // One snapshot: the state the checks saw is the one the rules and the incarnation come from.
  db::TxOptions snapshot;
  // At a weaker isolation each query could see newer commits, and the rules might then belong to
  // another state than the one checked.
  snapshot.isolation = db::Isolation::RepeatableRead;
  auto read = co_await ctx.db.tx(
      [&](db::Tx& tx) -> Result<edb::EdgeRulesConfig, TxFailure> {
        // The owner row comes first because the access check needs its owner and vDC. An unknown
        // edge is therefore reported as not found before access is considered.
        auto edge = edb::fetch_edge_owner(tx, p.edge_id);
        if (!edge) return unexpected(std::move(edge.error()));
        if (!*edge) return unexpected(DispatcherError(EdgeError::DeployRulesEdgeNotFound(p.edge_id)));
        if (!edge_access_allowed(ctx.grants, (*edge)->owner, (*edge)->vdc_id))
          return unexpected(DispatcherError(error::AccessDenied{}));
        auto ports = edb::fetch_edge_ports(tx, p.edge_id);
        if (!ports) return unexpected(std::move(ports.error()));
        // Runs only after access is granted, so a caller without rights learns nothing about the
        // edge's state.
        if (auto refused = edge_state_refusal(*ports, kDeployStateErrors)) return unexpected(std::move(*refused));
        auto config = edb::build_edge_rules_config(tx, p.edge_id);
        if (!config) return unexpected(std::move(config.error()));
        // An empty result is an error of its own here, unlike a failed query, which returns just
        // above.
        if (!*config) return unexpected(DispatcherError(EdgeError::DeployRulesEdgeRulesNotFound(p.edge_id)));
        return std::move(**config);
      },
      std::move(snapshot));
  if (!read) {
    // This transaction is run directly, so its failure still has two forms. A refusal from the
    // checks goes out unchanged, and anything else is a database error to be wrapped for the
    // client.
    if (auto* refused = std::get_if<DispatcherError>(&read.error().what)) co_return unexpected(std::move(*refused));
    co_return unexpected(EdgeError::DeployRulesDbError(std::get<db::DbError>(read.error().what).text()));
  }

  const std::string rpc_id = ctx.request.id.to_string();
  // The filter and NAT rules are moved out of the read result, so it must not be used for them
  // after this point.
  json command = publish::agent_request_body(
      rpc_id, "edge-deploy-rules",
      {{"data", {{"fw", std::move(read->fw)}, {"incarnation", read->incarnation}, {"nat", std::move(read->nat)}}}});
  // The last argument turns the relay's failure text into this method's own error.
  auto relayed = co_await relay_edge_router_command(ctx, p.edge_id, std::move(command),
                                                    [](std::string text) -> DispatcherError {
                                                      return EdgeError::DeployRulesRelayFailed(std::move(text));
                                                    });
  if (!relayed) co_return relayed;
  NLOG_INFO(kLogTarget, "edge-deploy-rules: rpc_id={} edge_id={} → relayed", rpc_id, p.edge_id);
  co_return relayed;
}

const frame::RouteRow kEdgeDeployRulesRoute = frame::route<&edge_deploy_rules>("edge-deploy-rules", kLogTarget);

}  // namespace ndd::methods::edge
