#include "methods/edge/edge_list_rules.hpp"

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "core/types/cluster_options.hpp"
#include "db/entities/edge/ports.hpp"
#include "db/entities/edge/rule_list.hpp"
#include "db/pool.hpp"
#include "error/cluster.hpp"
#include "error/edge.hpp"
#include "frame/caller.hpp"
#include "frame/method_tx.hpp"
#include "frame/route_row.hpp"
#include "methods/edge/edge_access.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::edge {

using error::DispatcherError;
using error::EdgeError;
using frame::TxFailure;
using nlohmann::json;
namespace edb = db::entities::edge;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::edge::edge_list_rules";

// A failed statement is the masked database error.
DispatcherError masked(const db::DbError& e) { return DispatcherError::DatabaseError(e.text()); }

json nat_object(const edb::EdgeNatRuleListRow& r) {
  return {{"rule_action", r.rule_action},         {"rule_dst_host", r.rule_dst_host},
          {"rule_dst_port", r.rule_dst_port},     {"rule_from_host", r.rule_from_host},
          {"rule_ifname", r.rule_ifname},         {"rule_nat_host", r.rule_nat_host},
          {"rule_nat_port", r.rule_nat_port},     {"rule_network_id", r.rule_network_id},
          {"rule_network_name", r.rule_network_name}, {"rule_proto", r.rule_proto}};
}

json filter_object(const edb::EdgeFilterRuleListRow& r) {
  return {{"rule_action", r.rule_action},
          {"rule_direction", r.rule_direction},
          {"rule_dst_host", r.rule_dst_host},
          {"rule_dst_port", r.rule_dst_port},
          {"rule_from_host", r.rule_from_host},
          {"rule_from_port", r.rule_from_port},
          {"rule_ifname", r.rule_ifname},
          {"rule_log", r.rule_log ? json(*r.rule_log ? 1 : 0) : json(nullptr)},
          {"rule_network_id", r.rule_network_id},
          {"rule_network_name", r.rule_network_name},
          {"rule_proto", r.rule_proto}};
}

}  // namespace

std::optional<std::string> EdgeListRulesParams::validate() const { return edge_id_failure(edge_id); }

boost::asio::awaitable<frame::MethodResult> edge_list_rules(frame::RouteContext& ctx, EdgeListRulesParams p) {
  if (!ctx.cluster_options().edge) co_return unexpected(error::ClusterError::EdgeDisabled());
  NLOG_DEBUG(kLogTarget, "edge-list-rules: uid={}, edge_id={}", ctx.caller.uid, p.edge_id);
  const ::ndd::auth::CallerGrants& grants = ctx.grants;
  // Separate statements, as the reads need no common snapshot: the incarnation comes first.
  auto listed = co_await frame::method_tx(
      ctx.db, &masked,
      [&](db::Tx& tx) -> Result<json, TxFailure> {
        auto edge = edb::fetch_edge_owner(tx, p.edge_id);
        if (!edge) return unexpected(std::move(edge.error()));
        if (!*edge) return unexpected(DispatcherError(EdgeError::ListRulesEdgeNotFound(p.edge_id)));
        if (!edge_access_allowed(grants, (*edge)->owner, (*edge)->vdc_id))
          return unexpected(DispatcherError(error::AccessDenied{}));
        auto incarnation = edb::fetch_edge_incarnation(tx, p.edge_id);
        if (!incarnation) return unexpected(std::move(incarnation.error()));
        if (!*incarnation) return unexpected(DispatcherError(EdgeError::ListRulesIncarnationNotFound(p.edge_id)));
        auto nat = edb::list_edge_nat_rules(tx, p.edge_id);
        if (!nat) return unexpected(std::move(nat.error()));
        auto filter = edb::list_edge_filter_rules(tx, p.edge_id);
        if (!filter) return unexpected(std::move(filter.error()));
        // Keyed by the rule number's text; a later row of one number replaces an earlier one.
        json out = {{"fw", json::object()}, {"incarnation", **incarnation}, {"nat", json::object()}};
        for (const auto& r : *nat) out["nat"][std::to_string(r.rule_number)] = nat_object(r);
        for (const auto& r : *filter) out["fw"][std::to_string(r.rule_number)] = filter_object(r);
        return out;
      },
      frame::TxMode::Connection);
  if (!listed) co_return unexpected(std::move(listed.error()));
  co_return std::move(*listed);
}

const frame::RouteRow kEdgeListRulesRoute = frame::route<&edge_list_rules>("edge-list-rules", kLogTarget);

}  // namespace ndd::methods::edge
