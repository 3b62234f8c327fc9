/*
 * Removes a NAT rule by passing its number, the NAT delete statement and this method's own errors
 * to the shared remove_edge_rule. The handler itself decides just one thing, that the cluster has
 * the edge option. The edge lookup, the caller's right and the delete then share one transaction
 * in the callee.
 */
#include "methods/edge/edge_remove_nat_rule.hpp"

#include "core/types/cluster_options.hpp"
#include "db/entities/edge/rule_edit.hpp"
#include "error/cluster.hpp"
#include "error/edge.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "methods/edge/edge_access.hpp"
#include "methods/edge/edge_rule_store.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::edge {

using error::EdgeError;

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::edge::edge_remove_nat_rule";
}

std::optional<std::string> EdgeRemoveNatRuleParams::validate() const { return edge_id_failure(edge_id); }

boost::asio::awaitable<frame::MethodResult> edge_remove_nat_rule(frame::RouteContext& ctx, EdgeRemoveNatRuleParams p) {
  if (!ctx.cluster_options().edge) co_return unexpected(error::ClusterError::EdgeDisabled());
  NLOG_DEBUG(kLogTarget, "edge-remove-nat-rule: uid={}, edge_id={}", ctx.caller.uid, p.edge_id);
  // No number range is refused before this call. A number under which the edge stores no NAT rule
  // deletes zero rows and comes back as RemoveNatRuleNotFound.
  co_return co_await remove_edge_rule(ctx,
                                      {.edge_id = p.edge_id,
                                       .rule_number = p.rule_number,
                                       .remove = &db::entities::edge::delete_edge_nat_rule,
                                       .not_found = &EdgeError::RemoveNatRuleNotFound},
                                      {.edge_not_found = &EdgeError::RemoveNatRuleEdgeNotFound,
                                       .db = &EdgeError::RemoveNatRuleDbError});
}

const frame::RouteRow kEdgeRemoveNatRuleRoute =
    frame::route<&edge_remove_nat_rule>("edge-remove-nat-rule", kLogTarget);

}  // namespace ndd::methods::edge
