#include "methods/unified_storage/iscsi_initiator_group_create.hpp"

#include "amqp/message_context.hpp"
#include "db/pool.hpp"
#include "db/entities/target/initiator_group.hpp"
#include "domain/unified_storage/tenant_lock.hpp"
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
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::unified_storage::iscsi_initiator_group_create";
}  // namespace

using error::DispatcherError;
using error::TargetError;
using nlohmann::json;
namespace target = db::entities::target;

Result<IscsiInitiatorGroupCreateParams, DispatcherError> IscsiInitiatorGroupCreateParams::parse(
    const jsonrpc::JsonRpcRequest& request) {
  // A key the body gives twice is refused before anything is read.
  if (auto checked = params::check_repeated_keys<IscsiInitiatorGroupCreateParams>(request); !checked)
    return unexpected(std::move(checked.error()));
  auto p = params::decode_record<IscsiInitiatorGroupCreateParams>(request.params ? &*request.params : nullptr, kFields);
  if (!p) return unexpected(DispatcherError::JsonRpcValidationError(std::move(p.error())));
  FieldErrors errors;
  if (p->vdc_id < 0) errors.add("vdc_id", "range", {{"min", 0.0}, {"value", p->vdc_id}});
  const auto name_chars = core::types::char_count(p->name);
  if (name_chars < 1 || name_chars > 63)
    errors.add("name", "length", {{"max", 63}, {"min", 1}, {"value", p->name}});
  if (!domain::unified_storage::is_san_name(p->name)) errors.add("name", "regex", {{"value", p->name}});
  if (p->initiators.empty()) errors.add("initiators", "length", {{"min", 1}, {"value", json(p->initiators)}});
  else if (validate_iqn_list(p->initiators)) errors.add("initiators", "iqn", {{"value", json(p->initiators)}});
  if (p->networks.empty()) errors.add("networks", "length", {{"min", 1}, {"value", json(p->networks)}});
  else if (validate_cidr_list(p->networks)) errors.add("networks", "cidr", {{"value", json(p->networks)}});
  if (!errors.empty()) return unexpected(DispatcherError(TargetError::InvalidInitiatorGroupParameters(errors.render())));
  return std::move(*p);
}

boost::asio::awaitable<frame::MethodResult> iscsi_initiator_group_create(frame::RouteContext& ctx,
                                                                              IscsiInitiatorGroupCreateParams params) {
  const std::string rpc_id = ctx.request.id.to_string();
  if (auto on = domain::unified_storage::require_unified_storage(ctx); !on) co_return unexpected(std::move(on.error()));
  if (!domain::unified_storage::may_act_on_vdc(ctx.grants, params.vdc_id)) co_return unexpected(DispatcherError(error::AccessDenied{}));
  NLOG_DEBUG(kLogTarget, "iscsi-initiator-group-create: uid={} params={}", ctx.caller.uid,
             json{{"vdc_id", params.vdc_id}, {"name", params.name}, {"initiators", params.initiators},
                  {"networks", params.networks}}
                 .dump());

  auto pool = co_await new_group_pool(ctx, params.vdc_id);
  if (!pool) co_return unexpected(std::move(pool.error()));

  const auto iqns = dedupe_initiators(params.initiators);
  auto netmasks = normalize_networks(params.networks);
  if (!netmasks) co_return unexpected(DispatcherError(std::move(netmasks.error())));

  // The group's row is reserved before anything reaches the controller, under the tenant's lock (a
  // tenant being deleted gets no group): the name key refuses a name the tenant already uses
  // (pending groups included), and a failure below takes the row back, so the controller never
  // holds a group the database has not reserved.
  std::int32_t ig_id = 0;
  auto reserved = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        if (target::is_duplicate_initiator_group_error(e))
          return DispatcherError(TargetError::InitiatorGroupAlreadyExists(params.name));
        return db_failure(e);
      },
      [&](db::Tx& tx) -> Result<void, frame::TxFailure> {
        if (auto locked = domain::unified_storage::lock_tenant_for_new_objects(tx, params.vdc_id, ctx.method()); !locked)
          return locked;
        auto id = target::reserve_initiator_group_id(tx);
        if (!id) return unexpected(std::move(id.error()));
        ig_id = *id;
        if (auto r = target::insert_pending_initiator_group(tx, ig_id, params.vdc_id, params.name, ctx.request.id); !r)
          return unexpected(std::move(r.error()));
        return {};
      });
  if (!reserved) co_return unexpected(std::move(reserved.error()));

  const stores::contexts::InitiatorGroupCreateContext context{.vdc = params.vdc_id,
                                                              .ig_id = ig_id,
                                                              .pool_name = *pool,
                                                              .name = params.name,
                                                              .iqns = iqns,
                                                              .netmasks = *netmasks};
  auto job = relayed_job(ctx, "iscsi-initiator-group-create", stores::pending::encode_context(context), params.vdc_id);
  // Nothing reached the controller when the hand-over fails: the reserved name is free again.
  auto relayed = co_await relay_reserved_group(
      ctx, std::move(job), *pool, domain::unified_storage::build_iscsi_create_initiator_group(rpc_id, ig_id, iqns, *netmasks),
      {ig_id, &target::delete_pending_initiator_group});
  if (!relayed) co_return relayed;
  NLOG_INFO(kLogTarget,
            "iscsi-initiator-group-create: rpc_id={} vdc={} pool_name={} ig_id={} initiators={} networks={} → relayed",
            rpc_id, params.vdc_id, *pool, ig_id, iqns.size(), netmasks->size());
  co_return relayed;
}

const frame::RouteRow kIscsiInitiatorGroupCreateRoute = frame::route<&iscsi_initiator_group_create>("iscsi-initiator-group-create", kLogTarget);

}  // namespace ndd::methods::unified_storage
