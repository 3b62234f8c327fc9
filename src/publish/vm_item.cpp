/*
 * Turns the database rows of one VM, its ports and its disks into the JSON object sent to a node
 * agent. The main builder first settles whether the VM counts as remotely started, then whether
 * its guest JSON can be read, and hands the second result to the disk builder, which adds network
 * targets only then. The rate limit variant wraps that builder, and the node binding edits a
 * finished item in place. An empty column becomes a null member, a default or a missing member,
 * depending on the field, so the choice made for each one is part of the message format.
 */
#include "publish/vm_item.hpp"

#include <fmt/format.h>

#include "core/integer.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/views.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::publish {

using nlohmann::json;
namespace vm = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_agent_item";

// Keeps the key in the item with a null value, where the `if` assignments further down leave the
// key out altogether.
template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}
// Flags built here travel as the numbers 1 and 0, not as JSON booleans.
json flag(bool v) { return v ? 1 : 0; }
json flag_or_null(const std::optional<bool>& v) { return v ? flag(*v) : json(nullptr); }

// The search resumes behind the inserted text. The replacement may therefore contain the searched
// text, as "/.vm/" to "/.vm/vm/" does, without being matched again and looping forever. `from`
// must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool digits(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

json nvmf_target(const std::optional<std::string>& address, std::string subnqn) {
  return {{"trtype", "tcp"}, {"traddr", or_null(address)}, {"trsvcid", kNvmfServicePort}, {"subnqn", std::move(subnqn)}};
}

}  // namespace

// Eats the name from the left while `whole` keeps the original for every mismatch. With
// "z01/.vm_V4/000000123/disk_000000002" the tail left over is "000000123/disk_000000002".
std::string zvol_nqn_suffix(std::string_view name) {
  // z<2 digits>/.vm_V<digit>/<9 digits>/disk_<9 digits>
  const std::string_view whole = name;
  // Shortens `name` only on a match.
  auto take = [&](std::string_view part) {
    if (!name.starts_with(part)) return false;
    name.remove_prefix(part.size());
    return true;
  };
  if (!take("z") || name.size() < 2 || !digits(name.substr(0, 2), 2)) return std::string(whole);
  name.remove_prefix(2);
  if (!take("/.vm_V") || name.empty() || !digits(name.substr(0, 1), 1)) return std::string(whole);
  name.remove_prefix(1);
  if (!take("/")) return std::string(whole);
  const std::string_view tail = name;  // <9 digits>/disk_<9 digits>
  // The parts sit at offsets 0, 9 and 15 of 24 characters. The length is tested first, because
  // substr throws when its offset lies beyond the end.
  if (tail.size() != 9 + 6 + 9 || !digits(tail.substr(0, 9), 9) || tail.substr(9, 6) != "/disk_" ||
      !digits(tail.substr(15), 9))
    return std::string(whole);
  // The checks above leave exactly one slash in the tail, so a single "." is put in.
  return replace_all(std::string(tail), "/", ".");
}

json build_vm_agent_disk_item(const vm::VmV4InternalDiskRow& d, bool vm_nvme, bool nvmf_enabled) {
  json item = {
      {"dev", "/dev/zvol/" + d.name},
      {"devtype", vm_nvme ? "nvme" : "virtio-blk"},
      {"guid", d.guid},
      {"iops_limit", or_null(d.iops_limit)},
      {"mbps_limit", or_null(d.mbps_limit)},
      {"label", or_null(d.ud_name)},
      {"size", or_null(d.volsize)},
      {"slot", d.slot},
      {"sector_size", {{"logical", d.sector_logical.value_or(512)}, {"physical", d.sector_physical.value_or(4096)}}},
  };
  // The four target members land at the top level of the disk, next to "dev" and "guid", and share
  // no key with them. Without an address "traddr" is null, but the other three are still set.
  if (nvmf_enabled) item.update(nvmf_target(d.nvmf_inet, std::string(kNqnPrefix) + zvol_nqn_suffix(d.name)));
  return item;
}

