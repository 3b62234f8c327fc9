/*
 * Checks a request to grow a VM's disk, locks the VM and relays the new volume size to the storage
 * agent. vms_disk_resize first reads the VM, then the disk, then the vDC's usage, each read giving
 * what the next check needs. All refusals on the request come before the lock, so they leave
 * nothing to release. The answer to the client is not made here: the method ends with Relayed once
 * the command is out.
 */
#include "methods/vm/vms_disk_resize.hpp"

#include <fmt/format.h>

#include "auth/grants.hpp"
#include "core/types/cluster_options.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/entities/vm/summaries.hpp"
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

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_disk_resize";
constexpr std::int64_t kMiB = 1048576;

// Takes plain text, so it serves for database errors, for a malformed guid and as the error maker
// handed to lock_vm_for_request.
DispatcherError db_error(std::string text) { return VmError::DiskResizeDbError(std::move(text)); }

}  // namespace

// Gathers the failures instead of stopping at the first: an id of 0 with a size of 0 reports both.
std::optional<std::string> VmsDiskResizeParams::validate() const {
  return joined_failures({id < 1 ? std::optional(params::range_failure("vm_id", 1, id)) : std::nullopt,
                          disk_guid.empty() ? std::optional(empty_text_failure("disk_guid")) : std::nullopt,
                          size < 1 ? std::optional(params::range_failure("size", 1, size)) : std::nullopt});
}

boost::asio::awaitable<frame::MethodResult> vms_disk_resize(frame::RouteContext& ctx, VmsDiskResizeParams p) {
  if (auto guard = co_await ensure_no_active_migration(ctx.db, p.id); !guard)
    co_return unexpected(std::move(guard.error()));
  // The lookup below needs the guid in decimal form; text that cannot be converted is refused
  // before the VM is read.
  const auto guid = disk_guid_decimal(p.disk_guid);
  if (!guid) co_return unexpected(db_error(fmt::format("Bad disk_guid: {}", p.disk_guid)));
  NLOG_DEBUG(kLogTarget, "vms-disk-resize: uid={}, vm_id={}, disk_guid={}, size={}", ctx.caller.uid, p.id,
             p.disk_guid, p.size);

  const std::int32_t uid = ctx.caller.uid;
  const bool unrestricted = ctx.grants.is_global;
  // The read is limited by the caller's uid unless the grants are global; no row is answered as
  // not found, before access to the vDC is judged.
  auto vm = co_await ctx.db.with_connection(
      [&](db::Tx& tx) { return vmdb::fetch_vm_node_role(tx, uid, p.id, unrestricted); });
  if (!vm) co_return unexpected(db_error(vm.error().text()));
  if (!*vm) co_return unexpected(DispatcherError(VmError::DiskResizeVmNotFound(p.id)));
  if (!power::grants_allow_vdc(ctx.grants, (*vm)->vdc)) co_return unexpected(DispatcherError(error::AccessDenied{}));
  // A VM without a recorded version counts as 0 and is refused like one below 4.
  if ((*vm)->hw_version.value_or(0) < 4) co_return unexpected(DispatcherError(VmError::DiskResizeHwVersionMesh()));

  auto disk = co_await ctx.db.with_connection([&](db::Tx& tx) { return vmdb::fetch_vm_disk_size(tx, p.id, *guid); });
  if (!disk) co_return unexpected(db_error(disk.error().text()));
  if (!*disk) co_return unexpected(DispatcherError(VmError::DiskResizeDiskNotFound(p.id, p.disk_guid)));
  // The agent addresses the volume by this name, so a disk without one cannot be resized.
  if ((*disk)->name.empty()) co_return unexpected(DispatcherError(VmError::DiskResizeDiskNoName(p.disk_guid)));

  // Grow only, by whole MiB, up to the cluster's maximum.
  const std::int64_t current = (*disk)->volsize;
  if (p.size <= current) co_return unexpected(DispatcherError(VmError::DiskResizeSizeTooSmall(p.size, current)));
  // The size itself must be a multiple of 1 MiB, and the growth at least that much. From 11010048
  // bytes (10.5 MiB), 11534336 (11 MiB) grows by only 524288 and is refused; 12582912 (12 MiB)
  // passes.
  if (p.size - current < kMiB || p.size % kMiB != 0)
    co_return unexpected(DispatcherError(VmError::DiskResizeGranularity()));
  if (p.size > ctx.cluster_options().max_disk_size)
    co_return unexpected(DispatcherError(VmError::DiskResizeExceedsMax()));
  // Kept as a fraction: growing by 512 MiB counts as 0.5, where whole numbers would give 0 and
  // slip past the quota.
  const double delta_gb = static_cast<double>(p.size - current) / static_cast<double>(kMiB) / 1024.0;
  NLOG_DEBUG(kLogTarget, "vms-disk-resize: disk resize delta == {:.6f} GB", delta_gb);

  const std::int32_t vdc = (*vm)->vdc;
  auto usage = co_await ctx.db.with_connection([&](db::Tx& tx) { return db::entities::vdc::fetch_vdc_quota_usage(tx, vdc); });
  // A missing usage row is treated like a failed read: without the figures the resize is refused.
  if (!usage || !*usage) co_return unexpected(DispatcherError(VmError::DiskResizeQuotaInternalError()));
  // Only the growth is added, as the disk's current size is not new space. With 99 used and a
  // quota of 100, 0.5 more passes; with 100 used it is refused.
  if (const auto quota = (*usage)->quota_space_gb;
      quota && static_cast<double>((*usage)->space_used_gb) + delta_gb > static_cast<double>(*quota))
    co_return unexpected(DispatcherError(VmError::DiskResizeStorageQuotaDepleted()));

  if (auto locked = co_await lock_vm_for_request(ctx, p.id, &db_error, VmError::DiskResizeVmLocked()); !locked)
    co_return unexpected(std::move(locked.error()));

  const std::string rpc_id = ctx.request.id.to_string();
  const std::string& name = (*disk)->name;
  // Kept with the pending record, apart from the command: it has the VM id, guid and size that the
  // agent's body does not carry together.
  json stored = {{"id", p.id}, {"disk_guid", p.disk_guid}, {"size", p.size}, {"disk_name", name}};
  // The agent gets its own method name, not the client's, under the client's request id. volsize
  // is the full new size, not the growth.
  const json body = {{"jsonrpc", "2.0"},
                     {"id", rpc_id},
                     {"method", "filesystems-set"},
                     {"params", {{"nodeId", 0}, {"fs_name", name}, {"properties", {{"volsize", p.size}}}}}};
  const std::int32_t node = (*vm)->current_node;
  if (auto sent = co_await relay_to_storage(ctx, node, body, disk_job(ctx, p.id, true),
                                            disk_vi(ctx, p.id, std::move(stored), std::nullopt, std::nullopt));
      !sent)
    co_return unexpected(std::move(sent.error()));
  NLOG_INFO(kLogTarget, "vms-disk-resize: rpc_id={} vm_id={} disk_guid={} new_size={} → relayed to node_id={}", rpc_id,
            p.id, p.disk_guid, p.size, node);
  co_return frame::Relayed{};
}

const frame::RouteRow kVmsDiskResizeRoute = frame::route<&vms_disk_resize>("vms-disk-resize", kLogTarget);

}  // namespace ndd::methods::vm
