#include "methods/vm/vms_remove.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "auth/grants.hpp"
#include "config/config.hpp"
#include "db/entities/vm/admin_status.hpp"
#include "db/entities/vm/creation.hpp"
#include "db/entities/vm/deletion.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/removal.hpp"
#include "db/entities/vm/status.hpp"
#include "db/entities/vm/views.hpp"
#include "db/pool.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "error/vm.hpp"
#include "amqp/message_context.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "domain/vm/liveness.hpp"
#include "methods/vm/migration_guard.hpp"
#include "methods/vm/owned_vm_lock.hpp"
#include "methods/vm/power_common.hpp"
#include "methods/vm/relayed_setting.hpp"
#include "methods/vm/vm_targets.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/message.hpp"
#include "publish/vm.hpp"
#include "publish/vm_item.hpp"
#include "stores/contexts/vm.hpp"
#include "stores/job.hpp"
#include "stores/request_stores.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::vm {

using frame::TxFailure;
using error::DispatcherError;
using error::VmError;
using nlohmann::json;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_remove";
constexpr std::int32_t kRemoving = vmdb::kStatusRemoving;

DispatcherError failure(const TxFailure& f) {
  if (const auto* refused = std::get_if<DispatcherError>(&f.what)) return *refused;
  return VmError::RemoveDbError(std::get<db::DbError>(f.what).text());
}

DispatcherError db_error(const db::DbError& e) { return VmError::RemoveDbError(e.text()); }

// Puts the remembered admin status back while the VM still shows 9; logs what it did.
boost::asio::awaitable<void> revert_removal_mark(frame::CleanupPort port, std::int32_t vm_id,
                                                 std::int32_t previous) {
  auto db = port.db();
  auto done = co_await db.with_connection(
      [&](db::Tx& tx) { return vmdb::revert_vm_admin_status(tx, vm_id, previous, kRemoving); });
  if (!done)
    NLOG_ERROR(kLogTarget, "vms-remove: revert_vm_admin_status failed on error path vm_id={}: {}", vm_id,
               done.error().text());
  else if (*done)
    NLOG_DEBUG(kLogTarget, "vms-remove: admin status reverted to {} on error path vm_id={}", previous, vm_id);
  else
    NLOG_DEBUG(kLogTarget, "vms-remove: admin status not in {} on error path, left as is vm_id={}", kRemoving, vm_id);
}

struct Checked {
  vmdb::VmInVdcRow vm;
  vmdb::VmPoolRefRow pool;
  // The VM as its agent sees it, read without the caller's scope: absent for an orphan.
  std::optional<vmdb::VmGetV4InternalRow> row;
};

// The creations whose commands are in flight, as the request stores keep them (a clone's command
// is a "vms-create" too): a port of the vm area.
class PendingCreations {
 public:
  static PendingCreations from(const frame::PortSource& source) { return PendingCreations(source.request_stores()); }

  // Whether a creation's pending command names the VM.
  boost::asio::awaitable<Result<bool, DispatcherError>> name(std::int32_t vm_id) const {
    if (!stores_) co_return unexpected(stores_.error());
    auto found = co_await (*stores_)->vi().vm_ids_in_flight({vm_id}, {"vms-create"}, 0);
    if (!found) co_return unexpected(std::move(found.error()));
    co_return found->contains(vm_id);
  }

 private:
  explicit PendingCreations(Result<const stores::RequestStores*, DispatcherError> stores) : stores_(std::move(stores)) {}
  Result<const stores::RequestStores*, DispatcherError> stores_;
};

