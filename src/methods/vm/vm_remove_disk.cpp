/*
 * Handles the removal in three phases: lookups that only check, the hold mark, which can end the
 * request with a direct answer, and the lock followed by the relay. The disk row supplies the
 * pool's consuming flag and the dataset name; the VM row supplies status, version, pool and root
 * dataset; together they make up the command. The guid is parsed once: its decimal form goes to
 * the database, while the client's own text goes to the agent and the logs. A JSON result answers
 * the client from here, whereas Relayed leaves the answer to the agent's reply.
 */
#include "methods/vm/vm_remove_disk.hpp"

#include <fmt/format.h>

#include "auth/grants.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/views.hpp"
#include "db/entities/vm/vm_disk.hpp"
#include "db/pool.hpp"
#include "error/vm.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/disk_relay.hpp"
#include "methods/vm/migration_guard.hpp"
#include "methods/vm/power_common.hpp"
#include "methods/vm/relayed_setting.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/job.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::vm {

using error::DispatcherError;
using error::VmError;
using nlohmann::json;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_remove_disk";

// A named function and not a lambda, because its address is also handed to lock_vm_for_request to
// word errors met there.
DispatcherError db_error(std::string text) { return VmError::RemoveDiskDbError(std::move(text)); }

}  // namespace

std::optional<std::string> VmRemoveDiskParams::validate() const {
  // Both checks run before anything is joined, so vm_id 0 with an empty disk_guid reports two
  // failures and not just the first.
  return joined_failures({vm_id < 1 ? std::optional(params::range_failure("vm_id", 1, vm_id)) : std::nullopt,
                          disk_guid.empty() ? std::optional(empty_text_failure("disk_guid")) : std::nullopt});
}

