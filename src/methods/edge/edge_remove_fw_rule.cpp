/*
 * Turns an edge-remove-fw-rule request into one call of the shared remove_edge_rule. The handler
 * refuses a cluster without the edge option first, then a rule number outside 100 to 32767, and
 * hands over the delete statement with the errors to answer. The edge lookup, the check of the
 * caller's right and the delete itself run in there, in one transaction.
 */
#include "methods/edge/edge_remove_fw_rule.hpp"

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
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::edge::edge_remove_fw_rule";
}

// Covers the edge's id alone; the handler checks the rule number, because a bad one has an error
// of its own.
std::optional<std::string> EdgeRemoveFwRuleParams::validate() const { return edge_id_failure(edge_id); }

boost::asio::awaitable<frame::MethodResult> edge_remove_fw_rule(frame::RouteContext& ctx, EdgeRemoveFwRuleParams p) {
  if (!ctx.cluster_options().edge) co_return unexpected(error::ClusterError::EdgeDisabled());
  NLOG_DEBUG(kLogTarget, "edge-remove-fw-rule: uid={}, edge_id={}", ctx.caller.uid, p.edge_id);
  // The fixed rules of a deployment lie below 100: they cannot be removed.
  if (p.rule_number < 100) co_return unexpected(EdgeError::RemoveFwRuleNumberBelow100());
  // Both bounds are inclusive: 100 and 32767 pass, while 99 and 32768 are refused before the
  // database is asked.
  if (p.rule_number > 32767) co_return unexpected(EdgeError::RemoveFwRuleNumberAbove32767());
  co_return co_await remove_edge_rule(ctx,
                                      {.edge_id = p.edge_id,
                                       .rule_number = p.rule_number,
                                       .remove = &db::entities::edge::delete_edge_filter_rule,
                                       .not_found = &EdgeError::RemoveFwRuleNotFound},
                                      {.edge_not_found = &EdgeError::RemoveFwRuleEdgeNotFound,
                                       .db = &EdgeError::RemoveFwRuleDbError});
}

const frame::RouteRow kEdgeRemoveFwRuleRoute =
    frame::route<&edge_remove_fw_rule>("edge-remove-fw-rule", kLogTarget);

}  // namespace ndd::methods::edge
