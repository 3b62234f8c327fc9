/*
 * Validates a request for a new disk, reserves what it needs and hands the work to the storage
 * agent. Checks on the request alone run first, then those that read the VM, its disks and the
 * vDC's usage. Only after these is a sequence number drawn and the VM locked, so an earlier
 * refusal has nothing to undo. Two JSON objects are then built from the same values: one kept with
 * the pending request, one sent to the agent. The handler ends without a result of its own, as the
 * agent's reply completes the request.
 */
#include "methods/vm/vms_add_disk.hpp"

#include <array>

#include <fmt/format.h>

#include "auth/grants.hpp"
#include "core/types/cluster_options.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/summaries.hpp"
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

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_add_disk";
constexpr std::int64_t kGiB = 1073741824;
constexpr std::int32_t kAgentSlotOffset = 9;  // the agents and the database number slots 10..14
constexpr std::size_t kLongestLabel = 127;    // bytes

// A named function because it is also passed by address to lock_vm_for_request, which needs it to
// word its own database failures.
DispatcherError db_error(std::string text) { return VmError::AddDiskDbError(std::move(text)); }

bool is_sector_size(std::int32_t v) { return v == 512 || v == 4096; }

// The defaults stand for whichever half the request leaves out, so sending only logical = 4096
// gives 4096/4096.
struct Sectors {
  std::int32_t logical = 512;
  std::int32_t physical = 4096;
};

// The size, sectors, limits and label, in this order; the sector sizes chosen.
Result<Sectors, DispatcherError> check_disk(const VmsAddDiskParams& p, std::int64_t max_size) {
  if (p.size < kGiB) return unexpected(DispatcherError(VmError::AddDiskMinSize()));
  if (p.size > max_size) return unexpected(DispatcherError(VmError::AddDiskMaxSize()));
  Sectors s;
  if (p.sector_size) {
    if (p.sector_size->logical) {
      if (!is_sector_size(*p.sector_size->logical)) return unexpected(DispatcherError(VmError::AddDiskBadSectorLogical()));
      s.logical = *p.sector_size->logical;
    }
    if (p.sector_size->physical) {
      if (!is_sector_size(*p.sector_size->physical))
        return unexpected(DispatcherError(VmError::AddDiskBadSectorPhysical()));
      s.physical = *p.sector_size->physical;
    }
  }
  // Both divisions are checked since the sizes may differ: with 512/4096, a size of 1073742336 (1
  // GiB + 512) passes the first and fails the second with remainder 512.
  if (p.size % s.logical != 0) return unexpected(DispatcherError(VmError::AddDiskSizeNotMultipleLogical()));
  if (p.size % s.physical != 0) return unexpected(DispatcherError(VmError::AddDiskSizeNotMultiplePhysical()));
  // With only 512 and 4096 possible here, this refuses just one pair: logical 4096 with physical
  // 512.
  if (s.physical < s.logical)
    return unexpected(DispatcherError(VmError::AddDiskLogicalBiggerPhysical(s.logical, s.physical)));
  if (p.mbps_limit && (*p.mbps_limit < 0 || *p.mbps_limit > 99999))
    return unexpected(DispatcherError(VmError::AddDiskBadMbpsLimit()));
  if (p.iops_limit && (*p.iops_limit < 0 || *p.iops_limit > 999999999))
    return unexpected(DispatcherError(VmError::AddDiskBadIopsLimit()));
  // size() counts bytes, so a UTF-8 label with multi-byte characters reaches the limit in fewer
  // than 127 characters.
  if (p.label && p.label->size() > kLongestLabel) return unexpected(DispatcherError(VmError::AddDiskBadLabelLength()));
  return s;
}

