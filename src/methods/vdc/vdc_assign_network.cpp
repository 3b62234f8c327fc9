/*
 * Stores one assignment of a network to a tenant and answers with an empty object. The request
 * passes through three steps: the parse turns its params into two ids, the shared check compares
 * them with the caller's grants and the network's creator, and the insert writes the pair. The
 * first step that fails ends the request with its own error, so the insert is reached only after
 * the check has passed.
 */
#include "methods/vdc/vdc_assign_network.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "db/entities/network/instance.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/vdc_assignment.hpp"
#include "frame/route_row.hpp"
#include "methods/vdc/vdc_common.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vdc {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_assign_network";
using error::VdcAssignmentError;
// The entries follow the member order of NetworkAssignmentMethod. The last three have the same
// signature, so swapping them would still compile and would answer with the wrong refusal.
constexpr NetworkAssignmentMethod kMethod{&VdcAssignmentError::AssignDbError,
                                         &VdcAssignmentError::AssignNetworkNotExist,
                                         &VdcAssignmentError::AssignUnknownCreator,
                                         &VdcAssignmentError::AssignNotCreator};
}  // namespace

Result<VdcAssignNetworkParams, error::DispatcherError> VdcAssignNetworkParams::parse(
    const jsonrpc::JsonRpcRequest& request) {
  // All three refusals are built up front and at most one is used. They share one parameter type,
  // so their order here (no params, vdc_id, network_id) is what ties each to its case.
  auto pair = parse_vdc_network_pair(request, VdcAssignmentError::AssignNoParams(),
                                     VdcAssignmentError::AssignBadVdcId(), VdcAssignmentError::AssignBadNetworkId());
  if (!pair) return unexpected(std::move(pair.error()));
  return VdcAssignNetworkParams{pair->vdc_id, pair->network_id};
}

boost::asio::awaitable<frame::MethodResult> vdc_assign_network(frame::RouteContext& ctx,
                                                                    VdcAssignNetworkParams params) {
  NLOG_DEBUG(kLogTarget, "VDC assign network REQ: UID == {}", ctx.caller.uid);
  if (auto checked = co_await check_network_assignment(ctx, {params.vdc_id, params.network_id}, kMethod); !checked)
    co_return unexpected(std::move(checked.error()));

  auto inserted = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        // The error's text goes both to the log and into the answer, so the caller sees the same
        // wording as the log.
        NLOG_ERROR(kLogTarget, "vdc-assign-network: DB error: {}", e.text());
        return VdcAssignmentError::AssignDbError(e.text());
      },
      [&](db::Tx& tx) { return db::entities::network::insert_vdc_assignment(tx, params.network_id, params.vdc_id); },
      frame::TxMode::Connection);
  if (!inserted) co_return unexpected(std::move(inserted.error()));
  co_return nlohmann::json::object();
}

const frame::RouteRow kVdcAssignNetworkRoute = frame::route<&vdc_assign_network>("vdc-assign-network", kLogTarget);

}  // namespace ndd::methods::vdc
