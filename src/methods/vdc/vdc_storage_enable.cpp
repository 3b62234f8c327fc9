/*
 * Starts the creation of a tenant's root dataset and leaves its completion to the agent's reply. A
 * first transaction checks the vDC, the pool and any existing assignment, and yields the pool's
 * name and node. The agent message is then built, a reservation row is inserted under the tenant
 * lock, and the job is relayed to the storage agent. That order matters: the reservation settles
 * races before the agent is asked to do anything, and a failed relay deletes it again.
 */
#include "methods/vdc/vdc_storage_enable.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/entities/target/root_dataset.hpp"
#include "db/entities/target/tenant_storage.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/pool.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "frame/route_row.hpp"
#include "domain/unified_storage/tenant_lock.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vdc/tenant_storage.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/storage.hpp"
#include "stores/contexts/storage.hpp"
#include "stores/job.hpp"

namespace ndd::methods::vdc {

using error::DispatcherError;
using error::TargetError;
using nlohmann::json;
namespace target = db::entities::target;
namespace storage = db::entities::storage;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_storage_enable";

// The pool's name and current node, both optional in the database row but known to be present once
// this is filled.
struct Pool {
  std::string name;
  std::int32_t node = 0;
};

}  // namespace

Result<VdcStorageEnableParams, DispatcherError> VdcStorageEnableParams::parse(const jsonrpc::JsonRpcRequest& request) {
  // A key the body gives twice is refused before anything is read.
  if (auto checked = params::check_repeated_keys<VdcStorageEnableParams>(request); !checked)
    return unexpected(std::move(checked.error()));
  auto p = decode_in_key_order<VdcStorageEnableParams>(request);
  if (!p) return unexpected(DispatcherError::JsonRpcValidationError(std::move(p.error())));
  // Collects the failures of all three rules, so one answer names each bad field instead of the
  // first.
  ValidationReport report;
  if (p->vdc < 0) report.add("vdc", "range", {{"min", 0}, {"value", p->vdc}});
  if (!is_storage_name(p->name)) report.add("name", "regex", {{"value", p->name}});
  if (p->pool_guid.empty()) report.add("pool_guid", "length", {{"min", 1}, {"value", p->pool_guid}});
  if (!report.empty()) return unexpected(DispatcherError::JsonRpcValidationError(report.text()));
  return std::move(*p);
}

