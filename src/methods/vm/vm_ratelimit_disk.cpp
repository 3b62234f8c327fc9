/*
 * Writes one disk's limits to the database and, unless the VM is stopped, relays them to the VM's
 * agent. Each limit has three states (left out, null, number), which read_ratelimit and
 * ratelimit_param keep apart all the way to the update, the command and the stored record. The
 * handler runs its checks first, then takes the lock, writes, and either unlocks and answers or
 * reads the agent's view and relays.
 */
#include "methods/vm/vm_ratelimit_disk.hpp"

#include <fmt/format.h>

#include "auth/grants.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/views.hpp"
#include "db/entities/vm/vm_disk.hpp"
#include "db/pool.hpp"
#include "error/vm.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "frame/pending.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/disk_relay.hpp"
#include "methods/vm/migration_guard.hpp"
#include "methods/vm/power_common.hpp"
#include "methods/vm/relayed_setting.hpp"
#include "methods/vm/vm_targets.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/message.hpp"
#include "publish/vm.hpp"
#include "publish/vm_item.hpp"
#include "stores/job.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::vm {

using error::DispatcherError;
using error::VmError;
using nlohmann::json;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_ratelimit_disk";

// Also handed by address to lock_vm_for_request, so a database failure while locking reads the
// same as one in the checks.
DispatcherError db_error(std::string text) { return VmError::RatelimitDiskDbError(std::move(text)); }

// The limits given, as the command and the request's record carry them.
void add_limits(json& out, const VmRatelimitDiskParams& p) {
  // A null limit is copied, since it means "clear"; only one left out is skipped. With mbps_limit
  // 200 and iops_limit null both keys are added; with iops_limit left out, only mbps_limit is. A
  // discarded value must not get in, because it has no valid JSON text.
  if (!p.mbps_limit.is_discarded()) out["mbps_limit"] = p.mbps_limit;
  if (!p.iops_limit.is_discarded()) out["iops_limit"] = p.iops_limit;
}

// The lock this request took, released where the request ends at once; a failure changes nothing
// of the answer.
boost::asio::awaitable<void> unlock_quietly(frame::RouteContext& ctx, std::int32_t vm_id) {
  (void)co_await ctx.db.with_connection([&](db::Tx& tx) { return vmdb::unlock_vm(tx, vm_id); });
}

}  // namespace

// Null is kept as a JSON null rather than dropped, which is what sets it apart from the discarded
// default of a member not given.
params::Decoded<json> read_ratelimit(const json& v) {
  if (v.is_null()) return json(nullptr);
  auto n = params::read_value<std::int32_t>(v);
  if (!n) return unexpected(std::move(n.error()));
  return json(*n);
}

// The get cannot meet another type, as read_ratelimit lets only null or a 32-bit integer into the
// member. A discarded member gives present false, null gives present true without a value, and 200
// gives present true with 200.
RatelimitParam ratelimit_param(const json& member) {
  if (member.is_discarded()) return {};
  if (member.is_null()) return {.present = true};
  return {.present = true, .value = member.get<std::int32_t>()};
}

std::string format_limit_param(const RatelimitParam& limit) {
  if (!limit.present) return "absent";
  if (!limit.value) return "null";
  return std::to_string(*limit.value);
}

// Both conditions are evaluated before the call, so vm_id 0 together with an empty disk_guid
// yields two failures, not just the first.
std::optional<std::string> VmRatelimitDiskParams::validate() const {
  return joined_failures({vm_id < 1 ? std::optional(params::range_failure("vm_id", 1, vm_id)) : std::nullopt,
                          disk_guid.empty() ? std::optional(empty_text_failure("disk_guid")) : std::nullopt});
}

