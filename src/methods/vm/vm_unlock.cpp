/*
 * Clears a VM's lock in one database call after two gates, each of which ends the request with its
 * own error. The caller's rights are checked first, then the migration guard, and only then is the
 * lock touched.
 */
#include "methods/vm/vm_unlock.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "db/entities/vm/lock.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "methods/vm/migration_guard.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_unlock";

}  // namespace

std::optional<std::string> VmUnlockParams::validate() const {
  if (id < 1) return params::range_failure("id", 1, id);
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> vm_unlock(frame::RouteContext& ctx, VmUnlockParams params) {
  NLOG_DEBUG(kLogTarget, "vm-unlock: uid={}, vm_id={}", ctx.caller.uid, params.id);
  // Kept ahead of the guard so that a restricted caller is refused before the database is asked
  // about the VM, and learns nothing about its migrations.
  if (auto allowed = frame::require_unrestricted(ctx, error::VmError::UnlockNotClusterMaster()); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // Must pass before the write: clearing the flag under a running migration would let other
  // requests change the VM midway.
  if (auto guard = co_await ensure_no_active_migration(ctx.db, params.id); !guard)
    co_return std::unexpected(std::move(guard.error()));

  // The id is copied into the lambda, which therefore does not depend on params.
  auto unlocked = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::VmError::UnlockDbError>,
      [vm_id = params.id](db::Tx& tx) { return db::entities::vm::unlock_vm(tx, vm_id); }, frame::TxMode::Connection);
  if (!unlocked) co_return std::unexpected(std::move(unlocked.error()));

  NLOG_INFO(kLogTarget, "vm_id={} has been unlocked", params.id);
  co_return nlohmann::json::object();
}

const frame::RouteRow kVmUnlockRoute = frame::route<&vm_unlock>("vm-unlock", kLogTarget);

}  // namespace ndd::methods::vm