// Why the VM may not be removed yet, none when it may: its creation is under way (its rows are
// committed and its disks not registered, its observed status is 7, or the command of a creation
// names it). Read before the agents' view, so that a VM missing from the view afterwards is no
// creation's.
boost::asio::awaitable<Result<std::optional<std::string>, DispatcherError>> creation_refusal(frame::RouteContext& ctx,
                                                                                              std::int32_t vm_id) {
  using R = Result<std::optional<std::string>, DispatcherError>;
  auto pending = co_await ctx.port<PendingCreations>().name(vm_id);
  if (!pending) co_return R(unexpected(std::move(pending.error())));
  bool creating = *pending;
  if (!creating) {
    auto written = co_await frame::method_tx(
        ctx.db, [](const db::DbError& e) { return db_error(e); },
        [&](db::Tx& tx) { return vmdb::vm_creation_in_progress(tx, vm_id); }, frame::TxMode::Connection);
    if (!written) co_return R(unexpected(std::move(written.error())));
    creating = *written;
  }
  if (!creating) co_return R(std::nullopt);
  co_return R(fmt::format("VM id={} is being created", vm_id));
}

struct Details {
  std::vector<vmdb::VmV4InternalPortRow> ports;
  std::vector<vmdb::VmV4InternalDiskRow> disks;
};

std::string orphan_message(std::int32_t vm_id) { return fmt::format("vm id=={} has been removed as orphan", vm_id); }

// The orphan path: the VM has no row in the agent-facing view. It is deleted only when no node is
// bound to it, under its lock, and once every node's agent said it does not run it.
boost::asio::awaitable<frame::MethodResult> remove_orphan(frame::RouteContext& ctx, const Checked& c) {
  const std::int32_t vm_id = c.vm.vm_id;
  if (c.vm.rhost) {
    NLOG_WARN(kLogTarget, "vms-remove: VM id={} not found in v4 view but bound to node={}, not removed as orphan",
              vm_id, *c.vm.rhost);
    co_return unexpected(VmError::RemoveVmItemError(fmt::format("VM id={} is bound to node={}", vm_id, *c.vm.rhost)));
  }
  NLOG_WARN(kLogTarget, "vms-remove: VM id={} not found in v4 view, removing as orphan", vm_id);
  auto taken = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return db_error(e); },
      [&](db::Tx& tx) { return vmdb::try_lock_vm(tx, vm_id); });
  if (!taken) co_return unexpected(std::move(taken.error()));
  if (!*taken) co_return unexpected(VmError::RemoveVmLocked());
  release_vm_lock_on_failure(ctx, vm_id);

  auto probed = co_await domain::vm::probe_vm_liveness(ctx, power::rpc_id_of(ctx));
  std::optional<std::string> refusal;
  if (!probed) {
    refusal = fmt::format("liveness of VM id={} is undetermined ({})", vm_id, probed.error().to_string());
  } else {
    const auto verdict = domain::vm::liveness_verdict(*probed, vm_id, std::nullopt);
    if (verdict.kind == domain::vm::LivenessVerdict::Kind::AliveOn || verdict.kind == domain::vm::LivenessVerdict::Kind::AliveOnTarget)
      refusal = fmt::format("VM id={} is running on node={}", vm_id, verdict.node);
    else if (verdict.kind == domain::vm::LivenessVerdict::Kind::Undetermined)
      refusal = fmt::format("liveness of VM id={} is undetermined; {}", vm_id, domain::vm::liveness_probe_summary(*probed));
  }
  if (refusal) {
    NLOG_WARN(kLogTarget, "vms-remove: {}, not removed as orphan", *refusal);
    co_return unexpected(VmError::RemoveVmItemError(std::move(*refusal)));
  }

  // The removed status and the deletion go together: a VM that stays is never shown removed.
  auto deleted = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        NLOG_ERROR(kLogTarget, "vms-remove: delete_vm failed for orphan: {}", e.text());
        return db_error(e);
      },
      [&](db::Tx& tx) -> Result<void, db::DbError> {
        if (auto status = vmdb::update_vm_status(tx, vm_id, 8, 33); !status) {
          NLOG_ERROR(kLogTarget, "vms-remove: update_vm_status failed for orphan: {}", status.error().text());
          return unexpected(std::move(status.error()));
        }
        return vmdb::delete_vm(tx, vm_id);
      });
  if (!deleted) co_return unexpected(std::move(deleted.error()));
  // The lock went with the VM's row.
  co_return frame::MethodValue(json{{"result", {{"code", 1}, {"data", {{"message", orphan_message(vm_id)}}}}}});
}

}  // namespace

