#include "methods/unified_storage/iscsi_portal_group_delete.hpp"

#include <fmt/format.h>

#include "db/entities/storage/pool.hpp"
#include "db/entities/target/portal_group.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"
#include "frame/caller.hpp"
#include "error/target.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/unified_storage/portal_common.hpp"
#include "domain/unified_storage/san_commands.hpp"
#include "domain/unified_storage/san_exchange.hpp"
#include "domain/unified_storage/san_inputs.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/contexts/san.hpp"
#include "stores/pending_context.hpp"

namespace ndd::methods::unified_storage {

using error::DispatcherError;
using error::TargetError;
using nlohmann::json;

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::unified_storage::iscsi_portal_group_delete";
}  // namespace

std::optional<std::string> IscsiPortalGroupDeleteParams::validate() const {
  if (id >= 1) return std::nullopt;
  return domain::unified_storage::render_rules({{"id", "range", {{"min", 1}, {"value", id}}}});
}

boost::asio::awaitable<frame::MethodResult> iscsi_portal_group_delete(frame::RouteContext& ctx,
                                                                           IscsiPortalGroupDeleteParams params) {
  using R = frame::MethodResult;
  namespace target = db::entities::target;
  const std::string rpc_id = ctx.request.id.to_string();
  if (auto on = domain::unified_storage::require_unified_storage(ctx); !on) co_return R(unexpected(std::move(on.error())));
  NLOG_DEBUG(kLogTarget, "iscsi-portal-group-delete: uid={} params={}", ctx.caller.uid, json{{"id", params.id}}.dump());

  // The group (seen by the caller), not in use, and its pool's name when it has a pool.
  struct Found {
    std::optional<std::string> pool_name;
  };
  auto found = co_await frame::method_tx(
      ctx.db, domain::unified_storage::kArea, "iscsi-portal-group-delete",
      [&](db::Tx& tx) -> Result<Found, frame::TxFailure> {
        auto group = find_visible_portal_group(tx, ctx.grants, params.id);
        if (!group) return unexpected(std::move(group.error()));
        auto mapped = target::find_target_group_map_by_portal_group(tx, params.id);
        if (!mapped) return unexpected(frame::TxFailure(std::move(mapped.error())));
        if (*mapped) return unexpected(frame::TxFailure(DispatcherError(TargetError::PortalGroupInUse(params.id))));
        if (!group->pool) return Found{};
        auto pool = db::entities::storage::find_pool_by_guid(tx, *group->pool);
        if (!pool) return unexpected(frame::TxFailure(std::move(pool.error())));
        if (!*pool || !(*pool)->name)
          return unexpected(frame::TxFailure(DispatcherError(TargetError::UnknownPool(*group->pool))));
        return Found{*(*pool)->name};
      },
      {.mode = frame::TxMode::Connection});
  if (!found) co_return R(unexpected(std::move(found.error())));

  if (!found->pool_name) {
    NLOG_WARN(kLogTarget, "iscsi-portal-group-delete: rpc_id={} id={} has no pool — DB-only delete, controller skipped",
              rpc_id, params.id);
    auto deleted = co_await frame::method_tx(ctx.db, domain::unified_storage::kArea, "iscsi-portal-group-delete", [&](db::Tx& tx) {
      return target::delete_portal_group_cascade(tx, params.id);
    });
    if (!deleted) co_return R(unexpected(std::move(deleted.error())));
    NLOG_INFO(kLogTarget, "iscsi-portal-group-delete: rpc_id={} id={} → deleted (DB-only)", rpc_id, params.id);
    co_return R(json::object());
  }

  const stores::contexts::PortalGroupDeleteContext context{.group_id = params.id, .pool_name = *found->pool_name};
  auto relayed = co_await domain::unified_storage::relay_to_san(
      ctx, domain::unified_storage::san_relay_job(ctx, "iscsi-portal-group-delete", stores::pending::encode_context(context)),
      *found->pool_name, domain::unified_storage::san_request(rpc_id, "iscsi-delete-portal-group", {{"tag", params.id}}));
  if (!relayed) co_return relayed;
  NLOG_INFO(kLogTarget, "iscsi-portal-group-delete: rpc_id={} id={} pool_name={} → relayed", rpc_id, params.id,
            *found->pool_name);
  co_return relayed;
}

const frame::RouteRow kIscsiPortalGroupDeleteRoute = frame::route<&iscsi_portal_group_delete>("iscsi-portal-group-delete", kLogTarget);

}  // namespace ndd::methods::unified_storage
