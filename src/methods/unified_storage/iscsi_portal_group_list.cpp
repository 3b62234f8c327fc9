#include "methods/unified_storage/iscsi_portal_group_list.hpp"

#include <map>

#include "db/entities/target/portal_group.hpp"
#include "db/entities/target/volume.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/unified_storage/portal_common.hpp"
#include "domain/unified_storage/san_exchange.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::unified_storage {

using nlohmann::json;

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::unified_storage::iscsi_portal_group_list";
}  // namespace

boost::asio::awaitable<frame::MethodResult> iscsi_portal_group_list(frame::RouteContext& ctx,
                                                                         IscsiPortalGroupListParams params) {
  using R = frame::MethodResult;
  namespace target = db::entities::target;
  if (auto on = domain::unified_storage::require_unified_storage(ctx); !on) co_return R(unexpected(std::move(on.error())));
  NLOG_DEBUG(kLogTarget, "iscsi-portal-group-list: uid={}", ctx.caller.uid);
  const bool keyed = params.objective.has_value() && !params.objective->is_null();

  auto views = co_await frame::method_tx(
      ctx.db, domain::unified_storage::kArea, "iscsi-portal-group-list",
      [&](db::Tx& tx) -> Result<std::vector<PortalGroupView>, db::DbError> {
        auto scope = pool_scope(tx, ctx.grants);
        if (!scope) return unexpected(std::move(scope.error()));
        auto groups = target::list_portal_groups(tx);
        if (!groups) return unexpected(std::move(groups.error()));
        auto assignments = target::list_all_portal_assignments(tx);
        if (!assignments) return unexpected(std::move(assignments.error()));
        auto pools = target::list_pool_vdc_owners(tx);
        if (!pools) return unexpected(std::move(pools.error()));
        std::map<std::int32_t, std::vector<stores::contexts::PortalRef>> portals;
        for (const auto& a : *assignments) portals[a.agroup].push_back({target::inet_host(a.aportal), a.port});
        const auto by_guid = pools_by_guid(std::move(*pools));
        std::vector<PortalGroupView> out;
        for (const auto& g : *groups) {
          if (!scope->sees(g.pool)) continue;
          auto it = portals.find(g.id);
          out.push_back(portal_group_view(g, it == portals.end() ? std::vector<stores::contexts::PortalRef>{}
                                                                 : std::move(it->second),
                                          by_guid));
        }
        return out;
      },
      {.mode = frame::TxMode::Connection});
  if (!views) co_return R(unexpected(std::move(views.error())));
  NLOG_INFO(kLogTarget, "iscsi-portal-group-list: rpc_id={} groups={}", ctx.request.id.to_string(), views->size());
  json out = keyed ? json::object() : json::array();
  for (const auto& v : *views) {
    if (keyed) out[std::to_string(v.id)] = portal_group_view_json(v);
    else out.push_back(portal_group_view_json(v));
  }
  co_return R(std::move(out));
}

const frame::RouteRow kIscsiPortalGroupListRoute = frame::route<&iscsi_portal_group_list>("iscsi-portal-group-list", kLogTarget);

}  // namespace ndd::methods::unified_storage