boost::asio::awaitable<frame::MethodResult> vm_ratelimit_disk(frame::RouteContext& ctx, VmRatelimitDiskParams p) {
  if (auto guard = co_await ensure_no_active_migration(ctx.db, p.vm_id); !guard)
    co_return unexpected(std::move(guard.error()));
  const RatelimitParam mbps_limit = ratelimit_param(p.mbps_limit);
  const RatelimitParam iops_limit = ratelimit_param(p.iops_limit);
  NLOG_DEBUG(kLogTarget, "vm-ratelimit-disk: uid={}, vm_id={}, disk_guid={}, mbps_limit={}, iops_limit={}",
             ctx.caller.uid, p.vm_id, p.disk_guid, format_limit_param(mbps_limit), format_limit_param(iops_limit));
  // The queries below use this converted guid, while the error texts, the command and the stored
  // record carry the caller's own spelling.
  const auto guid = disk_guid_decimal(p.disk_guid);
  if (!guid) co_return unexpected(DispatcherError(VmError::RatelimitDiskBadGuid(p.disk_guid)));
  // A null counts as present, so a request that only clears a limit passes; one that gives neither
  // has nothing to change and is refused before any lock.
  if (!mbps_limit.present && !iops_limit.present)
    co_return unexpected(DispatcherError(VmError::RatelimitDiskNoLimitParams()));

  const std::int32_t uid = ctx.caller.uid;
  const bool unrestricted = ctx.grants.is_global;
  // This lookup and the disk count after it do not depend on the caller. They come first so that
  // an unknown VM, a disk not on the VM and a VM the caller has no access to each get a refusal of
  // their own.
  auto exists = co_await ctx.db.with_connection([&](db::Tx& tx) { return vmdb::vm_exists(tx, p.vm_id); });
  if (!exists) co_return unexpected(db_error(exists.error().text()));
  if (!*exists) co_return unexpected(DispatcherError(VmError::RatelimitDiskVmNotExists(p.vm_id)));
  auto assigned =
      co_await ctx.db.with_connection([&](db::Tx& tx) { return vmdb::count_vm_disk_assignments(tx, p.vm_id, *guid); });
  if (!assigned) co_return unexpected(db_error(assigned.error().text()));
  if (*assigned <= 0) co_return unexpected(DispatcherError(VmError::RatelimitDiskDiskNotFound(p.vm_id, p.disk_guid)));
  auto access = co_await ctx.db.with_connection(
      [&](db::Tx& tx) { return vmdb::fetch_vm_disk_access(tx, uid, p.vm_id, *guid, unrestricted); });
  if (!access) co_return unexpected(db_error(access.error().text()));
  if (!*access) co_return unexpected(DispatcherError(VmError::RatelimitDiskVmNotFound(p.vm_id)));
  auto vdc = co_await ctx.db.with_connection([&](db::Tx& tx) { return vmdb::fetch_vm_vdc(tx, p.vm_id); });
  if (!vdc) co_return unexpected(db_error(vdc.error().text()));
  if (!*vdc) co_return unexpected(DispatcherError(VmError::RatelimitDiskVmNotFound(p.vm_id)));
  // A second test beside the access row: that query was given the uid, this one holds the VM's vDC
  // against the grants.
  if (!power::grants_allow_vdc(ctx.grants, **vdc)) co_return unexpected(DispatcherError(error::AccessDenied{}));
  const vmdb::VmDiskAccessRow& row = **access;
  // A missing hardware version counts as 0 and is refused like 3; 4 is the lowest that passes.
  if (row.hw_version.value_or(0) < 4) co_return unexpected(DispatcherError(VmError::RatelimitDiskHwVersionTooLow()));
  // The command below dereferences the slot without another look, so this test has to stay ahead
  // of it.
  if (!row.slot) co_return unexpected(DispatcherError(VmError::RatelimitDiskNoSlot(p.vm_id, p.disk_guid)));

  // The last of the refusals that leave the database's limits as they were; from here on the
  // limits are written.
  if (auto locked = co_await lock_vm_for_request(ctx, p.vm_id, &db_error, VmError::RatelimitDiskVmLocked()); !locked)
    co_return unexpected(std::move(locked.error()));

  // The limits first: they stay whatever happens afterwards.
  const vmdb::DiskLimit mbps{mbps_limit.present, mbps_limit.value};
  const vmdb::DiskLimit iops{iops_limit.present, iops_limit.value};
  auto written = co_await ctx.db.with_connection([&](db::Tx& tx) -> Result<void, db::DbError> {
    // A failed update returns at once, so the VM is marked modified only after its limits were
    // written.
    if (auto r = vmdb::update_disk_ratelimit(tx, *guid, mbps, iops); !r) return r;
    return vmdb::touch_vm_modified(tx, p.vm_id);
  });
  if (!written) co_return unexpected(DispatcherError(VmError::RatelimitDiskUpdateFailed(written.error().text())));

  // This way out is a success and sends no command, so no agent reply will come to release the
  // lock; it has to be released here.
  if (row.vm_status <= 1) {
    co_await unlock_quietly(ctx, p.vm_id);
    NLOG_INFO(kLogTarget, "vm-ratelimit-disk: vm_id={} stopped, ratelimit set immediately", p.vm_id);
    co_return json{{"message", "Ratelimit has been set"}};
  }

  // The agent's view, read after the write: it carries the new limits.
  const std::int32_t vm_id = p.vm_id;
  auto vm_row = co_await ctx.db.with_connection(
      [&](db::Tx& tx) { return vmdb::fetch_vm_get_v4_internal(tx, uid, vm_id, unrestricted); });
  if (!vm_row) {
    NLOG_ERROR(kLogTarget, "vm-ratelimit-disk: fetch_vm_get_v4_internal error: {}", vm_row.error().text());
    co_return unexpected(DispatcherError(VmError::RatelimitDiskVmItemError(vm_id)));
  }
  // A VM with no row is answered like a failed read, but only the failed read is logged.
  if (!*vm_row) co_return unexpected(DispatcherError(VmError::RatelimitDiskVmItemError(vm_id)));
  auto view = co_await ctx.db.with_connection([&](db::Tx& tx) -> Result<power::AgentView, db::DbError> {
    auto ports = vmdb::fetch_vm_network_ports_internal(tx, vm_id);
    if (!ports) return unexpected(std::move(ports.error()));
    auto disks = vmdb::fetch_vm_disks_internal(tx, vm_id);
    if (!disks) return unexpected(std::move(disks.error()));
    // The row is moved out of vm_row here; later steps must read view->row.
    return power::AgentView{std::move(**vm_row), std::move(*ports), std::move(*disks)};
  });
  if (!view) co_return unexpected(DispatcherError(VmError::RatelimitDiskVmItemError(vm_id)));
  // rhost comes from the access row read before the lock, the rest of the item from the fresh
  // view.
  json params = {{"item", publish::build_ratelimit_agent_item(view->row, view->ports, view->disks, row.rhost)}, {"vm_id", p.vm_id}, {"disk_guid", p.disk_guid}, {"slot", *row.slot}};
  add_limits(params, p);
  // The record kept for the reply holds only what was asked for: the item, slot and node_id go to
  // the agent alone.
  json stored = {{"vm_id", p.vm_id}, {"disk_guid", p.disk_guid}};
  add_limits(stored, p);
  // Sent only for a VM that has an rhost. For one without, pool_node below still yields the node
  // to address, but the command does not name it.
  if (row.rhost) params["node_id"] = *row.rhost;

  auto node = co_await ctx.port<VmTargets>().pool_node(row.rhost, view->row.pool_name.value_or(""));
  if (!node) co_return unexpected(std::move(node.error()));
  const std::string rpc_id = ctx.request.id.to_string();
  // The same rpc_id goes into the message, its body and the log line. params is moved away here,
  // which is why stored was built separately.
  auto message = publish::vi_node_message(ctx.config(), *node, rpc_id,
                                          publish::agent_request_body(rpc_id, ctx.method(), std::move(params)));
  if (!message) co_return unexpected(std::move(message.error()));
  // Both records travel with the command in one relay call, and the lock stays held when it
  // succeeds.
  auto sent = co_await ctx.relay(
      frame::Pending{disk_job(ctx, p.vm_id, true),
                     disk_vi(ctx, p.vm_id, std::move(stored), view->row.pool, view->row.pool_name.value_or(""))},
      frame::AgentCommand{frame::AgentPool::Vm, std::move(*message), publish::kViNodeTexts});
  if (!sent) co_return unexpected(std::move(sent.error()));
  NLOG_INFO(kLogTarget, "vm-ratelimit-disk: rpc_id={} vm_id={} → relayed to node={}", rpc_id, p.vm_id, *node);
  co_return frame::Relayed{};
}

const frame::RouteRow kVmRatelimitDiskRoute = frame::route<&vm_ratelimit_disk>("vm-ratelimit-disk", kLogTarget);

}  // namespace ndd::methods::vm
