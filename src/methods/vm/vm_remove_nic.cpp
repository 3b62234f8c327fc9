/*
 * Runs its checks in one callback on one connection and carries what later steps need out of it in
 * a Checked; only then does it lock the VM, build the agent's view of it and relay the command.
 * Inside the callback a failure is either a raw database error, worded by the lambda given to
 * method_tx, or a finished DispatcherError that names the check. Whether the request took the lock
 * itself travels on to the relay as lock_taken. The success path ends in Relayed, as the agent's
 * reply is what answers the client.
 */
#include "methods/vm/vm_remove_nic.hpp"

#include <fmt/format.h>

#include "auth/grants.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/nic_access.hpp"
#include "db/entities/vm/views.hpp"
#include "db/pool.hpp"
#include "error/vm.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/migration_guard.hpp"
#include "methods/vm/nic_common.hpp"
#include "methods/vm/power_common.hpp"
#include "methods/vm/relayed_setting.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

using error::DispatcherError;
using error::VmError;
using frame::TxFailure;
using nlohmann::json;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_remove_nic";
// The one status accepted here. Status 10, which vm-remove-disk also lets through, is refused.
constexpr std::int32_t kStopped = 1;

DispatcherError db_error(std::string text) { return VmError::RemoveNicDbError(std::move(text)); }

// What outlives the check phase: the rows read in the callback end with it, so the pool and the
// node map are moved in here.
struct Checked {
  vmdb::VmPoolJoinRow pool;
  nic::PoolNodes nodes;
};

}  // namespace

std::optional<std::string> VmRemoveNicParams::validate() const {
  // Both ranges are tested before joining, so vm_id 0 with port_id 0 reports two failures at once.
  return joined_failures({vm_id < 1 ? std::optional(params::range_failure("vm_id", 1, vm_id)) : std::nullopt,
                          port_id < 1 ? std::optional(params::range_failure("port_id", 1, port_id)) : std::nullopt});
}

boost::asio::awaitable<frame::MethodResult> vm_remove_nic(frame::RouteContext& ctx, VmRemoveNicParams p) {
  if (auto guard = co_await ensure_no_active_migration(ctx.db, p.vm_id); !guard)
    co_return unexpected(std::move(guard.error()));
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "vm-remove-nic: uid={}, vm_id={}, port_id={}", uid, p.vm_id, p.port_id);

  // Every check before anything is written.
  const bool unrestricted = ctx.grants.is_global;
  const auth::CallerGrants& grants = ctx.grants;
  // The steps inside only read, so the callback runs in TxMode::Connection, unlike the updating
  // call in vm_set, which keeps the default mode.
  auto checked = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return db_error(e.text()); },
      [&](db::Tx& tx) -> Result<Checked, TxFailure> {
        auto access = vmdb::fetch_vm_remove_nic_access(tx, uid, p.vm_id, p.port_id, unrestricted);
        // Passed on unworded: the first lambda turns it into RemoveNicDbError. A lookup that needs
        // another error has to build it itself, as the VM row and the node map do below.
        if (!access) return unexpected(std::move(access.error()));
        if (!*access) return unexpected(DispatcherError(VmError::RemoveNicVmPortNotFound(p.vm_id, p.port_id)));
        auto vdc = vmdb::fetch_vm_vdc(tx, p.vm_id);
        if (!vdc) return unexpected(std::move(vdc.error()));
        // A VM without a vDC gets the same answer as a missing port, since there is nothing to
        // hold against the grants.
        if (!*vdc) return unexpected(DispatcherError(VmError::RemoveNicVmPortNotFound(p.vm_id, p.port_id)));
        if (!power::grants_allow_vdc(grants, **vdc)) return unexpected(DispatcherError(error::AccessDenied{}));

        auto row = vmdb::fetch_vm_get_v4(tx, uid, p.vm_id, unrestricted);
        // Logged and worded here, because a raw return would come out as the general database
        // error and not as RemoveNicVmItemError.
        if (!row) {
          NLOG_ERROR(kLogTarget, "vm-remove-nic: fetch_vm_get_v4 error: {}", row.error().text());
          return unexpected(DispatcherError(VmError::RemoveNicVmItemError(row.error().text())));
        }
        if (!*row)
          return unexpected(DispatcherError(VmError::RemoveNicVmItemError(fmt::format("VM {} not found", p.vm_id))));
        // A missing version counts as 0 and so fails this check.
        if ((*row)->hw_version.value_or(0) < 4) return unexpected(DispatcherError(VmError::RemoveNicHwVersionTooLow()));
        if ((*row)->status_id != kStopped) {
          NLOG_ERROR(kLogTarget, "vm id=={} must be stopped in order to remove nic", p.vm_id);
          return unexpected(DispatcherError(VmError::RemoveNicVmMustBeStopped(p.vm_id)));
        }

        auto pool = vmdb::fetch_vm_pool_via_join(tx, p.vm_id);
        if (!pool) return unexpected(std::move(pool.error()));
        if (!*pool) return unexpected(DispatcherError(VmError::RemoveNicPoolNotFound(p.vm_id)));
        auto nodes = db::entities::storage::fetch_pool_current_nodes(tx);
        if (!nodes) return unexpected(DispatcherError(VmError::RemoveNicPoolMapError()));
        return Checked{std::move(**pool), std::move(*nodes)};
      },
      frame::TxMode::Connection);
  if (!checked) co_return unexpected(std::move(checked.error()));

  // Two different answers: an empty result means locking failed and ends the request, while the
  // value inside says whether this request took the lock. The relay needs that value to know which
  // lock it may release.
  auto locked = co_await nic::lock_vm_for_reply(ctx, p.vm_id, &db_error);
  if (!locked) co_return unexpected(std::move(locked.error()));

  // Asked for after the lock, so that the view sent to the agent is one read while the VM is held.
  // The error to report is built beforehand and passed in.
  auto item = co_await nic::storage_vm_item(ctx, p.vm_id, p.port_id, VmError::RemoveNicVmItemStorError(p.vm_id));
  if (!item) co_return unexpected(std::move(item.error()));
  // The iterator points into checked->nodes, so `checked` must stay untouched until the log line
  // after the relay.
  const auto node = checked->nodes.find(checked->pool.pool_guid);
  // A pool without a node gets the same error as a node map that could not be read.
  if (node == checked->nodes.end()) co_return unexpected(VmError::RemoveNicPoolMapError());

  const std::string rpc_id = ctx.request.id.to_string();
  // The record names the port: the agent's confirmation is what removes it.
  auto sent = co_await nic::relay_to_storage(
      ctx, {.node = node->second,
            .vm_id = p.vm_id,
            .lock_taken = *locked,
            .command = {{"id", rpc_id}, {"method", "vm-remove-nic"}, {"params", std::move(*item)}},
            .vi_params = {{"id", p.vm_id}, {"port_id", p.port_id}},
            .pool_guid = checked->pool.pool_guid,
            .pool_name = checked->pool.pool_name.value_or("")});
  // Nothing in the database was deleted on the way here, so a failed relay leaves no port to
  // restore.
  if (!sent) co_return unexpected(std::move(sent.error()));
  NLOG_INFO(kLogTarget, "vm-remove-nic: rpc_id={} vm_id={} port_id={} → relayed to node_id={}", rpc_id, p.vm_id,
            p.port_id, node->second);
  co_return frame::Relayed{};
}

const frame::RouteRow kVmRemoveNicRoute = frame::route<&vm_remove_nic>("vm-remove-nic", kLogTarget);

}  // namespace ndd::methods::vm