// The slot of the client's numbering: the one asked for when it is free, else the lowest free.
Result<std::int32_t, DispatcherError> choose_slot(const VmsAddDiskParams& p, const std::vector<vmdb::VmV4DiskRow>& disks) {
  // Counts rows, not slots: five disks fill the VM even if some of their stored numbers fall
  // outside 10..14.
  if (disks.size() >= 5) return unexpected(DispatcherError(VmError::AddDiskNoFreeSlots()));
  // Six entries let the client's slot 1..5 serve as the index directly; entry 0 stays unused.
  std::array<bool, 6> occupied{};
  for (const auto& d : disks) {
    // A stored 12 marks client slot 3. A number outside 10..14 is skipped, which also keeps the
    // index inside the array.
    const std::int32_t slot = d.slot - kAgentSlotOffset;
    if (slot >= 1 && slot <= 5) occupied[static_cast<std::size_t>(slot)] = true;
  }
  if (p.slot) {
    // Both range checks must come before the lookup below, which uses the requested slot as an
    // array index.
    if (*p.slot > 5) return unexpected(DispatcherError(VmError::AddDiskSlotOutOfRangeHigh(*p.slot)));
    if (*p.slot < 1) return unexpected(DispatcherError(VmError::AddDiskSlotOutOfRangeLow(*p.slot)));
    if (occupied[static_cast<std::size_t>(*p.slot)]) return unexpected(DispatcherError(VmError::AddDiskSlotOccupied(*p.slot)));
    return *p.slot;
  }
  for (std::int32_t slot = 1; slot <= 5; ++slot) {
    if (occupied[static_cast<std::size_t>(slot)]) continue;
    NLOG_DEBUG(kLogTarget, "vms-add-disk: auto-inserted slot == {}", slot);
    return slot;
  }
  return unexpected(DispatcherError(VmError::AddDiskNoFreeSlotsLeft()));
}

