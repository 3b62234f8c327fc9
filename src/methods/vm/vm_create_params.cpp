/*
 * Turns the loosely typed parameters of a new VM into checked values in two stages.
 * parse_vms_create_params decodes the record and makes the checks that need nothing else; the
 * single rules then run one by one on fields still held as raw JSON, so that a missing, a mistyped
 * and an out-of-range value can each get its own error. The cluster limits, the OS profile's
 * minimum disk size and the vDC's networks are passed in by the caller. Nothing here touches the
 * database or keeps state, and the first broken rule ends a check.
 */
#include "methods/vm/vm_create_params.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/integer.hpp"
#include "core/types/cluster_options.hpp"
#include "core/types/text.hpp"
#include "error/vm.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

using error::DispatcherError;
using error::VmError;
using nlohmann::json;

namespace {

// Named by hand because decode_pool_selector logs without a request context to take a target from.
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_create";
// 512 MiB, in bytes.
constexpr std::int64_t kMinRam = 536870912;
// 10 MiB, in bytes, for a disk in any slot.
constexpr std::int64_t kMinDisk = 10485760;

// An explicit JSON null counts as not sent, which is why the rules below test this and not the
// optional alone.
bool present(const std::optional<json>& v) { return v && !v->is_null(); }

}  // namespace

// An absent name or RAM passes here and is refused later by require_vm_name and require_ram. The
// alignment of RAM is tested only here, so a caller that skips this function must check it itself.
Result<VmsCreateParams, DispatcherError> parse_vms_create_params(const json* params) {
  // The request keeps its own copy; the record is decoded from this one.
  const std::optional<json> copy = params ? std::optional<json>(*params) : std::nullopt;
  auto decoded = params::decode_record<VmsCreateParams>(copy ? &*copy : nullptr, VmsCreateParams::kFields);
  if (!decoded) return unexpected(DispatcherError::JsonRpcValidationError(std::move(decoded.error())));
  bool bad_name = false;
  bool bad_ram = false;
  // Trimming serves the test only; the name keeps its surrounding spaces.
  if (decoded->name && core::types::trim_unicode_white_space(*decoded->name).empty()) bad_name = true;
  if (decoded->ram) {
    // RAM that does not read as an integer is let through, since require_ram has a more exact
    // error for it. 536870913 leaves a remainder of 1 and is refused.
    if (auto ram = core::json_value_as_i64(*decoded->ram); ram && *ram % 4096 != 0) bad_ram = true;
  }
  if (bad_name) return unexpected(VmError::CreateBadName("name param is empty or whitespace-only"));
  if (bad_ram) return unexpected(VmError::CreateRamNotAligned());
  return std::move(*decoded);
}

Result<VmsCreateParams, DispatcherError> VmsCreateParams::parse(const jsonrpc::JsonRpcRequest& request) {
  return parse_vms_create_params(request.params ? &*request.params : nullptr);
}

Result<std::string, DispatcherError> require_vm_name(const std::optional<std::string>& name) {
  if (!name) return unexpected(VmError::CreateBadName("No param name at all"));
  return *name;
}

// Both bounds are inclusive: exactly 536870912 passes, and so does exactly max_ram_size.
Result<std::int64_t, DispatcherError> require_ram(const std::optional<json>& ram,
                                                  const core::types::ClusterOptions& options) {
  if (!present(ram)) return unexpected(VmError::CreateBadRamMissing());
  const auto value = core::json_value_as_i64(*ram);
  if (!value) return unexpected(VmError::CreateBadRamNotNumeric());
  if (*value < kMinRam) return unexpected(VmError::CreateBadRamValue());
  if (*value > options.max_ram_size) return unexpected(VmError::CreateRamExceedsMax(options.max_ram_size));
  return *value;
}

