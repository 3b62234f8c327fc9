/*
 * Checks the numeric fields of a packet-filter rule, builds its table row and hands it to
 * add_edge_rule, together with the filter table's exists and insert functions and the errors to
 * answer with. validate covers only the edge id and the two hosts; number, log flag and ports are
 * checked in the method body, where each has its own EdgeError. add_edge_rule is reached only when
 * these checks have passed.
 */
#include "methods/edge/edge_add_fw_rule.hpp"

#include "core/types/cluster_options.hpp"
#include "db/entities/edge/rule_edit.hpp"
#include "error/cluster.hpp"
#include "error/edge.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "methods/edge/edge_access.hpp"
#include "methods/edge/edge_rule_input.hpp"
#include "methods/edge/edge_rule_store.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::edge {

using error::EdgeError;
namespace edb = db::entities::edge;

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::edge::edge_add_fw_rule";
}

std::optional<std::string> EdgeAddFwRuleParams::validate() const {
  return rule_head_failures(edge_id, rule_from_host, rule_dst_host).text();
}

boost::asio::awaitable<frame::MethodResult> edge_add_fw_rule(frame::RouteContext& ctx, EdgeAddFwRuleParams p) {
  // The edge option is tested before the values, so a request with a bad rule number also gets
  // EdgeDisabled while the option is off.
  if (!ctx.cluster_options().edge) co_return unexpected(error::ClusterError::EdgeDisabled());
  NLOG_DEBUG(kLogTarget, "edge-add-fw-rule: uid={}, edge_id={}", ctx.caller.uid, p.edge_id);
  // Both bounds are inclusive: 100 and 32767 pass, while 99 and 32768 each get their own error.
  if (p.rule_number < 100) co_return unexpected(EdgeError::AddFwRuleNumberBelow100());
  if (p.rule_number > 32767) co_return unexpected(EdgeError::AddFwRuleNumberAbove32767());
  // Three states reach the row: empty when the caller gave nothing, false for 0 and true for 1. A
  // value such as 2 is refused, not read as true.
  std::optional<bool> rule_log;
  if (p.rule_log) {
    if (*p.rule_log != 0 && *p.rule_log != 1) co_return unexpected(EdgeError::AddFwRuleBadRuleLog());
    rule_log = *p.rule_log == 1;
  }
  if (!is_port_number(p.rule_from_port)) co_return unexpected(EdgeError::AddFwRuleBadFromPort());
  if (!is_port_number(p.rule_dst_port)) co_return unexpected(EdgeError::AddFwRuleBadDstPort());

  // The two hosts are stored in the form stored_network gives them, not as the caller wrote them.
  edb::NetworkEdgeFilterRulesRow row{.edge_id = p.edge_id,
                                     .rule_number = p.rule_number,
                                     .rule_action = p.rule_action,
                                     .rule_direction = p.rule_direction,
                                     .rule_ifname = p.rule_ifname,
                                     .rule_proto = p.rule_proto,
                                     .rule_from_host = stored_network(p.rule_from_host),
                                     .rule_from_port = p.rule_from_port,
                                     .rule_dst_host = stored_network(p.rule_dst_host),
                                     .rule_dst_port = p.rule_dst_port,
                                     .rule_log = rule_log};
  // The insert callback holds row by reference. That works because row lives in this coroutine's
  // frame, which lasts until the awaited call has finished; starting the call without awaiting it
  // would leave the reference dangling.
  co_return co_await add_edge_rule(ctx,
                                   {.edge_id = p.edge_id,
                                    .rule_ifname = p.rule_ifname,
                                    .rule_number = p.rule_number,
                                    .exists = &edb::edge_filter_rule_exists,
                                    .insert = [&row](db::Tx& tx) { return edb::insert_edge_filter_rule(tx, row); },
                                    .bad_ifname = &EdgeError::AddFwRuleBadRuleIfname,
                                    .in_use = &EdgeError::AddFwRuleNumberInUse},
                                   {.edge_not_found = &EdgeError::AddFwRuleEdgeNotFound,
                                    .db = &EdgeError::AddFwRuleDbError});
}

// A const at namespace scope is normally local to its file; the extern declaration in the header
// is what lets the route list link to this row.
const frame::RouteRow kEdgeAddFwRuleRoute = frame::route<&edge_add_fw_rule>("edge-add-fw-rule", kLogTarget);

}  // namespace ndd::methods::edge
