#include "methods/vdc/vdc_assign_network.hpp"

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/entities/network/instance.hpp"
#include "db/pool.hpp"
#include "dispatcher/caller.hpp"
#include "error/vdc_assignment.hpp"
#include "methods/vdc/vdc_common.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vdc {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_assign_network";
using error::VdcAssignmentError;
}  // namespace

Result<VdcAssignNetworkParams, error::DispatcherError> VdcAssignNetworkParams::parse(
    const jsonrpc::JsonRpcRequest& request) {
  auto pair = parse_vdc_network_pair(request, VdcAssignmentError::AssignNoParams(),
                                     VdcAssignmentError::AssignBadVdcId(), VdcAssignmentError::AssignBadNetworkId());
  if (!pair) return unexpected(std::move(pair.error()));
  return VdcAssignNetworkParams{pair->vdc_id, pair->network_id};
}

boost::asio::awaitable<dispatcher::MethodResult> vdc_assign_network(dispatcher::RouteContext& ctx,
                                                                    VdcAssignNetworkParams params) {
  NLOG_DEBUG(kLogTarget, "VDC assign network REQ: UID == {}", ctx.caller.uid);
  const bool scoped = !ctx.grants.is_global;
  if (scoped && !auth::grants_cover_vdc(ctx.grants, params.vdc_id))
    co_return unexpected(error::DispatcherError(error::AccessDenied{}));
  auto creator = co_await ctx.db.with_connection(
      [&](db::Tx& tx) { return db::entities::network::get_network_instance(tx, params.network_id); });
  if (!creator) {
    NLOG_ERROR(kLogTarget, "vdc-assign-network: failed to fetch network: {}", creator.error().text());
    co_return unexpected(VdcAssignmentError::AssignDbError(creator.error().text()));
  }
  if (!*creator) co_return unexpected(VdcAssignmentError::AssignNetworkNotExist(params.network_id));
  const std::optional<std::int32_t> who = **creator;
  if (!who || *who < 0) co_return unexpected(VdcAssignmentError::AssignUnknownCreator(params.network_id));
  if (*who == 0) co_return unexpected(VdcAssignmentError::AssignNetworkNotExist(params.network_id));
  if (scoped && !creator_in_scope(ctx.grants, *who))
    co_return unexpected(VdcAssignmentError::AssignNotCreator(params.network_id));

  auto inserted = co_await ctx.db.with_connection([&](db::Tx& tx) {
    return db::entities::network::insert_vdc_assignment(tx, params.network_id, params.vdc_id);
  });
  if (!inserted) {
    NLOG_ERROR(kLogTarget, "vdc-assign-network: DB error: {}", inserted.error().text());
    co_return unexpected(VdcAssignmentError::AssignDbError(inserted.error().text()));
  }
  co_return nlohmann::json::object();
}

}  // namespace ndd::methods::vdc
