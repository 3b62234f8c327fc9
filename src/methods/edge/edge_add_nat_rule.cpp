/*
 * Checks the ports of a NAT rule, builds its table row and passes it to add_edge_rule, the same
 * store path the packet-filter rules take, here with the NAT table's exists and insert functions
 * and the NAT errors. The edge id and the three hosts are judged earlier, in validate, which
 * reports them as validation text; the port checks in the method body answer with an EdgeError
 * instead.
 */
#include "methods/edge/edge_add_nat_rule.hpp"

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
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::edge::edge_add_nat_rule";
}

std::optional<std::string> EdgeAddNatRuleParams::validate() const {
  auto failures = rule_head_failures(edge_id, rule_from_host, rule_dst_host);
  // Added to the same collection as the head fields, so a request with a bad edge id and a bad NAT
  // host has both recorded before the text is made.
  if (!is_ip_address(rule_nat_host)) failures.add("rule_nat_host", "ip", rule_nat_host);
  return failures.text();
}

boost::asio::awaitable<frame::MethodResult> edge_add_nat_rule(frame::RouteContext& ctx, EdgeAddNatRuleParams p) {
  // With the edge option off the method ends here, before it logs or looks at a port.
  if (!ctx.cluster_options().edge) co_return unexpected(error::ClusterError::EdgeDisabled());
  NLOG_DEBUG(kLogTarget, "edge-add-nat-rule: uid={}, edge_id={}", ctx.caller.uid, p.edge_id);
  // The first bad port decides the answer: when both are wrong, the caller hears about the
  // destination port only.
  if (!is_port_number(p.rule_dst_port)) co_return unexpected(EdgeError::AddNatRuleBadDstPort());
  if (!is_port_number(p.rule_nat_port)) co_return unexpected(EdgeError::AddNatRuleBadNatPort());

  // The source and destination hosts pass through stored_network, but rule_nat_host is kept
  // exactly as sent, since validate has already required a plain IP address there.
  edb::NetworkEdgeNatRulesRow row{.edge_id = p.edge_id,
                                  .rule_number = p.rule_number,
                                  .rule_action = p.rule_action,
                                  .rule_ifname = p.rule_ifname,
                                  .rule_proto = p.rule_proto,
                                  .rule_from_host = stored_network(p.rule_from_host),
                                  .rule_dst_host = stored_network(p.rule_dst_host),
                                  .rule_dst_port = p.rule_dst_port,
                                  .rule_nat_host = p.rule_nat_host,
                                  .rule_nat_port = p.rule_nat_port};
  // row must outlive the insert callback, which refers to it; awaiting the call right here keeps
  // this coroutine's frame, and row in it, alive for that time.
  co_return co_await add_edge_rule(ctx,
                                   {.edge_id = p.edge_id,
                                    .rule_ifname = p.rule_ifname,
                                    .rule_number = p.rule_number,
                                    .exists = &edb::edge_nat_rule_exists,
                                    .insert = [&row](db::Tx& tx) { return edb::insert_edge_nat_rule(tx, row); },
                                    .bad_ifname = &EdgeError::AddNatRuleBadRuleIfname,
                                    .in_use = &EdgeError::AddNatRuleNumberInUse},
                                   {.edge_not_found = &EdgeError::AddNatRuleEdgeNotFound,
                                    .db = &EdgeError::AddNatRuleDbError});
}

const frame::RouteRow kEdgeAddNatRuleRoute = frame::route<&edge_add_nat_rule>("edge-add-nat-rule", kLogTarget);

}  // namespace ndd::methods::edge