json build_vm_agent_port_item(const vm::VmV4InternalPortRow& p, std::int16_t hw_version, bool zero_based_link,
                              std::string_view link_pattern) {
  // Slot 5 gives position 1, and a port without a slot gets 15. Below, "slot" is sent as position
  // + 4, so these two go out as 5 and 19.
  const std::int64_t position = hw_version == 3 ? 1 : p.slot ? std::int64_t{*p.slot} - 4 : 15;
  // Position 1 becomes link 0 ("eth0" with the default pattern) when links count from zero, else
  // link 5 ("eth5"), the same number as the slot sent.
  const std::int64_t index = zero_based_link ? position - 1 : position + 4;
  json item = {
      {"network_id", p.network_id},
      {"port_id", p.port_id},
      {"mac", or_null(p.port_mac)},
      {"ip_guard", flag_or_null(p.ip_guard)},
      {"mac_guard", flag_or_null(p.mac_guard)},
      {"mtu", p.mtu.value_or(0)},
      {"ratelimit_mbits", or_null(p.ratelimit_mbits)},
      {"slot", position + 4},
      {"vale_switch_name", or_null(p.vale_switch_name)},
      {"backend", or_null(p.backend)},
      {"net_link_name", replace_all(std::string(link_pattern), "%d", std::to_string(index))},
      {"net_cidr", or_null(p.net_cidr)},
  };
  if (p.net_mask) item["netmask"] = *p.net_mask;
  json ipv4 = json::array();
  // At most one IPv4 entry; without an address the array stays empty rather than null.
  if (p.address)
    ipv4.push_back({{"address", *p.address}, {"gateway", or_null(p.gw)}, {"netmask", or_null(p.ci_netmask)}});
  item["ipv4"] = std::move(ipv4);
  const std::int32_t prefix = p.masklen_v6.value_or(128);
  const json gateway = p.gw_v6 ? json(fmt::format("{}/{}", *p.gw_v6, prefix)) : json(nullptr);
  json ipv6 = json::array();
  const std::string_view all = p.address_v6 ? std::string_view(*p.address_v6) : std::string_view();
  // Splits the comma-separated list and skips empty pieces: "a,,b" with prefix 64 gives "a/64" and
  // "b/64". An absent or empty list makes one pass that adds nothing. Pieces are not trimmed, and
  // all of them share the one gateway.
  for (std::size_t from = 0; from <= all.size();) {
    std::size_t to = all.find(',', from);
    if (to == std::string_view::npos) to = all.size();
    if (to > from) ipv6.push_back({{"address", fmt::format("{}/{}", all.substr(from, to - from), prefix)}, {"gateway", gateway}});
    from = to + 1;
  }
  item["ipv6"] = std::move(ipv6);
  return item;
}

