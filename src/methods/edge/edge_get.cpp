/*
 * Fetches all port rows of one edge in a single query and folds them into one object. Each row
 * carries the edge's own data beside its port, so the first row serves for the access check and
 * the edge's members, and every row then adds a port.
 */
#include "methods/edge/edge_get.hpp"

#include "core/types/cluster_options.hpp"
#include "db/entities/edge/ports.hpp"
#include "db/pool.hpp"
#include "error/cluster.hpp"
#include "frame/caller.hpp"
#include "frame/method_tx.hpp"
#include "frame/route_row.hpp"
#include "methods/edge/edge_access.hpp"
#include "methods/edge/edge_details.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::edge {

using error::DispatcherError;
using nlohmann::json;

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::edge::edge_get";
}

std::optional<std::string> EdgeGetParams::validate() const { return edge_id_failure(edge_id); }

boost::asio::awaitable<frame::MethodResult> edge_get(frame::RouteContext& ctx, EdgeGetParams p) {
  if (!ctx.cluster_options().edge) co_return unexpected(error::ClusterError::EdgeDisabled());
  NLOG_DEBUG(kLogTarget, "edge-get: uid={}, edge_id={}", ctx.caller.uid, p.edge_id);
  // Only the presence of the member counts, so even false selects the keys by port.
  const PortKeys keys = p.port_based ? PortKeys::ByPort : PortKeys::ByNetwork;
  if (keys == PortKeys::ByPort) NLOG_DEBUG(kLogTarget, "Using port-based response");
  auto rows = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return DispatcherError::DatabaseError(e.text()); },
      [&](db::Tx& tx) { return db::entities::edge::fetch_edge_ports(tx, p.edge_id); }, frame::TxMode::Connection);
  if (!rows) co_return unexpected(std::move(rows.error()));
  // An edge nobody can see the ports of is nobody's to refuse.
  if (rows->empty()) co_return json::object();
  // Taking the first row is valid only after the check for an empty result above.
  const auto& first = rows->front();
  if (!edge_access_allowed(ctx.grants, first.owner, first.vdc_id))
    co_return unexpected(DispatcherError(error::AccessDenied{}));
  json out = edge_details(first);
  json ports = json::object();
  // Keyed by network, a later row replaces an earlier one on the same network; keys by port keep
  // both.
  for (const auto& row : *rows) put_edge_port(ports, keys, edge_port_details(row));
  out["ports"] = std::move(ports);
  co_return out;
}

const frame::RouteRow kEdgeGetRoute = frame::route<&edge_get>("edge-get", kLogTarget);

}  // namespace ndd::methods::edge
