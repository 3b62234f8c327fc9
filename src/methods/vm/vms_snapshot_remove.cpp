/*
 * Finds one snapshot of a VM by the name the caller gave, locks the VM and sends the snapshot's
 * guid and stored name to the node serving the pool. The lookup yields everything the relay needs,
 * including the node and the VM's pool, so no separate read of the VM is made here. It runs before
 * the lock, so an unknown name leaves the VM unlocked.
 */
#include "methods/vm/vms_snapshot_remove.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "error/vm.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "methods/vm/migration_guard.hpp"
#include "methods/vm/power_common.hpp"
#include "methods/vm/snapshot_relay.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

using error::DispatcherError;
using error::VmError;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_snapshot_remove";

// Unlike the table of vms-snapshot, this one fills not_exists, because removal starts from a
// lookup by name that can miss. The error carries the name back to the caller.
const snapshots::Errors kErrors{
    .db = [](std::string text) -> DispatcherError { return VmError::SnapshotRemoveDbError(std::move(text)); },
    .vm_not_found = [](std::int32_t vm_id) -> DispatcherError { return VmError::SnapshotRemoveVmNotFound(vm_id); },
    .not_exists = [](std::string name) -> DispatcherError { return VmError::SnapshotRemoveNotExists(std::move(name)); },
    .pool_not_consuming = []() -> DispatcherError { return VmError::SnapshotRemovePoolNotConsuming(); },
    .vm_item = [](std::string text) -> DispatcherError { return VmError::SnapshotRemoveVmItemError(std::move(text)); },
    .hw_version_too_low = []() -> DispatcherError { return VmError::SnapshotRemoveHwVersionTooLow(); },
    .vm_locked = []() -> DispatcherError { return VmError::SnapshotRemoveVmLocked(); },
};

}  // namespace

std::optional<std::string> VmsSnapshotRemoveParams::validate() const {
  // True here, false when a snapshot is created: the names accepted for removal may also hold a
  // dot.
  return snapshots::params_failures(vm_id, snapshot_name, true);
}

boost::asio::awaitable<frame::MethodResult> vms_snapshot_remove(frame::RouteContext& ctx, VmsSnapshotRemoveParams p) {
  // Runs ahead of the lookup and the lock, so a refusal by the migration guard ends the request
  // before either is tried.
  if (auto guard = co_await ensure_no_active_migration(ctx.db, p.vm_id); !guard)
    co_return unexpected(std::move(guard.error()));
  NLOG_DEBUG(kLogTarget, "vms-snapshot-remove: uid={}, vm_id={}, snapshot_name={}", ctx.caller.uid, p.vm_id,
             p.snapshot_name);

  // No state check: a running VM's snapshot goes too.
  auto snapshot = co_await snapshots::find_named_snapshot(ctx, p.vm_id, p.snapshot_name, kErrors);
  if (!snapshot) co_return unexpected(std::move(snapshot.error()));

  if (auto locked = co_await snapshots::lock_vm(ctx, p.vm_id, kErrors); !locked)
    co_return unexpected(std::move(locked.error()));
  // The two sets carry different names: vi_params has the short name as the caller typed it,
  // agent_params the name stored with the snapshot. The guid is in both and comes from the lookup,
  // so the two sets speak of the same snapshot. Swapping the names would hand the agent the
  // caller's spelling in place of the stored one.
  auto sent = co_await snapshots::relay(
      ctx, {.vm_id = p.vm_id,
            .node = snapshot->current_node,
            .vi_params = json{{"guid", snapshot->guid}, {"snapshot_name", p.snapshot_name}, {"vm_id", p.vm_id}},
            .agent_params = json{{"id", p.vm_id}, {"snapshot_guid", snapshot->guid}, {"snapshot_name", snapshot->name}},
            .pool_guid = snapshot->vm.pool,
            .pool_name = snapshot->vm.pool_name.value_or(std::string())});
  if (!sent) co_return unexpected(std::move(sent.error()));
  NLOG_INFO(kLogTarget, "vms-snapshot-remove: rpc_id={} vm_id={} snapshot_name={} guid={} → relayed to node_id={}",
            power::rpc_id_of(ctx), p.vm_id, p.snapshot_name, snapshot->guid, snapshot->current_node);
  co_return frame::Relayed{};
}

const frame::RouteRow kVmsSnapshotRemoveRoute = frame::route<&vms_snapshot_remove>("vms-snapshot-remove", kLogTarget);

}  // namespace ndd::methods::vm
