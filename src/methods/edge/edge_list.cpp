#include "methods/edge/edge_list.hpp"

#include "auth/grants.hpp"
#include "core/types/cluster_options.hpp"
#include "db/entities/edge/edge_list.hpp"
#include "db/pool.hpp"
#include "error/cluster.hpp"
#include "frame/caller.hpp"
#include "frame/method_tx.hpp"
#include "frame/route_row.hpp"
#include "methods/edge/edge_details.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::edge {

using error::DispatcherError;
using nlohmann::json;
namespace edb = db::entities::edge;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::edge::edge_list";
constexpr std::int32_t kSelfScopeAttribute = 2;

// All edges for unrestricted grants; else the granted vDCs' and, with a self scope (its first
// entry that carries a value), the caller's own.
edb::EdgeListFilter edge_list_filter(const ::ndd::auth::CallerGrants& grants) {
  auto vdcs = ::ndd::auth::granted_vdc_ids(grants);
  if (!vdcs) return {.all = true};
  edb::EdgeListFilter filter{.vdc_ids = std::move(*vdcs)};
  for (const auto& scope : grants.scopes) {
    if (scope.attr_id != kSelfScopeAttribute) continue;
    filter.owner = scope.value;
    break;
  }
  return filter;
}

}  // namespace

boost::asio::awaitable<frame::MethodResult> edge_list(frame::RouteContext& ctx, EdgeListParams p) {
  if (!ctx.cluster_options().edge) co_return unexpected(error::ClusterError::EdgeDisabled());
  NLOG_DEBUG(kLogTarget, "edge-list: uid={}", ctx.caller.uid);
  const PortKeys keys = p.port_based ? PortKeys::ByPort : PortKeys::ByNetwork;
  if (keys == PortKeys::ByPort) NLOG_DEBUG(kLogTarget, "Using port-based response");
  const edb::EdgeListFilter filter = edge_list_filter(ctx.grants);
  auto rows = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return DispatcherError::DatabaseError(e.text()); },
      [&](db::Tx& tx) { return edb::fetch_edge_list(tx, filter); }, frame::TxMode::Connection);
  if (!rows) co_return unexpected(std::move(rows.error()));
  json out = json::object();
  for (const auto& row : *rows) {
    json& edge = out[row.edge_id];
    edge["modified"] = row.modified ? json(*row.modified) : json(nullptr);
    edge["oper_status"] = row.oper_status;
    edge["oper_progress"] = row.oper_progress ? json(*row.oper_progress) : json(nullptr);
    edge["oper_ts"] = row.oper_ts ? json(*row.oper_ts) : json(nullptr);
    edge["deploy_ts"] = row.deploy_ts ? json(*row.deploy_ts) : json(nullptr);
    edge["vdc_id"] = row.vdc_id ? json(*row.vdc_id) : json(nullptr);
    edge["base_version"] = row.base_version;
    edge["ctrl_version"] = row.ctrl_version;
    edge["owner"] = row.owner ? json(*row.owner) : json(nullptr);
    // The VM's id is the cluster's business, not a tenant's.
    if (filter.all) edge["vm_id"] = row.vm_id ? json(*row.vm_id) : json(nullptr);
    edge["GI_object"] = flag_number(row.gi_object);
    if (row.port_id && row.network_id) {
      if (!edge.contains("ports")) edge["ports"] = json::object();
      put_edge_port(edge["ports"], keys, edge_list_port_details(row));
    }
  }
  co_return out;
}

const frame::RouteRow kEdgeListRoute = frame::route<&edge_list>("edge-list", kLogTarget);

}  // namespace ndd::methods::edge
