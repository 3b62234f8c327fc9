/*
 * Suspends a running VM in two passes over the database. The first pass only reads and gives the
 * caller a precise refusal; then the command's target is found; the second pass takes the lock and
 * repeats the status check under it, because nothing holds the row between the two. Once that
 * transaction is through, an undo is registered and the command is relayed. Finding the target
 * before the lock means that a failure there leaves nothing to undo.
 */
#include "methods/vm/vms_suspend.hpp"

#include "auth/grants.hpp"
#include "db/entities/vm/admin_status.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/summaries.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "error/cluster.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "methods/vm/migration_guard.hpp"
#include "methods/vm/owned_vm_lock.hpp"
#include "methods/vm/power_common.hpp"
#include "domain/vm/speculative_claim.hpp"
#include "methods/vm/suspend_common.hpp"
#include "methods/vm/vm_targets.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/vm_target.hpp"

namespace ndd::methods::vm {

using frame::TxFailure;
using error::DispatcherError;
using error::VmError;
using nlohmann::json;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_suspend";
constexpr std::int32_t kRunning = vmdb::kStatusRunning;
constexpr std::int32_t kSuspended = suspend::kSuspendedStatus;
// Service VMs: their wanted status is never written.
constexpr std::int32_t kFirstUserVm = 30;

DispatcherError item_error(std::string text) { return VmError::SuspendVmItemError(std::move(text)); }
// The transaction bodies below return both database errors and ready-made DispatcherErrors as
// TxFailure. The function given here supplies the wrapping of a database text into SuspendDbError.
DispatcherError failure(const TxFailure& f) {
  return suspend::tx_failure(f, [](std::string text) -> DispatcherError { return VmError::SuspendDbError(std::move(text)); });
}

}  // namespace

std::optional<std::string> VmsSuspendParams::validate() const {
  if (vm_id < 1) return params::range_failure("vm_id", 1, vm_id);
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> vms_suspend(frame::RouteContext& ctx, VmsSuspendParams p) {
  // Comes before the feature check, so a refusal by the migration guard is reported even when
  // suspend is switched off.
  if (auto guard = co_await ensure_no_active_migration(ctx.db, p.vm_id); !guard)
    co_return unexpected(std::move(guard.error()));
  NLOG_DEBUG(kLogTarget, "vms-suspend: uid={}, vm_id={}", ctx.caller.uid, p.vm_id);
  if (!suspend::feature_enabled(ctx)) co_return unexpected(error::ClusterError::SuspendResumeDisabled());

  // The checks: visible, its vDC granted, not locked, running. Nothing written.
  const std::int32_t uid = ctx.caller.uid;
  const bool unrestricted = ctx.grants.is_global;
  const auth::CallerGrants& grants = ctx.grants;
  auto checked = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return failure(e); },
      [&](db::Tx& tx) -> Result<void, TxFailure> {
        auto summary = vmdb::fetch_vm_power_summary(tx, uid, p.vm_id, unrestricted);
        if (!summary) return unexpected(std::move(summary.error()));
        if (!*summary) return unexpected(DispatcherError(VmError::SuspendVmNotFound(p.vm_id)));
        // Access is settled before the lock and the status are read, so a caller without a grant
        // on the vDC learns neither.
        if (!power::grants_allow_vdc(grants, (*summary)->vdc))
          return unexpected(DispatcherError(error::AccessDenied{}));
        auto locked = vmdb::fetch_vm_locked(tx, p.vm_id);
        if (!locked) return unexpected(std::move(locked.error()));
        if (*locked) return unexpected(DispatcherError(VmError::SuspendVmLocked(p.vm_id)));
        auto status = vmdb::fetch_vm_admin_status(tx, p.vm_id);
        if (!status) return unexpected(std::move(status.error()));
        // A VM whose summary was found but whose status is missing is answered like an unknown VM.
        if (!*status) return unexpected(DispatcherError(VmError::SuspendVmNotFound(p.vm_id)));
        if (**status != kRunning) return unexpected(DispatcherError(VmError::SuspendVmNotRunning(**status)));
        return {};
      },
      frame::TxMode::Connection);
  if (!checked) co_return unexpected(std::move(checked.error()));

  auto target = co_await ctx.port<VmTargets>().command_target(p.vm_id);
  if (!target) co_return unexpected(std::move(target.error()));

  // The lock first, then the status under it, in one transaction: a request that finds the VM
  // locked (or no longer running) has written nothing, and the state saved is the one replaced.
  const bool service_vm = p.vm_id < kFirstUserVm;
  auto previous = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return failure(e); },
      [&](db::Tx& tx) -> Result<vmdb::VmWantedState, TxFailure> {
        // Two requests can both pass the first checks; the one that fails to take the lock here is
        // refused as locked. Taking the lock before reading the state is what makes the status
        // below dependable for whoever holds it.
        auto taken = vmdb::try_lock_vm(tx, p.vm_id);
        if (!taken) return unexpected(std::move(taken.error()));
        if (!*taken) return unexpected(DispatcherError(VmError::SuspendVmLocked(p.vm_id)));
        auto state = vmdb::fetch_vm_wanted_state(tx, p.vm_id);
        if (!state) return unexpected(std::move(state.error()));
        if (!*state) return unexpected(DispatcherError(VmError::SuspendVmNotFound(p.vm_id)));
        // Returning an error here also has to give up the lock just taken, which is why lock and
        // check share one transaction.
        if ((*state)->status != kRunning)
          return unexpected(DispatcherError(VmError::SuspendVmNotRunning((*state)->status)));
        // VM 29 is still a service VM, VM 30 the first user VM. A service VM is locked and sent
        // the command like the others, but its wanted state is left alone, so the undo below gets
        // no state to restore for it.
        if (!service_vm) {
          // The binding is written as read: a suspend moves the VM nowhere.
          auto written = vmdb::swap_vm_wanted_state(tx, p.vm_id, kSuspended, (*state)->rhost, std::nullopt);
          if (!written) return unexpected(std::move(written.error()));
        }
        // The state as read before the swap, so the undo has the old status and binding to put
        // back.
        return **state;
      });
  if (!previous) co_return unexpected(std::move(previous.error()));
  // Registered before anything else is awaited: from here every way out releases the lock and
  // puts the status back.
  suspend::undo_lock_and_claim(ctx, p.vm_id, kSuspended, service_vm ? std::nullopt : std::optional(*previous), kRunning);

  // node is always given, remote_node only for a remote target: a VM served remotely on node 7 has
  // 7 in both, one served locally on node 4 has node 4 and no remote_node. The context records
  // running as the previous status, which the check under the lock has just confirmed.
  co_return co_await suspend::relay_vm_command(
      ctx,
      {.vm_id = p.vm_id,
       .item_error = &item_error,
       .remote_node = target->remote ? std::optional(target->node) : std::nullopt,
       .node = target->node,
       .vi_params = json{{"vm_id", p.vm_id}},
       .context = suspend::prev_status_context(kRunning, std::nullopt, std::nullopt, false)});
}

const frame::RouteRow kVmsSuspendRoute = frame::route<&vms_suspend>("vms-suspend", kLogTarget);

}  // namespace ndd::methods::vm