boost::asio::awaitable<frame::MethodResult> vdc_storage_enable(frame::RouteContext& ctx,
                                                                    VdcStorageEnableParams params) {
  // The feature check and the scope check both come before any database work.
  if (auto on = require_unified_storage(ctx); !on) co_return unexpected(std::move(on.error()));
  NLOG_DEBUG(kLogTarget, "vdc-storage-enable: uid={} params={}", ctx.caller.uid,
             json{{"vdc", params.vdc}, {"name", params.name}, {"pool_guid", params.pool_guid}}.dump());
  if (auto scoped = require_vdc_scope(ctx, params.vdc); !scoped) co_return unexpected(std::move(scoped.error()));
  const std::string rpc_id = ctx.request.id.to_string();
  const std::int32_t vdc = params.vdc;

  const auto area = storage_area(ctx);
  // These checks give precise errors early but decide nothing for good: the vDC may vanish and
  // another enable may win before the reservation, which therefore tests both again.
  auto checked = co_await frame::method_tx(ctx.db, area, "vdc-storage-enable", [&](db::Tx& tx) -> Result<Pool, frame::TxFailure> {
    auto row = db::entities::vdc::find_vdc_by_id(tx, vdc);
    if (!row) return unexpected(std::move(row.error()));
    if (!*row) return unexpected(DispatcherError(TargetError::UnknownVdc(std::to_string(vdc))));
    // A guid that is not decimal can't match a pool, so it is answered as unknown without a query.
    if (!storage::parse_decimal(params.pool_guid))
      return unexpected(DispatcherError(TargetError::UnknownPool(params.pool_guid)));
    auto pool = storage::find_pool_by_guid(tx, params.pool_guid);
    if (!pool) return unexpected(std::move(pool.error()));
    // A pool without a name or a current node is treated as unknown, since the dataset path needs
    // the first and the message routing the second.
    if (!*pool || !(*pool)->name || !(*pool)->current_node)
      return unexpected(DispatcherError(TargetError::UnknownPool(params.pool_guid)));
    auto existing = target::find_root_dataset_assignment(tx, vdc);
    if (!existing) return unexpected(std::move(existing.error()));
    if (*existing) return unexpected(DispatcherError(TargetError::StorageAlreadyEnabled(vdc)));
    return Pool{*(*pool)->name, *(*pool)->current_node};
  }, {.mode = frame::TxMode::Connection});
  if (!checked) co_return unexpected(std::move(checked.error()));
  // Pool "tank" and name "acme" give "tank/acme", which is also the value the reservation's unique
  // key guards.
  const std::string fs_name = fmt::format("{}/{}", checked->name, params.name);

  // Stored in the job as its internal context, which carries the pool guid, pool name and dataset
  // name along with the pending request.
  const stores::contexts::SanEnableContext context{params.pool_guid, checked->name, fs_name};
  const json command = publish::agent_request_body(rpc_id, "filesystems-create",
                                                   json{{"fs_name", fs_name}, {"properties", json::object()}});
  // Built before the reservation, so a failure here returns with nothing to release.
  auto message = publish::build_storage_command(ctx.config(), checked->node, rpc_id, command);
  if (!message) co_return unexpected(std::move(message.error()));

  // The reservation first: its two keys decide between concurrent enables. It names this request,
  // so the reconciler leaves it alone while the request is open. It is written under the tenant's
  // lock, the one its deletion marks the storage and removes the records under: a tenant being
  // deleted gets no storage.
  const auto request_id = ctx.request.id;
  auto reserved = co_await ctx.db.tx([&](db::Tx& tx) -> Result<bool, frame::TxFailure> {
    if (auto locked = domain::unified_storage::lock_tenant_for_new_objects(tx, vdc, ctx.method()); !locked)
      return unexpected(std::move(locked.error()));
    // Read again under the lock, because the tenant may have been deleted since the first
    // transaction.
    auto still = db::entities::vdc::find_vdc_by_id(tx, vdc);
    if (!still) return unexpected(std::move(still.error()));
    // False means the vDC is gone and nothing was inserted; it is reported as UnknownVdc below,
    // apart from database failures.
    if (!*still) return false;
    auto inserted = target::insert_root_dataset_reservation(tx, vdc, fs_name, request_id);
    if (!inserted) return unexpected(std::move(inserted.error()));
    return true;
  });
  if (reserved && !*reserved) co_return unexpected(DispatcherError(TargetError::UnknownVdc(std::to_string(vdc))));
  if (!reserved) {
    // The failure holds either a ready refusal, such as the one from the tenant lock, which is
    // passed on as it is, or a database error to be sorted out below.
    if (auto* refused = std::get_if<DispatcherError>(&reserved.error().what)) co_return unexpected(std::move(*refused));
    const auto& failed = std::get<db::DbError>(reserved.error().what);
    // The violated key tells which race was lost: the fs_name key means the dataset name is taken,
    // the primary key that this vDC already has storage.
    if (db::entities::is_unique_violation_of(failed, target::kRootDatasetAssignmentFsNameKey))
      co_return unexpected(DispatcherError(TargetError::StorageNameTaken(fs_name)));
    if (db::entities::is_unique_violation_of(failed, target::kRootDatasetAssignmentPkey))
      co_return unexpected(DispatcherError(TargetError::StorageAlreadyEnabled(vdc)));
    co_return unexpected(target_db(failed));
  }

  // One agent reply is required and none has been processed yet.
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = "vdc-storage-enable",
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .processed = 0,
                        .required = 1,
                        .errors = 0,
                        .internal = stores::pending::encode_context(context),
                        .uid = ctx.caller.uid,
                        .vdc_id = vdc};
  // A copy, because the message is moved into the relay and is still needed for the log line after
  // it.
  const publish::AgentRequestMessage sent = *message;
  auto relayed = co_await ctx.relay(frame::Pending{std::move(job)}, frame::AgentCommand{frame::AgentPool::Storage, std::move(*message)});
  if (!relayed) {
    // The job is gone with the failed relay; the reservation goes too while still unconfirmed, on
    // the clean-up frame so that a request past its deadline still releases it (the reconciler
    // takes it when this delete fails).
    auto cleanup = ctx.cleanup();
    auto cleanup_db = cleanup.db();
    // Deletes by vDC and request id together, so it is aimed at this request's reservation and not
    // at one made by another request.
    auto released = co_await cleanup_db.tx(
        [&](db::Tx& tx) { return target::delete_root_dataset_reservation(tx, vdc, request_id); });
    // A failed release is only logged; the client still gets the relay's error, which is the
    // cause.
    if (!released)
      NLOG_WARN(kLogTarget, "vdc-storage-enable: rpc_id={} vdc={} reservation not released: {}", rpc_id, vdc,
                released.error().text());
    co_return unexpected(std::move(relayed.error()));
  }
  // Logged after the relay succeeded, so the log does not show a command that was refused.
  publish::log_storage_command(sent, checked->node, rpc_id, command);
  NLOG_INFO(kLogTarget, "vdc-storage-enable: rpc_id={} vdc={} pool_name={} node_id={} fs_name={} → relayed", rpc_id, vdc,
            checked->name, checked->node, fs_name);
  co_return relayed;
}

const frame::RouteRow kVdcStorageEnableRoute = frame::route<&vdc_storage_enable>("vdc-storage-enable", kLogTarget);

}  // namespace ndd::methods::vdc
