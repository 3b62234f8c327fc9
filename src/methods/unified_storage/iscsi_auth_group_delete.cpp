/*
 * Checks that a group may be deleted and passes the deletion to the controller of the tenant's
 * pool. One database read settles whether the group is known to the caller and whether it is in
 * use; only then is the pool looked up and a job relayed. No row is removed here: the group stays
 * in the database until the controller's reply is handled.
 */
#include "methods/unified_storage/iscsi_auth_group_delete.hpp"

#include "db/pool.hpp"
#include "db/entities/target/auth_group.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/unified_storage/group_support.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/contexts/san.hpp"
#include "stores/job.hpp"
#include "stores/pending_context.hpp"

namespace ndd::methods::unified_storage {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::unified_storage::iscsi_auth_group_delete";
}  // namespace

using error::DispatcherError;
using error::TargetError;
namespace target = db::entities::target;

// Returns nothing when the params are valid and the rendered errors otherwise. Zero is a valid
// tenant but not a valid group: vdc_id 0 with auth_group_id 0 reports the group id alone.
std::optional<std::string> IscsiAuthGroupRefParams::validate() const {
  FieldErrors errors;
  if (vdc_id < 0) errors.add("vdc_id", "range", {{"min", 0.0}, {"value", vdc_id}});
  if (auth_group_id < 1) errors.add("auth_group_id", "range", {{"min", 1.0}, {"value", auth_group_id}});
  if (errors.empty()) return std::nullopt;
  return errors.render();
}

boost::asio::awaitable<frame::MethodResult> iscsi_auth_group_delete(frame::RouteContext& ctx,
                                                                         IscsiAuthGroupDeleteParams params) {
  const std::string rpc_id = ctx.request.id.to_string();
  if (auto on = domain::unified_storage::require_unified_storage(ctx); !on) co_return unexpected(std::move(on.error()));
  NLOG_DEBUG(kLogTarget, "iscsi-auth-group-delete: uid={} vdc={} auth_group={}", ctx.caller.uid, params.vdc_id,
             params.auth_group_id);
  // `in_use` has a meaning only when `known` is true; the default value stands for an unknown
  // group.
  struct Found {
    bool known = false;
    bool in_use = false;
  };
  auto found = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return db_failure(e); },
      [&](db::Tx& tx) -> Result<Found, db::DbError> {
        // Two levels of result: the outer one fails on a database error, the inner one is empty
        // when no confirmed group has this id.
        auto group = target::find_confirmed_auth_group(tx, params.auth_group_id);
        if (!group) return unexpected(std::move(group.error()));
        // A group of another tenant, or of a tenant the caller is not granted, is unknown to him.
        if (!*group || (*group)->vdc != params.vdc_id ||
            !domain::unified_storage::may_act_on_vdc(ctx.grants, (*group)->vdc))
          return Found{};
        auto in_use = target::auth_group_in_use(tx, params.auth_group_id);
        if (!in_use) return unexpected(std::move(in_use.error()));
        return Found{true, *in_use};
      },
      frame::TxMode::Connection);
  if (!found) co_return unexpected(std::move(found.error()));
  // Tested before `in_use`, so a group hidden from the caller gives the same answer whether or not
  // a target requires it.
  if (!found->known) co_return unexpected(DispatcherError(TargetError::UnknownAuthGroup(params.auth_group_id)));
  if (found->in_use) co_return unexpected(DispatcherError(TargetError::AuthGroupInUse(params.auth_group_id)));
  auto pool = co_await domain::unified_storage::find_vdc_root_dataset_pool(ctx, params.vdc_id);
  if (!pool) co_return unexpected(std::move(pool.error()));

  // The group id and the pool are stored with the job, since the reply is handled after this
  // coroutine has ended.
  const stores::contexts::AuthGroupDeleteContext context{.auth_group_id = params.auth_group_id, .pool_name = *pool};
  auto job = relayed_job(ctx, "iscsi-auth-group-delete", stores::pending::encode_context(context), params.vdc_id);
  // A failed publish (or a cancellation) takes the job back with it.
  auto relayed =
      co_await domain::unified_storage::relay_to_san(ctx, std::move(job), *pool, build_iscsi_delete_auth_group(rpc_id, params.auth_group_id));
  // Success here means only that the request was handed over, not that the group is gone.
  if (!relayed) co_return relayed;
  NLOG_INFO(kLogTarget, "iscsi-auth-group-delete: rpc_id={} vdc={} pool_name={} auth_group={} → relayed", rpc_id,
            params.vdc_id, *pool, params.auth_group_id);
  co_return relayed;
}

const frame::RouteRow kIscsiAuthGroupDeleteRoute = frame::route<&iscsi_auth_group_delete>("iscsi-auth-group-delete", kLogTarget);

}  // namespace ndd::methods::unified_storage
