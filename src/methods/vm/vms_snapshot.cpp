/*
 * Checks that a VM may be snapshotted, locks it and hands the command to the node serving its
 * pool. Two reads feed the command: the snapshot target gives the vDC, hardware version and node,
 * then snapshots::fetch_v4_row gives the datasets and the pool. The lock is taken after the last
 * check and before the relay, so a refused request leaves the VM unlocked. The snapshots helpers
 * are shared with the removal method and report failures through the error table passed to them.
 */
#include "methods/vm/vms_snapshot.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/vm/snapshot.hpp"
#include "db/pool.hpp"
#include "error/vm.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/migration_guard.hpp"
#include "methods/vm/power_common.hpp"
#include "methods/vm/snapshot_relay.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

using error::DispatcherError;
using error::VmError;
using nlohmann::json;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_snapshot";
constexpr std::string_view kPoolsPrefix = "/pools/";

// This method creates a snapshot and looks none up by name, so not_exists stays null. A helper
// that would call it must not be given this table.
const snapshots::Errors kErrors{
    .db = [](std::string text) -> DispatcherError { return VmError::SnapshotDbError(std::move(text)); },
    .vm_not_found = [](std::int32_t vm_id) -> DispatcherError { return VmError::SnapshotVmNotFound(vm_id); },
    .not_exists = nullptr,
    .pool_not_consuming = []() -> DispatcherError { return VmError::SnapshotPoolNotConsuming(); },
    .vm_item = [](std::string text) -> DispatcherError { return VmError::SnapshotVmItemError(std::move(text)); },
    .hw_version_too_low = []() -> DispatcherError { return VmError::SnapshotHwVersionTooLow(); },
    .vm_locked = []() -> DispatcherError { return VmError::SnapshotVmLocked(); },
};

}  // namespace

std::optional<std::string> VmsSnapshotParams::validate() const {
  // The last argument is the one difference from the removal's call, which passes true and whose
  // names may also hold a dot.
  return snapshots::params_failures(vm_id, snapshot_name, false);
}

boost::asio::awaitable<frame::MethodResult> vms_snapshot(frame::RouteContext& ctx, VmsSnapshotParams p) {
  if (auto guard = co_await ensure_no_active_migration(ctx.db, p.vm_id); !guard)
    co_return unexpected(std::move(guard.error()));
  NLOG_DEBUG(kLogTarget, "vms-snapshot: uid={}, vm_id={}, snapshot_name={}", ctx.caller.uid, p.vm_id, p.snapshot_name);

  const std::int32_t uid = ctx.caller.uid;
  const bool unrestricted = ctx.grants.is_global;
  auto target = co_await ctx.db.with_connection(
      [&](db::Tx& tx) { return vmdb::fetch_vms_snapshot_target(tx, uid, p.vm_id, unrestricted); });
  // The result has two layers: the outer one fails when the query failed, the inner one is empty
  // when no row came back for this caller.
  if (!target) co_return unexpected(kErrors.db(target.error().text()));
  if (!*target) co_return unexpected(kErrors.vm_not_found(p.vm_id));
  // A reference into target, which lives in the coroutine frame until the method ends, so it stays
  // valid across the awaits below.
  const vmdb::VmsSnapshotTargetRow& row = **target;
  // Comes before the version and pool checks, so a caller without a grant on the vDC is told
  // nothing about either.
  if (!power::grants_allow_vdc(ctx.grants, row.vdc)) co_return unexpected(DispatcherError(error::AccessDenied{}));
  // An unknown hardware version counts as too low: none and 3 are refused, 4 passes.
  if (!row.hw_version || *row.hw_version < 4) co_return unexpected(kErrors.hw_version_too_low());
  if (!row.consuming) co_return unexpected(kErrors.pool_not_consuming());

  auto vm = co_await snapshots::fetch_v4_row(ctx, p.vm_id, kErrors);
  if (!vm) co_return unexpected(std::move(vm.error()));
  const std::string root_dataset = vm->root_dataset.value_or(std::string());
  std::string root_dataset_name = vm->root_dataset_name.value_or(std::string());
  // Only this copy loses the prefix: "/pools/z01/vm5" becomes "z01/vm5", and a name without the
  // prefix stays as it is. root_dataset goes to the agent as stored.
  if (root_dataset_name.starts_with(kPoolsPrefix)) root_dataset_name.erase(0, kPoolsPrefix.size());
  if (vm->status_id == 1)
    NLOG_INFO(kLogTarget, "vms-snapshot: COLD snapshot vm_id={} status_id={}", p.vm_id, vm->status_id);
  else
    NLOG_WARN(kLogTarget, "vms-snapshot: HOT snapshot vm_id={} status_id={}", p.vm_id, vm->status_id);

  if (auto locked = co_await snapshots::lock_vm(ctx, p.vm_id, kErrors); !locked)
    co_return unexpected(std::move(locked.error()));
  // The two parameter sets name the VM differently, "vm_id" in vi_params and "id" in agent_params.
  // The node comes from the first read, the pool's guid and name from the second.
  auto sent = co_await snapshots::relay(
      ctx, {.vm_id = p.vm_id,
            .node = row.current_node,
            .vi_params = json{{"snapshot_name", p.snapshot_name}, {"vm_id", p.vm_id}},
            .agent_params = json{{"id", p.vm_id},
                                 {"root_dataset", root_dataset},
                                 {"root_dataset_name", root_dataset_name},
                                 {"snapshot_name", p.snapshot_name}},
            .pool_guid = vm->pool,
            .pool_name = vm->pool_name.value_or(std::string())});
  if (!sent) co_return unexpected(std::move(sent.error()));
  NLOG_INFO(kLogTarget, "vms-snapshot: rpc_id={} vm_id={} snapshot_name={} → relayed to node_id={}",
            power::rpc_id_of(ctx), p.vm_id, p.snapshot_name, row.current_node);
  co_return frame::Relayed{};
}

const frame::RouteRow kVmsSnapshotRoute = frame::route<&vms_snapshot>("vms-snapshot", kLogTarget);

}  // namespace ndd::methods::vm