Result<std::int32_t, DispatcherError> require_cpus(const std::optional<json>& cpus,
                                                   const core::types::ClusterOptions& options) {
  if (!present(cpus)) return unexpected(VmError::CreateBadCpusMissing());
  const auto value = core::json_value_as_i32(*cpus);
  if (!value) return unexpected(VmError::CreateBadCpusNotNumeric());
  if (*value < 1) return unexpected(VmError::CreateBadCpusValue());
  // Both sides are widened to 64 bits, so the comparison does not depend on the type of vcpu_max.
  if (static_cast<std::int64_t>(*value) > static_cast<std::int64_t>(options.vcpu_max))
    return unexpected(VmError::CreateVcpuMaxExceeded(options.vcpu_max));
  return *value;
}

// Checks the form only: zero and negative numbers pass, and whether such a vDC exists is left to
// the caller.
Result<std::int32_t, DispatcherError> require_vdc_id(const std::optional<json>& vdc_id) {
  if (!present(vdc_id)) return unexpected(VmError::CreateBadVdcIdMissing());
  const auto value = core::json_value_as_i32(*vdc_id);
  if (!value) return unexpected(VmError::CreateBadVdcIdNotNumeric());
  return *value;
}

Result<std::int32_t, DispatcherError> service_id_rule(const std::optional<json>& service_id, bool unrestricted) {
  // The restricted case comes first, so a malformed service id from such a caller is ignored
  // rather than refused.
  if (!unrestricted || !present(service_id)) return 0;
  const auto value = core::json_value_as_i32(*service_id);
  if (!value || *value < 0 || *value > 99) return unexpected(VmError::CreateBadServiceId());
  return *value;
}

// A value that is not a string and a string that is no UUID share one error; only absence or null
// has its own.
Result<core::Uuid, DispatcherError> require_os_profile(const std::optional<json>& os_profile) {
  if (!present(os_profile)) return unexpected(VmError::CreateOsProfileMissing());
  if (!os_profile->is_string()) return unexpected(VmError::CreateOsProfileBadValue());
  auto id = core::Uuid::parse(os_profile->get_ref<const std::string&>());
  if (!id) return unexpected(VmError::CreateOsProfileBadValue());
  return *id;
}

// Without a value the priority is 1, the lowest of the accepted 1 to 20.
Result<std::int32_t, DispatcherError> cpu_priority_rule(const std::optional<json>& cpu_priority) {
  if (!present(cpu_priority)) return 1;
  const auto value = core::json_value_as_i32(*cpu_priority);
  if (!value) return unexpected(VmError::CreateCpuPriorityBadValue());
  if (*value < 1 || *value > 20) return unexpected(VmError::CreateCpuPriorityOutOfRange());
  return *value;
}

// Numbers below 100 are never taken as a pool's guid: 0 to 2 mean the automatic choice and the
// rest are refused. So 1 gives none, 50 an error and 100 the text "100". Integers and numeric
// strings follow the same rule; fractions, booleans, arrays and objects are refused.
Result<std::optional<std::string>, DispatcherError> decode_pool_selector(const std::optional<json>& value) {
  using Out = Result<std::optional<std::string>, DispatcherError>;
  if (!present(value)) return std::optional<std::string>();
  // Shared by the integer and string branches; callers pass only numbers below 100, negative ones
  // included.
  const auto small = [](std::int64_t n) -> Out {
    if (n >= 0 && n <= 2) {
      NLOG_DEBUG(kLogTarget, "pool_selector={} is deprecated, treating as auto", n);
      return std::optional<std::string>();
    }
    return unexpected(DispatcherError(VmError::CreatePoolSelectorInvalid()));
  };
  if (value->is_number_integer()) {
    // Checked before the signed read, which would turn 18446744073709551615 into -1.
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return unexpected(VmError::CreatePoolSelectorInvalid());
    const auto n = value->get<std::int64_t>();
    if (n < 100) return small(n);
    return std::optional<std::string>(fmt::format("{}", n));
  }
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    // Text that yields no 64-bit integer is not refused here but handed on as it came. choose_pool
    // later rejects what is not decimal text, so "tank" passes here and fails there.
    if (auto n = core::parse_int_or_none<std::int64_t>(text); n && *n <= 99) return small(*n);
    return std::optional<std::string>(text);
  }
  return unexpected(VmError::CreatePoolSelectorInvalid());
}

