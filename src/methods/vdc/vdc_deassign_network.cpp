#include "methods/vdc/vdc_deassign_network.hpp"

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/entities/network/instance.hpp"
#include "db/entities/vdc/networks.hpp"
#include "db/pool.hpp"
#include "dispatcher/caller.hpp"
#include "error/vdc_assignment.hpp"
#include "methods/vdc/vdc_common.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vdc {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_deassign_network";
using error::VdcAssignmentError;
}  // namespace

Result<VdcDeassignNetworkParams, error::DispatcherError> VdcDeassignNetworkParams::parse(
    const jsonrpc::JsonRpcRequest& request) {
  auto pair =
      parse_vdc_network_pair(request, VdcAssignmentError::DeassignNoParams(), VdcAssignmentError::DeassignBadVdcId(),
                             VdcAssignmentError::DeassignBadNetworkId());
  if (!pair) return unexpected(std::move(pair.error()));
  return VdcDeassignNetworkParams{pair->vdc_id, pair->network_id};
}

boost::asio::awaitable<dispatcher::MethodResult> vdc_deassign_network(dispatcher::RouteContext& ctx,
                                                                      VdcDeassignNetworkParams params) {
  NLOG_DEBUG(kLogTarget, "VDC deassign network REQ: UID == {}", ctx.caller.uid);
  const bool scoped = !ctx.grants.is_global;
  if (scoped && !auth::grants_cover_vdc(ctx.grants, params.vdc_id))
    co_return unexpected(error::DispatcherError(error::AccessDenied{}));
  auto creator = co_await ctx.db.with_connection(
      [&](db::Tx& tx) { return db::entities::network::get_network_instance(tx, params.network_id); });
  if (!creator) {
    NLOG_ERROR(kLogTarget, "vdc-deassign-network: failed to fetch network: {}", creator.error().text());
    co_return unexpected(VdcAssignmentError::DeassignDbError(creator.error().text()));
  }
  if (!*creator) co_return unexpected(VdcAssignmentError::DeassignNetworkNotExist(params.network_id));
  const std::optional<std::int32_t> who = **creator;
  if (!who || *who < 0) co_return unexpected(VdcAssignmentError::DeassignUnknownCreator(params.network_id));
  if (*who == 0) co_return unexpected(VdcAssignmentError::DeassignNetworkNotExist(params.network_id));
  if (scoped && !creator_in_scope(ctx.grants, *who))
    co_return unexpected(VdcAssignmentError::DeassignNotCreator(params.network_id));

  auto ports = co_await ctx.db.with_connection([&](db::Tx& tx) {
    return db::entities::vdc::count_vdc_network_ports(tx, params.vdc_id, params.network_id);
  });
  if (!ports) {
    NLOG_ERROR(kLogTarget, "vdc-deassign-network: failed to count ports: {}", ports.error().text());
    co_return unexpected(VdcAssignmentError::DeassignDbError(ports.error().text()));
  }
  if (*ports > 0) co_return unexpected(VdcAssignmentError::DeassignPortsAssigned(*ports));
  auto deleted = co_await ctx.db.with_connection([&](db::Tx& tx) {
    return db::entities::vdc::delete_vdc_assignment(tx, params.vdc_id, params.network_id);
  });
  if (!deleted) {
    NLOG_ERROR(kLogTarget, "vdc-deassign-network: DB delete error: {}", deleted.error().text());
    co_return unexpected(VdcAssignmentError::DeassignDbDeleteError(deleted.error().text()));
  }
  if (*deleted == 0) co_return unexpected(VdcAssignmentError::DeassignError(params.network_id, params.vdc_id));
  co_return nlohmann::json::object();
}

}  // namespace ndd::methods::vdc
