/*
 * Rewrites the vDC of a VM in the database, with the checks and the update in one transaction.
 * vm_change_vdc hands change_vdc_locked to method_tx; the function takes the VM's lock, runs its
 * checks in a fixed order, updates the row and unlocks it. The first check that fails ends the
 * work with its own error, and the success message is built only after method_tx has reported
 * success.
 */
#include "methods/vm/vm_change_vdc.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "db/entities/migration/state.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/tenancy.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "methods/vm/power_common.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_change_vdc";

constexpr frame::MethodArea kChangeVdcArea{
    kLogTarget, [](std::string text) -> error::DispatcherError { return error::VmError::ChangeVdcDbError(std::move(text)); }};

namespace entities = db::entities::vm;
using frame::TxFailure;
using error::DispatcherError;

// Shared by the grant check and the update that changed nothing, so both give the caller the same
// answer.
TxFailure denied() { return TxFailure(DispatcherError(error::AccessDenied{})); }

// The caller may move the VM only out of the vDC it names, and only between vDCs it is granted.
bool may_move(const frame::RouteContext& ctx, const VmChangeVdcParams& p, std::int32_t current_vdc) {
  // With grants for vDCs 4 and 7 and a VM in 4, a move from 4 to 7 passes. A request naming 7 as
  // the source fails, although both vDCs are granted, because the VM is not there.
  return power::grants_allow_vdc(ctx.grants, current_vdc) && current_vdc == p.src_vdc &&
         power::grants_allow_vdc(ctx.grants, p.dst_vdc);
}

// The checks and the move, in the transaction that holds the VM's lock from its first statement
// on: nobody can lock, migrate, start or move the VM between the checks and the update.
Result<void, TxFailure> change_vdc_locked(db::Tx& tx, const frame::RouteContext& ctx,
                                          const VmChangeVdcParams& p) {
  // The outcome is kept but not judged yet. The grant check comes first, so a caller without
  // access to the VM is denied and does not learn that it is locked.
  auto taken = entities::try_lock_vm(tx, p.vm_id);
  if (!taken) return std::unexpected(TxFailure(std::move(taken.error())));
  auto vdc = entities::fetch_vm_vdc(tx, p.vm_id);
  if (!vdc) return std::unexpected(TxFailure(std::move(vdc.error())));
  if (!*vdc || !may_move(ctx, p, **vdc)) return std::unexpected(denied());
  // Someone else's lock: left as it is, and nothing of ours was written.
  if (!*taken) return std::unexpected(TxFailure(DispatcherError(error::VmError::SetVmLocked())));

  auto migration = db::entities::migration::find_active_migration(tx, p.vm_id);
  if (!migration) return std::unexpected(TxFailure(std::move(migration.error())));
  if (*migration) return std::unexpected(TxFailure(DispatcherError(error::VmError::VmMigrationInProgress())));

  auto running = entities::fetch_vm_counts_as_running(tx, p.vm_id);
  if (!running) return std::unexpected(TxFailure(std::move(running.error())));
  if (*running) return std::unexpected(TxFailure(DispatcherError(error::VmError::ChangeVdcVmNotStopped(p.vm_id))));

  // The ports keep their networks across the move, so one network missing from dst_vdc is enough
  // to refuse it. The error lists all the missing ones, joined as "a, b".
  auto absent = entities::fetch_vm_networks_absent_in_vdc(tx, p.vm_id, p.dst_vdc);
  if (!absent) return std::unexpected(TxFailure(std::move(absent.error())));
  if (!absent->empty()) {
    return std::unexpected(
        TxFailure(DispatcherError(error::VmError::ChangeVdcNetworkIncompat(fmt::format("{}", fmt::join(*absent, ", "))))));
  }

  // src_vdc goes into the update as well as into the check above, and a count of 0 is treated as a
  // denial, not as a success.
  auto moved = entities::update_vm_vdc(tx, p.vm_id, p.src_vdc, p.dst_vdc);
  if (!moved) return std::unexpected(TxFailure(std::move(moved.error())));
  if (*moved == 0) return std::unexpected(denied());

  // Unlocking before the commit makes the new vDC and the free lock visible together. The early
  // returns above do not unlock, since they rely on the rollback.
  auto released = entities::unlock_vm(tx, p.vm_id);
  if (!released) return std::unexpected(TxFailure(std::move(released.error())));
  return {};
}

}  // namespace

// Collects every failure before answering: vm_id 0, src_vdc 5 and dst_vdc -1 give two lines, the
// one for vm_id first.
std::optional<std::string> VmChangeVdcParams::validate() const {
  std::vector<std::string> failures;
  if (vm_id < 1) failures.push_back(params::range_failure("vm_id", 1, vm_id));
  if (src_vdc < 1) failures.push_back(params::range_failure("src_vdc", 1, src_vdc));
  if (dst_vdc < 1) failures.push_back(params::range_failure("dst_vdc", 1, dst_vdc));
  if (failures.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(failures, "\n"));
}

boost::asio::awaitable<frame::MethodResult> vm_change_vdc(frame::RouteContext& ctx,
                                                               VmChangeVdcParams params) {
  NLOG_DEBUG(kLogTarget, "vm-change-vdc: uid={}, vm_id={}, src_vdc={}, dst_vdc={}", ctx.caller.uid, params.vm_id,
             params.src_vdc, params.dst_vdc);
  auto changed = co_await frame::method_tx(
      ctx.db, kChangeVdcArea, "vm-change-vdc",
      [&](db::Tx& tx) { return change_vdc_locked(tx, ctx, params); });
  if (!changed) co_return std::unexpected(std::move(changed.error()));

  NLOG_INFO(kLogTarget, "VM id=={} updated with no errors", params.vm_id);
  co_return nlohmann::json{{"message", "Changed without errors"}};
}

const frame::RouteRow kVmChangeVdcRoute = frame::route<&vm_change_vdc>("vm-change-vdc", kLogTarget);

}  // namespace ndd::methods::vm
