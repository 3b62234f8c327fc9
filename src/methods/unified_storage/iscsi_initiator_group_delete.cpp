#include "methods/unified_storage/iscsi_initiator_group_delete.hpp"

#include "db/pool.hpp"
#include "db/entities/target/initiator_group.hpp"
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
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::unified_storage::iscsi_initiator_group_delete";
}  // namespace

using error::DispatcherError;
using error::TargetError;
namespace target = db::entities::target;

std::optional<std::string> IscsiInitiatorGroupIdParams::validate() const {
  if (id < 1) return params::range_failure("id", 1, id);
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> iscsi_initiator_group_delete(frame::RouteContext& ctx,
                                                                              IscsiInitiatorGroupDeleteParams params) {
  const std::string rpc_id = ctx.request.id.to_string();
  if (auto on = domain::unified_storage::require_unified_storage(ctx); !on) co_return unexpected(std::move(on.error()));
  NLOG_DEBUG(kLogTarget, "iscsi-initiator-group-delete: uid={} ig={}", ctx.caller.uid, params.id);

  struct Found {
    std::optional<target::SanInitiatorGroupRow> group;
    std::vector<std::string> targets;
  };
  auto found = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return db_failure(e); },
      [&](db::Tx& tx) -> Result<Found, db::DbError> {
        auto group = target::find_confirmed_initiator_group(tx, params.id);
        if (!group) return unexpected(std::move(group.error()));
        // A group outside the caller's tenants is unknown to him: nothing more is read.
        if (!*group || !domain::unified_storage::may_act_on_vdc(ctx.grants, (*group)->vdc)) return Found{};
        auto targets = target::list_targets_of_initiator_group(tx, params.id);
        if (!targets) return unexpected(std::move(targets.error()));
        return Found{std::move(*group), std::move(*targets)};
      },
      frame::TxMode::Connection);
  if (!found) co_return unexpected(std::move(found.error()));
  if (!found->group) co_return unexpected(DispatcherError(TargetError::UnknownInitiatorGroup(params.id)));
  const auto vdc = found->group->vdc;
  if (!found->targets.empty()) {
    const auto count = static_cast<std::int64_t>(found->targets.size());
    co_return unexpected(DispatcherError(TargetError::InitiatorGroupInUse(count, std::move(found->targets))));
  }
  auto pool = co_await domain::unified_storage::find_vdc_root_dataset_pool(ctx, vdc);
  if (!pool) co_return unexpected(std::move(pool.error()));

  const stores::contexts::InitiatorGroupDeleteContext context{.ig_id = params.id, .pool_name = *pool};
  auto job = relayed_job(ctx, "iscsi-initiator-group-delete", stores::pending::encode_context(context), vdc);
  // A failed publish (or a cancellation) takes the job back: no record waits for a reply that
  // cannot come.
  auto relayed = co_await domain::unified_storage::relay_to_san(ctx, std::move(job), *pool, build_iscsi_delete_initiator_group(rpc_id, params.id));
  if (!relayed) co_return relayed;
  NLOG_INFO(kLogTarget, "iscsi-initiator-group-delete: rpc_id={} vdc={} pool_name={} ig_id={} → relayed", rpc_id, vdc,
            *pool, params.id);
  co_return relayed;
}

const frame::RouteRow kIscsiInitiatorGroupDeleteRoute = frame::route<&iscsi_initiator_group_delete>("iscsi-initiator-group-delete", kLogTarget);

}  // namespace ndd::methods::unified_storage
