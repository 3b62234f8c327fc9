#include "methods/unified_storage/iscsi_portal_group_get.hpp"

#include "db/entities/target/portal_group.hpp"
#include "db/entities/target/volume.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"
#include "frame/caller.hpp"
#include "error/target.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/unified_storage/portal_common.hpp"
#include "domain/unified_storage/san_exchange.hpp"
#include "domain/unified_storage/san_inputs.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::unified_storage {

using error::DispatcherError;
using error::TargetError;
using nlohmann::json;

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::unified_storage::iscsi_portal_group_get";
}  // namespace

std::optional<std::string> IscsiPortalGroupGetParams::validate() const {
  if (id >= 1) return std::nullopt;
  return domain::unified_storage::render_rules({{"id", "range", {{"min", 1}, {"value", id}}}});
}

boost::asio::awaitable<frame::MethodResult> iscsi_portal_group_get(frame::RouteContext& ctx,
                                                                        IscsiPortalGroupGetParams params) {
  using R = frame::MethodResult;
  namespace target = db::entities::target;
  if (auto on = domain::unified_storage::require_unified_storage(ctx); !on) co_return R(unexpected(std::move(on.error())));
  NLOG_DEBUG(kLogTarget, "iscsi-portal-group-get: uid={} id={}", ctx.caller.uid, params.id);

  struct Found {
    PortalGroupView view;
    std::optional<std::string> target_iqn;
  };
  auto found = co_await frame::method_tx(
      ctx.db, domain::unified_storage::kArea, "iscsi-portal-group-get",
      [&](db::Tx& tx) -> Result<Found, frame::TxFailure> {
        auto group = find_visible_portal_group(tx, ctx.grants, params.id);
        if (!group) return unexpected(std::move(group.error()));
        auto portals = target::list_portal_assignments(tx, params.id);
        if (!portals) return unexpected(frame::TxFailure(std::move(portals.error())));
        auto pools = target::list_pool_vdc_owners(tx);
        if (!pools) return unexpected(frame::TxFailure(std::move(pools.error())));
        auto map = target::find_target_group_map_by_portal_group(tx, params.id);
        if (!map) return unexpected(frame::TxFailure(std::move(map.error())));
        std::vector<stores::contexts::PortalRef> refs;
        for (const auto& p : *portals) refs.push_back({p.address, p.port});
        Found out{portal_group_view(*group, std::move(refs), pools_by_guid(std::move(*pools))), std::nullopt};
        if (*map) out.target_iqn = (*map)->qn;
        return out;
      },
      {.mode = frame::TxMode::Connection});
  if (!found) co_return R(unexpected(std::move(found.error())));
  NLOG_INFO(kLogTarget, "iscsi-portal-group-get: rpc_id={} id={} portals={}", ctx.request.id.to_string(), params.id,
            found->view.portals.size());
  json out = portal_group_view_json(found->view);
  out["target_iqn"] = found->target_iqn ? json(*found->target_iqn) : json(nullptr);
  co_return R(std::move(out));
}

const frame::RouteRow kIscsiPortalGroupGetRoute = frame::route<&iscsi_portal_group_get>("iscsi-portal-group-get", kLogTarget);

}  // namespace ndd::methods::unified_storage
