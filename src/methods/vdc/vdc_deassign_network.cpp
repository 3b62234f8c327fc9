/*
 * Removes the link between one network and one tenant. The parsed pair goes through the ownership
 * check shared in vdc_common, then a count of the tenant's ports on that network, and the delete
 * runs last, so a refusal at either earlier stage changes nothing. Success answers an empty
 * object.
 */
#include "methods/vdc/vdc_deassign_network.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "db/entities/vdc/networks.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/vdc_assignment.hpp"
#include "frame/route_row.hpp"
#include "methods/vdc/vdc_common.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vdc {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_deassign_network";
using error::VdcAssignmentError;
// Filled by position, so the entries must keep the order of NetworkAssignmentMethod's members; the
// shared check answers with these.
constexpr NetworkAssignmentMethod kMethod{&VdcAssignmentError::DeassignDbError,
                                         &VdcAssignmentError::DeassignNetworkNotExist,
                                         &VdcAssignmentError::DeassignUnknownCreator,
                                         &VdcAssignmentError::DeassignNotCreator};
}  // namespace

Result<VdcDeassignNetworkParams, error::DispatcherError> VdcDeassignNetworkParams::parse(
    const jsonrpc::JsonRpcRequest& request) {
  // The three errors are built beforehand; the shared parser picks the one that applies, so its
  // caller passes the error on unchanged.
  auto pair =
      parse_vdc_network_pair(request, VdcAssignmentError::DeassignNoParams(), VdcAssignmentError::DeassignBadVdcId(),
                             VdcAssignmentError::DeassignBadNetworkId());
  if (!pair) return unexpected(std::move(pair.error()));
  return VdcDeassignNetworkParams{pair->vdc_id, pair->network_id};
}

boost::asio::awaitable<frame::MethodResult> vdc_deassign_network(frame::RouteContext& ctx,
                                                                      VdcDeassignNetworkParams params) {
  NLOG_DEBUG(kLogTarget, "VDC deassign network REQ: UID == {}", ctx.caller.uid);
  // Comes before the port count, so a caller it refuses is not told how many ports exist.
  if (auto checked = co_await check_network_assignment(ctx, {params.vdc_id, params.network_id}, kMethod); !checked)
    co_return unexpected(std::move(checked.error()));

  auto ports = co_await ctx.db.with_connection([&](db::Tx& tx) {
    return db::entities::vdc::count_vdc_network_ports(tx, params.vdc_id, params.network_id);
  });
  // A failed count refuses as well; it is not taken for zero ports.
  if (!ports) {
    NLOG_ERROR(kLogTarget, "vdc-deassign-network: failed to count ports: {}", ports.error().text());
    co_return unexpected(VdcAssignmentError::DeassignDbError(ports.error().text()));
  }
  // One port is enough to refuse: with 3 ports the client gets DeassignPortsAssigned(3) and the
  // row stays.
  if (*ports > 0) co_return unexpected(VdcAssignmentError::DeassignPortsAssigned(*ports));
  auto deleted = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        NLOG_ERROR(kLogTarget, "vdc-deassign-network: DB delete error: {}", e.text());
        return VdcAssignmentError::DeassignDbDeleteError(e.text());
      },
      [&](db::Tx& tx) { return db::entities::vdc::delete_vdc_assignment(tx, params.vdc_id, params.network_id); },
      frame::TxMode::Connection);
  if (!deleted) co_return unexpected(std::move(deleted.error()));
  // No row deleted means the assignment was already gone, for instance through a concurrent
  // request, and that is an error rather than a success. The arguments go network first, unlike in
  // the calls above.
  if (*deleted == 0) co_return unexpected(VdcAssignmentError::DeassignError(params.network_id, params.vdc_id));
  co_return nlohmann::json::object();
}

const frame::RouteRow kVdcDeassignNetworkRoute = frame::route<&vdc_deassign_network>("vdc-deassign-network", kLogTarget);

}  // namespace ndd::methods::vdc