// Uses the same test as image_active_on in the pool choice; the two must agree on what counts as
// active. An absent map, or one that is not an object, gives an empty list.
std::vector<std::string> active_pools_of_profile(const std::optional<json>& per_pool_status) {
  std::vector<std::string> out;
  if (!per_pool_status || !per_pool_status->is_object()) return out;
  for (const auto& [name, entry] : per_pool_status->items()) {
    if (!entry.is_object()) continue;
    auto status = entry.find("status");
    if (status != entry.end() && status->is_string() && status->get_ref<const std::string&>() == "active")
      out.push_back(name);
  }
  return out;
}

namespace {

// The caller supplies the default and the error, so one function serves both the logical and the
// physical size. Only 512 and 4096 are accepted.
Result<std::int32_t, DispatcherError> sector_size(const std::optional<json>& value, std::int32_t fallback,
                                                  DispatcherError refusal) {
  if (!present(value)) return fallback;
  const auto n = core::json_value_as_i32(*value);
  if (!n || (*n != 512 && *n != 4096)) return unexpected(std::move(refusal));
  return *n;
}

}  // namespace

// An absent list is an error, but an empty one passes and gives no disks. Within an item the order
// of the checks decides which error is reported when several rules are broken.
Result<std::vector<DiskRequest>, DispatcherError> check_disk_items(const std::optional<std::vector<json>>& disks,
                                                                const core::Uuid& profile, std::int64_t min_size,
                                                                const core::types::ClusterOptions& options) {
  if (!disks) return unexpected(DispatcherError::JsonRpcValidationError(params::missing_field("disks")));
  std::vector<DiskRequest> out;
  std::set<std::int32_t> slots;
  for (const auto& item : *disks) {
    auto disk = params::read_value<DiskInput>(item);
    if (!disk) return unexpected(DispatcherError::JsonRpcValidationError(fmt::format("disk: {}", disk.error())));
    if (disk->slot < 1 || disk->slot > 5) return unexpected(VmError::CreateDiskSlotOutOfRange());
    if (disk->size < kMinDisk || disk->size > options.max_disk_size)
      return unexpected(VmError::CreateDiskSizeOutOfRange());
    // The profile's minimum applies to slot 1 wherever it stands in the list; disks in other slots
    // need only the general minimum.
    if (disk->slot == 1 && disk->size < min_size)
      return unexpected(VmError::CreateDiskMinSizeForProfile(profile, min_size));
    // The cast turns a negative limit into a huge number, -1 into 4294967295, so one comparison
    // refuses both ends. Zero passes.
    if (disk->mbps_limit && static_cast<std::uint32_t>(*disk->mbps_limit) > 99999u)
      return unexpected(VmError::CreateDiskBadMbpsLimit(disk->slot));
    if (disk->iops_limit && static_cast<std::uint32_t>(*disk->iops_limit) > 999999999u)
      return unexpected(VmError::CreateDiskBadIopsLimit(disk->slot));
    // The length is counted in bytes, so a label with multi-byte characters reaches the limit with
    // fewer than 127 of them.
    if (disk->label && disk->label->size() > 127) return unexpected(VmError::CreateDiskBadLabelLength(disk->slot));
    // Stands in for a missing sector_size object, so that both sizes take their defaults just as
    // when only the members are missing.
    const std::optional<json> no_value;
    const auto& sectors = disk->sector_size;
    auto logical = sector_size(sectors ? sectors->logical : no_value, 512, VmError::CreateSectorLogicalBadValue());
    if (!logical) return unexpected(std::move(logical.error()));
    auto physical =
        sector_size(sectors ? sectors->physical : no_value, 4096, VmError::CreateSectorPhysicalBadValue());
    if (!physical) return unexpected(std::move(physical.error()));
    if (disk->size % *logical != 0) return unexpected(VmError::CreateDiskSizeNotMultipleLogical());
    // With the defaults 512 and 4096, a size of 10486272 is a multiple of 512 but leaves 512 over
    // 4096 and is refused; it passes when physical is sent as 512.
    if (disk->size % *physical != 0) return unexpected(VmError::CreateDiskSizeNotMultiplePhysical());
    // Only logical 4096 with physical 512 can fail here. Sending logical 4096 alone is fine,
    // because physical defaults to 4096.
    if (*logical > *physical) return unexpected(VmError::CreateSectorLogicalGtPhysical(*logical, *physical));
    // insert reports false when an earlier item already took the slot.
    if (!slots.insert(disk->slot).second) return unexpected(VmError::CreateDiskDuplicateSlot(disk->slot));
    out.push_back(DiskRequest{disk->slot, disk->size, disk->mbps_limit, disk->iops_limit, std::move(disk->label),
                           *logical, *physical});
  }
  return out;
}