boost::asio::awaitable<frame::MethodResult> vm_remove_disk(frame::RouteContext& ctx, VmRemoveDiskParams p) {
  if (auto guard = co_await ensure_no_active_migration(ctx.db, p.vm_id); !guard)
    co_return unexpected(std::move(guard.error()));
  // Validation refused only an empty text, so a text that is no guid is caught here, before the
  // first disk lookup.
  const auto guid = disk_guid_decimal(p.disk_guid);
  if (!guid) co_return unexpected(db_error(fmt::format("Bad disk_guid: {}", p.disk_guid)));
  NLOG_DEBUG(kLogTarget, "vm-remove-disk: uid={}, vm_id={}, disk_guid={}", ctx.caller.uid, p.vm_id, p.disk_guid);

  const std::int32_t uid = ctx.caller.uid;
  const bool unrestricted = ctx.grants.is_global;
  // The disk must be the VM's and lie in the VM's own pool.
  auto disk = co_await ctx.db.with_connection(
      [&](db::Tx& tx) { return vmdb::fetch_vm_disk_role(tx, uid, p.vm_id, *guid, unrestricted); });
  // Two levels to test: an empty outer result is a failed query, an empty inner one is a query
  // that found no row. The vDC and VM lookups below follow the same pattern.
  if (!disk) co_return unexpected(db_error(disk.error().text()));
  if (!*disk) co_return unexpected(DispatcherError(VmError::RemoveDiskVmNotFound(p.vm_id)));
  // This lookup takes no uid, so it says nothing about the caller; the grants check below is what
  // ties the vDC to them.
  auto vdc = co_await ctx.db.with_connection([&](db::Tx& tx) { return vmdb::fetch_vm_vdc(tx, p.vm_id); });
  if (!vdc) co_return unexpected(db_error(vdc.error().text()));
  if (!*vdc) co_return unexpected(DispatcherError(VmError::RemoveDiskVmNotFound(p.vm_id)));
  if (!power::grants_allow_vdc(ctx.grants, **vdc)) co_return unexpected(DispatcherError(error::AccessDenied{}));
  // Comes after the grants check, so a caller without the vDC gets AccessDenied and not a
  // statement about the pool.
  if (!(*disk)->consuming) co_return unexpected(DispatcherError(VmError::RemoveDiskPoolNotConsuming()));

  auto row = co_await ctx.db.with_connection(
      [&](db::Tx& tx) { return vmdb::fetch_vm_get_v4(tx, uid, p.vm_id, unrestricted); });
  if (!row) co_return unexpected(DispatcherError(VmError::RemoveDiskVmItemError(row.error().text())));
  if (!*row) co_return unexpected(DispatcherError(VmError::RemoveDiskVmItemError(fmt::format("VM {} not found", p.vm_id))));
  // Refers into `row`, which lives in the coroutine frame to the end, so `vm` stays valid across
  // the awaits below.
  const vmdb::VmGetV4Row& vm = **row;
  // A version missing from the row counts as 0 and is refused as too low.
  if (vm.hw_version.value_or(0) < 4) co_return unexpected(DispatcherError(VmError::RemoveDiskHwVersionTooLow()));
  if (vm.status_id != 1 && vm.status_id != 10)
    co_return unexpected(DispatcherError(VmError::RemoveDiskVmMustBeStopped(p.vm_id)));

  // A disk a snapshot holds stays: it is only hidden from the VM, locked or not.
  auto held = co_await ctx.db.with_connection([&](db::Tx& tx) { return vmdb::mark_held_disk(tx, *guid); });
  if (!held) co_return unexpected(DispatcherError(VmError::RemoveDiskHoldError(held.error().text())));
  if (*held) {
    NLOG_INFO(kLogTarget, "vm-remove-disk: disk {} has hold, marked on_hold=true", p.disk_guid);
    co_return json{{"message", fmt::format("disk {} has been removed", p.disk_guid)}};
  }

  if (auto locked = co_await lock_vm_for_request(ctx, p.vm_id, &db_error, VmError::RemoveDiskVmLocked()); !locked)
    co_return unexpected(std::move(locked.error()));

  const std::string rpc_id = ctx.request.id.to_string();
  // The VM is locked from here on. The returns below carry no unlock of their own, so a new step
  // that can fail belongs above the lock where possible.
  auto nodes = co_await ctx.db.with_connection([](db::Tx& tx) { return db::entities::storage::fetch_pool_current_nodes(tx); });
  if (!nodes) co_return unexpected(db_error("pool map error"));
  // The map leads from a pool to the node now serving it. A pool with no entry ends the request,
  // as the command would have no destination.
  const auto node = nodes->find(vm.pool);
  if (node == nodes->end()) co_return unexpected(db_error(fmt::format("node not found for pool {}", vm.pool)));

  // The command carries the client request's own id. Missing root dataset values are sent as empty
  // strings, so the five keys are present whatever the row holds.
  const json body = {{"id", rpc_id},
                     {"method", "vm-remove-disk"},
                     {"params",
                      {{"vm_id", p.vm_id},
                       {"disk_guid", p.disk_guid},
                       {"disk_name", (*disk)->dataset_name},
                       {"root_dataset", vm.root_dataset.value_or("")},
                       {"root_dataset_name", vm.root_dataset_name.value_or("")}}}};
  // The job and vi records are built here and handed over together with the command, so that the
  // relay helper deals with all three in one step.
  if (auto sent = co_await relay_to_storage(
          ctx, node->second, body, disk_job(ctx, p.vm_id, true),
          disk_vi(ctx, p.vm_id, json{{"vm_id", p.vm_id}, {"disk_guid", p.disk_guid}}, vm.pool,
                  vm.pool_name.value_or("")));
      !sent)
    co_return unexpected(std::move(sent.error()));
  NLOG_INFO(kLogTarget, "vm-remove-disk: rpc_id={} vm_id={} disk_guid={} → relayed to node_id={}", rpc_id, p.vm_id,
            p.disk_guid, node->second);
  co_return frame::Relayed{};
}

const frame::RouteRow kVmRemoveDiskRoute = frame::route<&vm_remove_disk>("vm-remove-disk", kLogTarget);

}  // namespace ndd::methods::vm