// Keeps the member present with null when the value is absent, so the stored record has the same
// keys for each request.
json optional_json(const auto& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

// Both fields are tested before returning, so a bad vm_id does not keep a bad size from being
// examined. Only positivity is required here; the 1 GiB minimum belongs to check_disk and has its
// own error.
std::optional<std::string> VmsAddDiskParams::validate() const {
  return joined_failures({vm_id < 1 ? std::optional(params::range_failure("vm_id", 1, vm_id)) : std::nullopt,
                          size < 1 ? std::optional(params::range_failure("size", 1, size)) : std::nullopt});
}

// "/pools/tank/vm" becomes "tank/vm". The prefix includes its final slash, so "/pools" alone, like
// a name already without the prefix, comes back unchanged.
std::string agent_root_dataset_name(const std::string& name) {
  constexpr std::string_view kPools = "/pools/";
  if (name.starts_with(kPools)) return name.substr(kPools.size());
  return name;
}

boost::asio::awaitable<frame::MethodResult> vms_add_disk(frame::RouteContext& ctx, VmsAddDiskParams p) {
  if (auto guard = co_await ensure_no_active_migration(ctx.db, p.vm_id); !guard)
    co_return unexpected(std::move(guard.error()));
  NLOG_DEBUG(kLogTarget, "vms-add-disk: uid={}, vm_id={}, size={}", ctx.caller.uid, p.vm_id, p.size);
  auto sectors = check_disk(p, ctx.cluster_options().max_disk_size);
  if (!sectors) co_return unexpected(std::move(sectors.error()));

  const std::int32_t uid = ctx.caller.uid;
  const bool unrestricted = ctx.grants.is_global;
  auto vm = co_await ctx.db.with_connection(
      [&](db::Tx& tx) { return vmdb::fetch_vm_node_role(tx, uid, p.vm_id, unrestricted); });
  if (!vm) co_return unexpected(db_error(vm.error().text()));
  // The outer result tells a failed query from a successful one, the inner optional whether a row
  // came back; both must be tested before (*vm)-> is used.
  if (!*vm) co_return unexpected(DispatcherError(VmError::AddDiskVmNotFound(p.vm_id)));
  if (!power::grants_allow_vdc(ctx.grants, (*vm)->vdc)) co_return unexpected(DispatcherError(error::AccessDenied{}));
  // A VM with no recorded hardware version counts as 0 and is refused.
  if ((*vm)->hw_version.value_or(0) < 4) co_return unexpected(DispatcherError(VmError::AddDiskHwVersionTooLow()));

  auto row = co_await ctx.db.with_connection(
      [&](db::Tx& tx) { return vmdb::fetch_vm_get_v4(tx, uid, p.vm_id, unrestricted); });
  if (!row) co_return unexpected(DispatcherError(VmError::AddDiskVmItemError(row.error().text())));
  // A missing row is reported as an item error here, unlike the first lookup, which has already
  // answered for a VM that was not found.
  if (!*row) co_return unexpected(DispatcherError(VmError::AddDiskVmItemError(fmt::format("VM {} not found", p.vm_id))));
  auto disks = co_await ctx.db.with_connection([&](db::Tx& tx) { return vmdb::fetch_vm_v4_disks(tx, p.vm_id); });
  if (!disks) co_return unexpected(db_error(disks.error().text()));
  auto slot = choose_slot(p, *disks);
  if (!slot) co_return unexpected(std::move(slot.error()));

  const std::int64_t size_gb = p.size / kGiB;
  NLOG_DEBUG(kLogTarget, "vms-add-disk: new disk size (GB) == {}", size_gb);
  const std::int32_t vdc = (*vm)->vdc;
  auto usage = co_await ctx.db.with_connection([&](db::Tx& tx) { return db::entities::vdc::fetch_vdc_quota_usage(tx, vdc); });
  // A failed query and a vDC without a usage row give the same error, so no disk is added while
  // usage is unknown.
  if (!usage || !*usage) co_return unexpected(DispatcherError(VmError::AddDiskQuotaInternalError()));
  // No quota means no limit. Reaching the quota exactly is allowed: with 90 used and a quota of
  // 100, a 10 GB disk passes and an 11 GB one is refused.
  if (const auto quota = (*usage)->quota_space_gb; quota && (*usage)->space_used_gb + size_gb > *quota)
    co_return unexpected(DispatcherError(VmError::AddDiskStorageQuotaDepleted()));

  // Its own statement: the number stays drawn whatever happens next.
  auto sequence = co_await ctx.db.with_connection([&](db::Tx& tx) { return vmdb::next_disk_sequence(tx, p.vm_id); });
  if (!sequence) co_return unexpected(DispatcherError(VmError::AddDiskSequencerError(sequence.error().text())));

  // Taken after the sequence number is drawn, so a request refused because the VM is locked still
  // uses up a number.
  if (auto locked = co_await lock_vm_for_request(ctx, p.vm_id, &db_error, VmError::AddDiskVmLocked()); !locked)
    co_return unexpected(std::move(locked.error()));

  // Refers into `row`, which lives in the coroutine frame and so outlasts the awaits below.
  const vmdb::VmGetV4Row& v4 = **row;
  const std::string rpc_id = ctx.request.id.to_string();
  // Kept for the reply's handling: it holds the client's slot number, and the limits and label,
  // which the agent's command does not carry.
  json stored = {{"vm_id", p.vm_id},
                 {"size", p.size},
                 {"slot", *slot},
                 {"ssl", sectors->logical},
                 {"ssp", sectors->physical},
                 {"iops_limit", optional_json(p.iops_limit)},
                 {"mbps_limit", optional_json(p.mbps_limit)},
                 {"label", optional_json(p.label)},
                 {"sequence", *sequence}};
  // The agent gets its own numbering, so client slot 3 goes out as 12, and the VM under "id"
  // instead of "vm_id". Size, sectors and sequence must match the stored record, since both
  // describe one disk.
  const json body = {{"jsonrpc", "2.0"},
                     {"method", "vms-add-disk"},
                     {"id", rpc_id},
                     {"params",
                      {{"id", p.vm_id},
                       {"pool_name", v4.pool_name.value_or("")},
                       {"pool", v4.pool},
                       {"root_dataset", v4.root_dataset.value_or("")},
                       {"root_dataset_name", agent_root_dataset_name(v4.root_dataset_name.value_or(""))},
                       {"sequence", *sequence},
                       {"size", p.size},
                       {"slot", *slot + kAgentSlotOffset},
                       {"ssl", sectors->logical},
                       {"ssp", sectors->physical}}}};
  const std::int32_t node = (*vm)->current_node;
  // Both records use the same request id and VM as the command; `stored` is moved away here and
  // must not be read afterwards.
  if (auto sent = co_await relay_to_storage(ctx, node, body, disk_job(ctx, p.vm_id, true),
                                            disk_vi(ctx, p.vm_id, std::move(stored), v4.pool, v4.pool_name.value_or("")));
      !sent)
    co_return unexpected(std::move(sent.error()));
  NLOG_INFO(kLogTarget, "vms-add-disk: rpc_id={} vm_id={} slot={} size={} → relayed to node_id={}", rpc_id, p.vm_id,
            *slot, p.size, node);
  co_return frame::Relayed{};
}

const frame::RouteRow kVmsAddDiskRoute = frame::route<&vms_add_disk>("vms-add-disk", kLogTarget);

}  // namespace ndd::methods::vm
