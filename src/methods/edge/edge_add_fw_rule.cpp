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

using error::DispatcherError;
using error::EdgeError;
namespace edb = db::entities::edge;

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::edge::edge_add_fw_rule";
}

std::optional<std::string> EdgeAddFwRuleParams::validate() const {
  RuleInputFailures failures;
  failures.add_text(edge_id_failure(edge_id));
  if (!network_text(rule_from_host)) failures.add("rule_from_host", "cidr", rule_from_host);
  if (!network_text(rule_dst_host)) failures.add("rule_dst_host", "cidr", rule_dst_host);
  return failures.text();
}

boost::asio::awaitable<frame::MethodResult> edge_add_fw_rule(frame::RouteContext& ctx, EdgeAddFwRuleParams p) {
  if (!ctx.cluster_options().edge) co_return unexpected(error::ClusterError::EdgeDisabled());
  NLOG_DEBUG(kLogTarget, "edge-add-fw-rule: uid={}, edge_id={}", ctx.caller.uid, p.edge_id);
  if (p.rule_number < 100) co_return unexpected(EdgeError::AddFwRuleNumberBelow100());
  if (p.rule_number > 32767) co_return unexpected(EdgeError::AddFwRuleNumberAbove32767());
  std::optional<bool> rule_log;
  if (p.rule_log) {
    if (*p.rule_log != 0 && *p.rule_log != 1) co_return unexpected(EdgeError::AddFwRuleBadRuleLog());
    rule_log = *p.rule_log == 1;
  }
  if (!is_port_number(p.rule_from_port)) co_return unexpected(EdgeError::AddFwRuleBadFromPort());
  if (!is_port_number(p.rule_dst_port)) co_return unexpected(EdgeError::AddFwRuleBadDstPort());

  // Both passed validation, so both read; a netmask is written as its length.
  edb::NetworkEdgeFilterRulesRow row{.edge_id = p.edge_id,
                                     .rule_number = p.rule_number,
                                     .rule_action = p.rule_action,
                                     .rule_direction = p.rule_direction,
                                     .rule_ifname = p.rule_ifname,
                                     .rule_proto = p.rule_proto,
                                     .rule_from_host = network_text(p.rule_from_host).value_or(p.rule_from_host),
                                     .rule_from_port = p.rule_from_port,
                                     .rule_dst_host = network_text(p.rule_dst_host).value_or(p.rule_dst_host),
                                     .rule_dst_port = p.rule_dst_port,
                                     .rule_log = rule_log};
  co_return co_await add_edge_rule(
      ctx,
      {.edge_id = p.edge_id,
       .rule_ifname = p.rule_ifname,
       .rule_number = p.rule_number,
       .exists = [](db::Tx& tx, const std::string& edge_id,
                    std::int32_t number) { return edb::edge_filter_rule_exists(tx, edge_id, number); },
       .insert = [&row](db::Tx& tx) { return edb::insert_edge_filter_rule(tx, row); },
       .bad_ifname = []() -> DispatcherError { return EdgeError::AddFwRuleBadRuleIfname(); },
       .in_use = [](std::string edge_id, std::int32_t number) -> DispatcherError {
         return EdgeError::AddFwRuleNumberInUse(std::move(edge_id), number);
       }},
      {.edge_not_found = [](std::string edge_id) -> DispatcherError {
         return EdgeError::AddFwRuleEdgeNotFound(std::move(edge_id));
       },
       .db = [](std::string text) -> DispatcherError { return EdgeError::AddFwRuleDbError(std::move(text)); }});
}

const frame::RouteRow kEdgeAddFwRuleRoute = frame::route<&edge_add_fw_rule>("edge-add-fw-rule", kLogTarget);

}  // namespace ndd::methods::edge
