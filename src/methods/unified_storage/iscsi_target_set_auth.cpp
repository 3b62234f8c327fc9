#include "methods/unified_storage/iscsi_target_set_auth.hpp"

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
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::unified_storage::iscsi_target_set_auth";
}  // namespace

using error::DispatcherError;
using error::TargetError;
using nlohmann::json;
namespace target = db::entities::target;

boost::asio::awaitable<frame::MethodResult> iscsi_target_set_auth(frame::RouteContext& ctx,
                                                                       IscsiTargetSetAuthParams params) {
  const std::string rpc_id = ctx.request.id.to_string();
  if (auto on = domain::unified_storage::require_unified_storage(ctx); !on) co_return unexpected(std::move(on.error()));
  if (!domain::unified_storage::may_act_on_vdc(ctx.grants, params.vdc_id)) co_return unexpected(DispatcherError(error::AccessDenied{}));
  NLOG_DEBUG(kLogTarget, "iscsi-target-set-auth: uid={} vdc={} auth_group={}", ctx.caller.uid, params.vdc_id,
             params.auth_group_id);
  struct Found {
    bool group_known = false;
    std::optional<std::string> qn;
    std::optional<std::int32_t> current;  // the group the target requires now
  };
  auto found = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return db_failure(e); },
      [&](db::Tx& tx) -> Result<Found, db::DbError> {
        auto group = target::find_confirmed_auth_group(tx, params.auth_group_id);
        if (!group) return unexpected(std::move(group.error()));
        if (!*group || (*group)->vdc != params.vdc_id) return Found{};
        Found out{.group_known = true};
        auto qn = target::find_vdc_target_qn(tx, params.vdc_id);
        if (!qn) return unexpected(std::move(qn.error()));
        if (!*qn) return out;
        auto auth = target::find_target_auth_group(tx, **qn);
        if (!auth) return unexpected(std::move(auth.error()));
        if (!*auth) return out;
        out.qn = std::move(**qn);
        out.current = **auth;
        return out;
      },
      frame::TxMode::Connection);
  if (!found) co_return unexpected(std::move(found.error()));
  if (!found->group_known) co_return unexpected(DispatcherError(TargetError::UnknownAuthGroup(params.auth_group_id)));
  if (!found->qn) co_return unexpected(DispatcherError(TargetError::IscsiNotConfigured(params.vdc_id)));
  if (found->current == params.auth_group_id) {
    NLOG_INFO(kLogTarget, "iscsi-target-set-auth: rpc_id={} vdc={} auth_group={} already assigned → no-op", rpc_id,
              params.vdc_id, params.auth_group_id);
    co_return json::object();
  }
  auto pool = co_await domain::unified_storage::find_vdc_root_dataset_pool(ctx, params.vdc_id);
  if (!pool) co_return unexpected(std::move(pool.error()));

  const stores::contexts::TargetSetAuthContext context{
      .target_qn = *found->qn, .auth_group_id = params.auth_group_id, .pool_name = *pool};
  auto job = relayed_job(ctx, "iscsi-target-set-auth", stores::pending::encode_context(context), params.vdc_id);
  auto relayed = co_await domain::unified_storage::relay_to_san(ctx, std::move(job), *pool,
                                       build_iscsi_target_node_set_auth(rpc_id, *found->qn, params.auth_group_id));
  if (!relayed) co_return relayed;
  NLOG_INFO(kLogTarget, "iscsi-target-set-auth: rpc_id={} vdc={} pool_name={} qn={} auth_group={} → relayed", rpc_id,
            params.vdc_id, *pool, *found->qn, params.auth_group_id);
  co_return relayed;
}

const frame::RouteRow kIscsiTargetSetAuthRoute = frame::route<&iscsi_target_set_auth>("iscsi-target-set-auth", kLogTarget);

}  // namespace ndd::methods::unified_storage