std::int64_t requested_space_gb(const std::vector<DiskRequest>& disks) {
  std::int64_t bytes = 0;
  // The bytes are summed before the division, so fractions of different disks add up: two disks of
  // 1610612736 bytes give 3, where rounding each one first would give 2.
  for (const auto& d : disks) bytes += d.size;
  return bytes / 1073741824;
}

// As with disks, an absent list is refused and an empty one passes. The address and MAC texts are
// handed on without being looked at here.
Result<std::vector<db::entities::network::NetworkPortInput>, DispatcherError> check_port_items(
    const std::optional<std::vector<json>>& ports, const std::vector<db::entities::network::NetScopeRow>& scope,
    std::int32_t vdc_id) {
  if (!ports) return unexpected(DispatcherError::JsonRpcValidationError(params::missing_field("network_ports")));
  std::vector<db::entities::network::NetworkPortInput> out;
  std::set<std::int32_t> slots;
  for (const auto& item : *ports) {
    // This is the request's own NetworkPortInput; the database type of the same name is written
    // with its full namespace below.
    auto port = params::read_value<NetworkPortInput>(item);
    if (!port)
      return unexpected(DispatcherError::JsonRpcValidationError(fmt::format("network_port: {}", port.error())));
    if (port->slot < 1 || port->slot > 5) return unexpected(VmError::CreatePortSlotOutOfRange());
    // The scope row serves twice: its absence means the network is not the vDC's, and its type
    // decides the guard rule below.
    const auto network = std::ranges::find(scope, port->network_id, &db::entities::network::NetScopeRow::network_id);
    if (network == scope.end()) return unexpected(VmError::CreateNetworkNotInVdc(port->network_id, vdc_id));
    const std::int32_t ip_guard = port->ip_guard.value_or(1);
    // An absent ip_guard has become 1 by now, so only an explicit 0 is refused, and only on a
    // network whose type is not 1.
    if (ip_guard == 0 && network->network_type_id != 1) return unexpected(VmError::CreateIpGuardIsolatedOnly());
    if (!slots.insert(port->slot).second) return unexpected(VmError::CreatePortDuplicateSlot(port->slot));
    // Negative limits wrap to large unsigned numbers and are refused by the same comparison, as
    // for the disk limits.
    if (port->ratelimit_mbits && static_cast<std::uint32_t>(*port->ratelimit_mbits) > 99999u)
      return unexpected(VmError::CreatePortBadRatelimit(port->slot));
    // ip_guard is stored with its default filled in, while the other optional members stay unset
    // when they were not sent.
    out.push_back(db::entities::network::NetworkPortInput{.network_id = port->network_id,
                                                          .address = std::move(port->address),
                                                          .mac = std::move(port->mac),
                                                          .ip_guard = ip_guard,
                                                          .ratelimit_mbits = port->ratelimit_mbits,
                                                          .address_v6 = std::move(port->address_v6),
                                                          .skip_v4 = port->skip_v4,
                                                          .skip_v6 = port->skip_v6,
                                                          .slot = port->slot});
  }
  return out;
}

}  // namespace ndd::methods::vm