std::optional<std::string> VmsRemoveParams::validate() const {
  return joined_failures({id < 1 ? std::optional(params::range_failure("id", 1, id)) : std::nullopt,
                          vdc_id < 1 ? std::optional(params::range_failure("vdc_id", 1, vdc_id)) : std::nullopt});
}

boost::asio::awaitable<frame::MethodResult> vms_remove(frame::RouteContext& ctx, VmsRemoveParams p) {
  if (auto guard = co_await ensure_no_active_migration(ctx.db, p.id); !guard)
    co_return unexpected(std::move(guard.error()));
  NLOG_DEBUG(kLogTarget, "UID {} asks to remove from vdc id={} vm id={}", ctx.caller.uid, p.vdc_id, p.id);

  const std::int32_t uid = ctx.caller.uid;
  const auth::CallerGrants& grants = ctx.grants;
  auto checked = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return failure(e); },
      [&](db::Tx& tx) -> Result<Checked, TxFailure> {
        auto vm = vmdb::fetch_vm_in_vdc(tx, uid, grants.is_global, p.vdc_id, p.id);
        if (!vm) return unexpected(std::move(vm.error()));
        if (!*vm) return unexpected(DispatcherError(VmError::RemoveVmNotFound(p.id)));
        if (!power::grants_allow_vdc(grants, (*vm)->vdc_id)) return unexpected(DispatcherError(error::AccessDenied{}));
        auto pool = vmdb::fetch_vm_pool(tx, p.id);
        if (!pool) return unexpected(std::move(pool.error()));
        if (!*pool) return unexpected(DispatcherError(VmError::RemovePoolNotFound()));
        auto version = vmdb::fetch_vm_hw_version(tx, p.id);
        if (!version) return unexpected(std::move(version.error()));
        if (!*version || !**version || ***version < 4)
          return unexpected(DispatcherError(VmError::RemoveVersionUnavailable(p.id)));
        return Checked{std::move(**vm), std::move(**pool), std::nullopt};
      },
      frame::TxMode::Connection);
  if (!checked) co_return unexpected(std::move(checked.error()));
  // A VM being created has no row in the agents' view until its disks are registered: it is no
  // orphan, and its creation answers its client.
  auto creating = co_await creation_refusal(ctx, p.id);
  if (!creating) co_return unexpected(std::move(creating.error()));
  if (*creating) {
    NLOG_WARN(kLogTarget, "vms-remove: {}, not removed", **creating);
    co_return unexpected(VmError::RemoveVmItemError(std::move(**creating)));
  }
  // Unscoped: whether the VM is an orphan does not depend on who asks.
  auto row = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return failure(e); },
      [&](db::Tx& tx) -> Result<std::optional<vmdb::VmGetV4InternalRow>, TxFailure> {
        auto found = vmdb::fetch_vm_get_v4_internal(tx, uid, p.id, true);
        if (!found) return unexpected(DispatcherError(VmError::RemoveVmItemError(found.error().text())));
        return std::move(*found);
      },
      frame::TxMode::Connection);
  if (!row) co_return unexpected(std::move(row.error()));
  checked->row = std::move(*row);
  if (!checked->row) co_return co_await remove_orphan(ctx, *checked);

  auto details = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return failure(e); },
      [&](db::Tx& tx) -> Result<Details, TxFailure> {
        auto ports = vmdb::fetch_vm_network_ports_internal(tx, p.id);
        if (!ports) return unexpected(DispatcherError(VmError::RemoveVmItemError(ports.error().text())));
        auto disks = vmdb::fetch_vm_disks_internal(tx, p.id);
        if (!disks) return unexpected(DispatcherError(VmError::RemoveVmItemError(disks.error().text())));
        auto locked = vmdb::fetch_vm_locked(tx, p.id);
        if (!locked) return unexpected(std::move(locked.error()));
        if (*locked) return unexpected(DispatcherError(VmError::RemoveVmLocked()));
        auto clones = vmdb::fetch_vm_clones(tx, p.id);
        if (!clones) return unexpected(std::move(clones.error()));
        if (!clones->empty()) {
          json list = json::array();
          for (const auto& clone : *clones) list.push_back({{"id", clone.id}, {"name", clone.name}});
          return unexpected(DispatcherError(VmError::RemoveVmHasClones(p.id, json{{"clones", std::move(list)}})));
        }
        return Details{std::move(*ports), std::move(*disks)};
      },
      frame::TxMode::Connection);
  if (!details) co_return unexpected(std::move(details.error()));
  json item = publish::build_vm_agent_item(*checked->row, details->ports, details->disks);

  // The lock, the status it replaces and the status 9 in one transaction: the status remembered
  // is the one overwritten, and a request that finds the VM locked has written nothing.
  auto previous = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) { return failure(e); },
      [&](db::Tx& tx) -> Result<std::int32_t, TxFailure> {
        auto taken = vmdb::try_lock_vm(tx, p.id);
        if (!taken) return unexpected(std::move(taken.error()));
        if (!*taken) return unexpected(DispatcherError(VmError::RemoveVmLocked()));
        auto status = vmdb::fetch_vm_admin_status(tx, p.id);
        if (!status) return unexpected(std::move(status.error()));
        if (!*status) return unexpected(DispatcherError(VmError::RemovePoolNotFound()));
        if (p.id >= vmdb::kFirstUserVmId) {
          if (auto marked = vmdb::set_vm_admin_status(tx, p.id, kRemoving); !marked)
            return unexpected(std::move(marked.error()));
        }
        return **status;
      });
  if (!previous) co_return unexpected(std::move(previous.error()));
  // Registered before anything else is awaited: from here every way out releases the lock, then
  // puts the status back (registered first, run last).
  std::optional<std::int32_t> remembered;
  if (stores::contexts::is_saved_admin_status(*previous))
    remembered = *previous;
  else
    NLOG_DEBUG(kLogTarget, "vms-remove: admin status {} is not in the vm.status dictionary, revert disabled vm_id={}",
               *previous, p.id);
  if (remembered) {
    ctx.on_failure([port = ctx.cleanup(), vm_id = p.id, status = *remembered]() -> boost::asio::awaitable<void> {
      co_await revert_removal_mark(port, vm_id, status);
    });
  }
  release_vm_lock_on_failure(ctx, p.id);

  const std::optional<std::int32_t> rhost = checked->vm.rhost;
  auto node = co_await ctx.port<VmTargets>().pool_node(rhost, checked->pool.pool_name);
  if (!node) co_return unexpected(std::move(node.error()));
  json params = {{"id", p.id}, {"vdc_id", p.vdc_id}, {"item", std::move(item)}};
  if (rhost) params["node_id"] = *rhost;
  const std::string rpc_id = power::rpc_id_of(ctx);
  auto message = publish::vi_node_message(ctx.config(), *node, rpc_id,
                                          publish::agent_request_body(rpc_id, ctx.method(), std::move(params)));
  if (!message) co_return unexpected(std::move(message.error()));

  stores::ViRecord vi{.rpc_id = rpc_id,
                      .method = std::string(ctx.method()),
                      .vm_id = p.id,
                      .params = json{{"api_version", 4}, {"vm_id", p.id}},
                      .jobs_required = 1,
                      .pool_guid = checked->pool.pool_guid,
                      .pool_name = checked->pool.pool_name};
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = std::string(ctx.method()),
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .required = 1,
                        .vm_id = p.id,
                        .vm_locked = true};
  if (remembered) job.internal = json{{"prev_admin_status", *remembered}}.dump();
  // A failed store or publish removes both records again: no time-out answers a second time.
  auto sent = co_await ctx.relay(frame::Pending{std::move(job), std::move(vi)},
                                 frame::AgentCommand{frame::AgentPool::Vm, std::move(*message)});
  if (!sent) co_return sent;
  NLOG_INFO(kLogTarget, "vms-remove: rpc_id={} vm_id={} → relayed to node={}", rpc_id, p.id, *node);
  co_return frame::Relayed{};
}

const frame::RouteRow kVmsRemoveRoute = frame::route<&vms_remove>("vms-remove", kLogTarget);

}  // namespace ndd::methods::vm
