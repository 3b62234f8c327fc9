/*
 * Handles a balloon change as two short transactions followed by a relay to the VM's agent. The
 * first transaction only reads and refuses, and yields the row whose rhost the relay needs later.
 * The second takes the VM lock and swaps the stored value, handing back the old one so that the
 * cleanups registered next can restore it. The order lock, write, register cleanups, relay has to
 * stay: a failure between the commit and the registration would leave the VM locked with a value
 * its agent had not received.
 */
#include "methods/vm/vms_balloon.hpp"

#include "auth/grants.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/runtime_settings.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/migration_guard.hpp"
#include "methods/vm/owned_vm_lock.hpp"
#include "methods/vm/power_common.hpp"
#include "methods/vm/relayed_setting.hpp"
#include "domain/vm/speculative_setting.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/contexts/vm.hpp"

namespace ndd::methods::vm {

using frame::TxFailure;
using error::DispatcherError;
using error::VmError;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_balloon";

// A refusal passes through unchanged, while a database error becomes BalloonDbError with its text.
// Both transactions use it for their own errors too, since a bare DbError converts to TxFailure.
DispatcherError failure(const TxFailure& f) {
  if (const auto* refused = std::get_if<DispatcherError>(&f.what)) return *refused;
  return VmError::BalloonDbError(std::get<db::DbError>(f.what).text());
}

// Given by address to relay_setting as its item_error, so texts from the shared relay come out as
// this method's own error kind.
DispatcherError item_error(std::string text) { return VmError::BalloonVmItemError(std::move(text)); }

}  // namespace

// Both checks run, so a request with vm_id 0 and bytes -1 gets both failures in one answer. Zero
// bytes is valid and means no whole page.
std::optional<std::string> VmsBalloonParams::validate() const {
  return joined_failures({vm_id < 1 ? std::optional(params::range_failure("vm_id", 1, vm_id)) : std::nullopt,
                          bytes < 0 ? std::optional(params::range_failure("bytes", 0, bytes)) : std::nullopt});
}

BalloonRequest balloon_request(std::int64_t bytes) {
  // Integer division drops the remainder: 10000 bytes give page 2 and 8192 stored bytes, while
  // 4095 give page 0 and no stored value. Multiplying back cannot overflow, as the product is no
  // larger than the input.
  const std::int64_t page = bytes / kBalloonPageBytes;
  return {page, page >= 1 ? std::optional(page * kBalloonPageBytes) : std::nullopt};
}

boost::asio::awaitable<frame::MethodResult> vms_balloon(frame::RouteContext& ctx, VmsBalloonParams p) {
  if (auto guard = co_await ensure_no_active_migration(ctx.db, p.vm_id); !guard)
    co_return unexpected(std::move(guard.error()));
  NLOG_DEBUG(kLogTarget, "vms-balloon: uid={}, vm_id={}, bytes={}", ctx.caller.uid, p.vm_id, p.bytes);

  // The checks: visible, its vDC granted, a balloon slot, not locked. Nothing written.
  const std::int32_t uid = ctx.caller.uid;
  const bool unrestricted = ctx.grants.is_global;
  const auth::CallerGrants& grants = ctx.grants;
  auto access = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return failure(e); },
      [&](db::Tx& tx) -> Result<vmdb::VmBalloonAccessRow, TxFailure> {
        auto row = vmdb::fetch_vm_balloon_access(tx, uid, p.vm_id, unrestricted);
        if (!row) return unexpected(std::move(row.error()));
        // An empty row and, below, a missing vDC both answer BalloonVmNotFound with the same id,
        // so the client cannot tell which lookup came up empty.
        if (!*row) return unexpected(DispatcherError(VmError::BalloonVmNotFound(p.vm_id)));
        auto vdc = vmdb::fetch_vm_vdc(tx, p.vm_id);
        if (!vdc) return unexpected(std::move(vdc.error()));
        if (!*vdc) return unexpected(DispatcherError(VmError::BalloonVmNotFound(p.vm_id)));
        if (!power::grants_allow_vdc(grants, **vdc)) return unexpected(DispatcherError(error::AccessDenied{}));
        if (!(*row)->balloon_slot) return unexpected(DispatcherError(VmError::BalloonNoSlot(p.vm_id)));
        // Only an early refusal: another request can still lock the VM after this read. The
        // try_lock_vm in the next transaction decides.
        auto locked = vmdb::fetch_vm_locked(tx, p.vm_id);
        if (!locked) return unexpected(std::move(locked.error()));
        if (*locked) return unexpected(DispatcherError(VmError::BalloonVmLocked(p.vm_id)));
        return std::move(**row);
      },
      frame::TxMode::Connection);
  if (!access) co_return unexpected(std::move(access.error()));

  // The lock first, then the previous value and the new one under it, in one transaction: a
  // request that finds the VM locked has written nothing, and the value read is the one replaced.
  const BalloonRequest request = balloon_request(p.bytes);
  auto previous = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return failure(e); },
      [&](db::Tx& tx) -> Result<std::optional<std::int64_t>, TxFailure> {
        auto taken = vmdb::try_lock_vm(tx, p.vm_id);
        if (!taken) return unexpected(std::move(taken.error()));
        if (!*taken) return unexpected(DispatcherError(VmError::BalloonVmLocked(p.vm_id)));
        // Three layers to tell apart: a database error, no row for the VM, and a row whose stored
        // request is empty. The last is a valid previous value and is returned as it is.
        auto prev = vmdb::fetch_vm_balloon_bytes_req(tx, p.vm_id);
        if (!prev) return unexpected(std::move(prev.error()));
        if (!*prev) return unexpected(DispatcherError(VmError::BalloonVmNotFound(p.vm_id)));
        // For less than one page stored_bytes is empty, and that empty value replaces the old one.
        if (auto written = vmdb::update_vm_balloon_bytes_req(tx, p.vm_id, request.stored_bytes); !written)
          return unexpected(std::move(written.error()));
        return **prev;
      });
  if (!previous) co_return unexpected(std::move(previous.error()));
  // Registered before anything else is awaited: from here every way out puts the value back and
  // then releases the lock.
  const stores::contexts::PrevVmSetting written{
      stores::contexts::PrevVmSetting::Balloon{.applied = request.stored_bytes, .prev = *previous}};
  // The lock release is registered before the revert because the revert has to run first. Swapped,
  // the VM would be unlocked while it still held the failed value.
  release_vm_lock_on_failure(ctx, p.vm_id);
  domain::vm::revert_setting_on_failure(ctx, p.vm_id, written);

  // The agent gets the page count, not the bytes asked for, which keeps it in step with the stored
  // value: 1073741824 bytes go out as page 262144.
  auto sent = co_await relay_setting(ctx,
                                     {.vm_id = p.vm_id,
                                      .item_error = &item_error,
                                      .rhost = access->rhost,
                                      .unpooled_item_when_bound = true,
                                      .node_id_when_bound = true,
                                      .params = {{"page", request.page}, {"vm_id", p.vm_id}}},
                                     written, true);
  if (!sent) co_return unexpected(std::move(sent.error()));
  // Logs the bytes as requested, which can be more than the rounded figure that was stored.
  NLOG_INFO(kLogTarget, "vms-balloon: rpc_id={} vm_id={} bytes={} → relayed to node={}", ctx.request.id.to_string(),
            p.vm_id, p.bytes, *sent->node);
  co_return frame::Relayed{};
}

const frame::RouteRow kVmsBalloonRoute = frame::route<&vms_balloon>("vms-balloon", kLogTarget);

}  // namespace ndd::methods::vm
