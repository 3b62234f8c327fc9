/*
 * Creates an auth group in two stages: rows in the database first, then a message to the
 * controller that names the same id. `parse` turns the raw `secrets` entries into typed ones and
 * checks the rules, and the handler relies on it to leave one credential in place. Access and the
 * pool are settled before the transaction, so those failures leave nothing to undo. The id drawn
 * inside the transaction is then shared by the job context, the controller message and the
 * clean-up that runs if the hand-over fails.
 */
#include "methods/unified_storage/iscsi_auth_group_create.hpp"

#include <limits>

#include "db/pool.hpp"
#include "db/entities/target/auth_group.hpp"
#include "domain/unified_storage/tenant_lock.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/contexts/san.hpp"
#include "stores/job.hpp"
#include "stores/pending_context.hpp"

namespace ndd::methods::unified_storage {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::unified_storage::iscsi_auth_group_create";
}  // namespace

using error::DispatcherError;
using error::TargetError;
using nlohmann::json;
namespace target = db::entities::target;

Result<IscsiAuthGroupCreateParams, DispatcherError> IscsiAuthGroupCreateParams::parse(
    const jsonrpc::JsonRpcRequest& request) {
  // A key the body gives twice is refused before anything is read.
  if (auto checked = params::check_repeated_keys<IscsiAuthGroupCreateParams>(request); !checked)
    return unexpected(std::move(checked.error()));
  auto p = params::decode_record<IscsiAuthGroupCreateParams>(request.params ? &*request.params : nullptr, kFields);
  if (!p) return unexpected(DispatcherError::JsonRpcValidationError(std::move(p.error())));
  // The entries were decoded as separate JSON values; wrapping the vector in `json` makes them one
  // array again, which is what the reader takes.
  auto secrets = read_secret_inputs(json(p->secrets_given));
  if (!secrets) return unexpected(DispatcherError::JsonRpcValidationError(std::move(secrets.error())));
  p->secrets = std::move(*secrets);
  // From here the credential is held in `secrets` alone, without a second raw copy travelling
  // along with the params.
  p->secrets_given.clear();
  // Rule failures are gathered, not returned one by one: a vdc_id of -1 and a refused name come
  // back in a single error.
  FieldErrors errors;
  if (p->vdc_id < 0) errors.add("vdc_id", "range", {{"min", 0.0}, {"value", p->vdc_id}});
  check_group_name(p->name, errors);
  check_secret_inputs(p->secrets, errors);
  if (!errors.empty()) return unexpected(DispatcherError(TargetError::InvalidAuthGroupParameters(errors.render())));
  return std::move(*p);
}

boost::asio::awaitable<frame::MethodResult> iscsi_auth_group_create(frame::RouteContext& ctx,
                                                                         IscsiAuthGroupCreateParams params) {
  const std::string rpc_id = ctx.request.id.to_string();
  if (auto on = domain::unified_storage::require_unified_storage(ctx); !on) co_return unexpected(std::move(on.error()));
  if (!domain::unified_storage::may_act_on_vdc(ctx.grants, params.vdc_id)) co_return unexpected(DispatcherError(error::AccessDenied{}));
  // `front()` needs a non-empty list, which is left to `parse`. The reference stays valid across
  // the awaits below because `params` is held by value in the coroutine.
  const domain::unified_storage::AuthSecretInput& input = params.secrets.front();
  NLOG_DEBUG(kLogTarget, "iscsi-auth-group-create: uid={} vdc={} name={} user={}", ctx.caller.uid, params.vdc_id,
             params.name, input.user);

  auto pool = co_await new_group_pool(ctx, params.vdc_id);
  if (!pool) co_return unexpected(std::move(pool.error()));

  // An empty mutual member counts as none.
  stores::contexts::AuthSecretRecord record{.user = input.user, .secret = input.secret};
  if (input.muser && !input.muser->empty()) record.muser = input.muser;
  if (input.msecret && !input.msecret->empty()) record.msecret = input.msecret;

  // The group and its credential are stored pending before anything reaches the controller, under
  // the tenant's lock (a tenant being deleted gets no group): the name key refuses a name the
  // tenant already uses, and a failure below takes them back.
  std::int32_t group_id = 0;
  // The first lambda translates database errors for the client, the second is the body. Both
  // capture locals by reference, which holds because the call is awaited right here.
  auto reserved = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        if (target::is_duplicate_key_error(e)) return DispatcherError(TargetError::AuthGroupAlreadyExists(params.name));
        return db_failure(e);
      },
      [&](db::Tx& tx) -> Result<void, frame::TxFailure> {
        // The lock comes before the id is drawn, so a tenant that refuses new objects uses up no
        // id.
        if (auto locked = domain::unified_storage::lock_tenant_for_new_objects(tx, params.vdc_id, ctx.method()); !locked)
          return locked;
        auto id = target::reserve_auth_group_id(tx);
        if (!id) return unexpected(std::move(id.error()));
        // The id arrives in a wider type than the column value used here. Without this check
        // 2147483648 would be cast to -2147483648 and name the wrong group.
        if (*id < std::numeric_limits<std::int32_t>::min() || *id > std::numeric_limits<std::int32_t>::max())
          return unexpected(db::DbError::custom(fmt::format("auth_group id {} is out of i32 range", *id)));
        // Kept outside the lambda because the context, the controller message and the clean-up all
        // need it once the transaction is over.
        group_id = static_cast<std::int32_t>(*id);
        if (auto r = target::insert_pending_auth_group(tx, group_id, params.vdc_id, params.name, ctx.request.id); !r)
          return unexpected(std::move(r.error()));
        auto secret = target::insert_auth_secret(
            tx, target::SanAuthSecretRow{group_id, record.user, record.secret, record.muser, record.msecret});
        if (!secret) return unexpected(std::move(secret.error()));
        return {};
      });
  if (!reserved) co_return unexpected(std::move(reserved.error()));

  // `secrets` stays empty here; the credential travels in the controller message, which is built
  // from `record`.
  const stores::contexts::AuthGroupCreateContext context{
      .vdc = params.vdc_id, .id = group_id, .pool_name = *pool, .name = params.name, .secrets = {}};
  auto job = relayed_job(ctx, "iscsi-auth-group-create", stores::pending::encode_context(context), params.vdc_id);
  // Nothing reached the controller when the hand-over fails: the group and its credential go again.
  auto relayed = co_await relay_reserved_group(
      ctx, std::move(job), *pool, domain::unified_storage::build_iscsi_create_auth_group(rpc_id, group_id, record),
      {group_id, &target::delete_pending_auth_group});
  if (!relayed) co_return relayed;
  NLOG_INFO(kLogTarget, "iscsi-auth-group-create: rpc_id={} vdc={} pool_name={} auth_group={} → relayed", rpc_id,
            params.vdc_id, *pool, group_id);
  co_return relayed;
}

const frame::RouteRow kIscsiAuthGroupCreateRoute = frame::route<&iscsi_auth_group_create>("iscsi-auth-group-create", kLogTarget);

}  // namespace ndd::methods::unified_storage