json build_vm_agent_item(const vm::VmGetV4InternalRow& v, const std::vector<vm::VmV4InternalPortRow>& ports,
                         const std::vector<vm::VmV4InternalDiskRow>& disks, std::optional<bool> remote_start) {
  const bool remote = remote_start.value_or(v.remotely_started != 0);
  const std::int16_t hw = v.hw_version.value_or(4);
  json item = {
      {"id", v.vm_id},
      {"hw_version", hw},
      {"name", v.vm_name},
      {"cpus", v.cpu_count},
      {"ram", v.memory_count},
      {"os_type", v.os_type},
      {"os_profile", v.os_profile ? json(v.os_profile->to_string()) : json(nullptr)},
      {"description", or_null(v.description)},
      {"created", v.created},
      {"modified", v.modified},
      {"locked", flag_or_null(v.locked)},
      {"incarnation", v.incarnation},
      {"node", or_null(v.current_node)},
      {"rstart", flag(remote)},
      {"ndmp_address", or_null(v.ndmp_address)},
      {"cpu_priority", v.cpu_priority},
      {"vcpu_class", v.vcpu_class},
      {"GI_object", flag_or_null(v.gi_object)},
      {"boot_media_id", v.boot_media_id},
      {"gc_id", v.gc_id},
      {"gc_name", v.gc_name},
      {"root_dataset_name", or_null(v.root_dataset_name)},
      {"service", v.service},
      {"os_name", or_null(v.os_name)},
      {"disk_sequencer", v.disk_sequencer.value_or(0)},
      {"vnc", {{"host", or_null(v.vnc_host)}, {"port", or_null(v.ncp_port)}, {"width", 800}, {"height", 600}}},
      {"vdc", v.vdc},
      {"status", v.status_id},
      {"oper_status", v.status_id},
      {"oper_status_ts", v.oper_status_ts},
      {"admin_status", v.admin_status},
      {"create_completed", flag_or_null(v.create_completed)},
      {"hv_faults",
       {{"sigabort",
         {{"interval", v.hv_flt_sigabort_interval.value_or(0)}, {"restarts", v.hv_flt_sigabort_restarts.value_or(0)}}}}},
      {"uefi", or_null(v.uefi)},
  };
  // A remotely started VM must not name a pool. For the others, a pool value that does not parse
  // is sent as 0.
  if (!remote) {
    item["pool"] = core::parse_int_or_none<std::uint64_t>(v.pool).value_or(0);
    item["pool_name"] = or_null(v.pool_name);
  }
  if (v.root_dataset) {
    // Sent as a number when the text parses as one, else as the text itself.
    const auto number = core::parse_int_or_none<std::int64_t>(*v.root_dataset);
    item["root_dataset"] = number ? json(*number) : json(*v.root_dataset);
  } else {
    item["root_dataset"] = nullptr;
  }
  // "tank/.vm/000000123" becomes "/pools/tank/.vm/vm/000000123".
  if (v.root_dataset_name) item["root_fs"] = replace_all("/pools/" + *v.root_dataset_name, "/.vm/", "/.vm/vm/");
  if (v.boot_media_id > 0) item["boot_media"] = or_null(v.boot_media_src);
  if (v.extra_opts) item["extra_options"] = *v.extra_opts;
  if (v.balloon_slot) item["balloon_slot"] = *v.balloon_slot;
  bool nvmf = false;
  if (remote && v.guest_json) {
    // With exceptions turned off, bad JSON comes back as a discarded value. The VM then keeps its
    // suspend device but gets neither "guest_json" nor disk targets.
    json guest = json::parse(*v.guest_json, nullptr, false);
    if (guest.is_discarded()) {
      NLOG_DEBUG(kLogTarget, "not enabling nvmf-features due to bad guest json payload");
    } else {
      item["guest_json"] = std::move(guest);
      nvmf = true;
    }
    // The id is padded to nine digits: VM 123 ends in "000000123".
    item["suspend-device"] = nvmf_target(v.nvmf_inet, fmt::format("{}{:09}", kNqnPrefix, v.vm_id));
  }
  // The topology is sent only when all three numbers are known; otherwise every CPU counts as a
  // core and "threads" and "sockets" are left out.
  if (v.cores && v.threads && v.sockets) {
    item["cores"] = *v.cores;
    item["threads"] = *v.threads;
    item["sockets"] = *v.sockets;
  } else {
    item["cores"] = v.cpu_count;
  }
  const bool zero_based = v.zero_based_link.value_or(true);
  const std::string_view pattern = v.net_link_pattern ? std::string_view(*v.net_link_pattern) : "eth%d";
  json port_items = json::array();
  for (const auto& p : ports) port_items.push_back(build_vm_agent_port_item(p, hw, zero_based, pattern));
  item["network_ports"] = std::move(port_items);
  json disk_items = json::array();
  // Needs the final value of `nvmf`, so the disks come after the guest JSON.
  for (const auto& d : disks) disk_items.push_back(build_vm_agent_disk_item(d, v.nvme, nvmf));
  item["disks"] = std::move(disk_items);
  return item;
}

json build_ratelimit_agent_item(const vm::VmGetV4InternalRow& v, const std::vector<vm::VmV4InternalPortRow>& ports,
                                const std::vector<vm::VmV4InternalDiskRow>& disks, std::optional<std::int32_t> rhost) {
  // No override is passed, so the VM's own flag decides what the item holds. Erasing a missing key
  // does nothing, which covers VMs already built without a pool.
  json item = build_vm_agent_item(v, ports, disks);
  if (rhost) {
    item.erase("pool");
    item.erase("pool_name");
  }
  return item;
}

// `item` must be a JSON object, since erasing by key throws on other types. An old "guest" is
// dropped even when no "guest_json" replaces it.
void bind_vm_agent_item_to_node(nlohmann::json& item, const std::optional<std::string>& console_host) {
  item.erase("pool");
  item.erase("pool_name");
  item.erase("guest");
  if (auto guest = item.find("guest_json"); guest != item.end()) {
    // The value is moved out before the erase, which invalidates the iterator.
    nlohmann::json value = std::move(*guest);
    item.erase("guest_json");
    item["guest"] = std::move(value);
  }
  if (auto vnc = item.find("vnc"); console_host && vnc != item.end() && vnc->is_object()) (*vnc)["host"] = *console_host;
}

}  // namespace ndd::publish
