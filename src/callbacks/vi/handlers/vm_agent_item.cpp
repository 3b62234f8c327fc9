/*
 * Turns one VM's database view, with its port and disk rows, into the JSON object the node agents
 * read. The VM's own fields are written first, then one entry for each port and disk in the order
 * given. The effective remote-start flag decides which fields appear, and on a remote start a
 * guest JSON that parses also switches the disks to network fields, so that part must run before
 * the disks are built. Many absent values become null, while some keys are left out entirely.
 */
#include "callbacks/vi/handlers/vm_agent_item.hpp"

#include <charconv>
#include <cstdint>
#include <regex>

#include <fmt/format.h>

#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/views.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::vi::handlers {

namespace {

using nlohmann::json;
namespace vmdb = db::entities::vm;

constexpr std::string_view kItemLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_agent_item";
constexpr std::string_view kNqnPrefix = "nqn.2023-08.io.nivaro:";
constexpr int kNvmfPort = 4420;

template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}
// Writes a boolean as 1 or 0, not as true or false, and an absent one as null.
json flag(const std::optional<bool>& v) { return v ? json(*v ? 1 : 0) : json(nullptr); }

// The whole text must be a decimal number after one optional plus. Empty text, a minus sign,
// trailing characters or an overflow give 0: "+12" is 12, "12a" is 0.
std::uint64_t unsigned_or_zero(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return (text.empty() || ec != std::errc() || end != text.data() + text.size()) ? 0 : v;
}

// Gives a number when the whole text fits a signed 64-bit integer, else the text unchanged: "-7"
// becomes -7, "7x" stays "7x".
json signed_or_text(const std::string& text) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) return v;
  return text;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text,
// as the one for root_fs does, is not replaced again without end. The searched text must not be
// empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

json disk_item(const vmdb::VmV4InternalDiskRow& d, bool nvme, bool nvmf) {
  json o = {{"dev", "/dev/zvol/" + d.name},
            {"devtype", nvme ? "nvme" : "virtio-blk"},
            {"guid", d.guid},
            {"iops_limit", opt(d.iops_limit)},
            {"mbps_limit", opt(d.mbps_limit)},
            {"label", opt(d.ud_name)},
            {"size", opt(d.volsize)},
            {"slot", d.slot},
            {"sector_size", {{"logical", d.sector_logical.value_or(512)}, {"physical", d.sector_physical.value_or(4096)}}}};
  // These fields tell the agent how to reach the disk over TCP; without them the entry describes
  // the local device alone.
  if (nvmf) {
    o["trtype"] = "tcp";
    o["traddr"] = opt(d.nvmf_inet);
    o["trsvcid"] = kNvmfPort;
    o["subnqn"] = std::string(kNqnPrefix) + zvol_nqn_suffix(d.name);
  }
  return o;
}

json port_item(const vmdb::VmV4InternalPortRow& p, std::int16_t hw_version, bool zero_based, const std::string& pattern) {
  // Hardware version 3 puts the port at position 1 whatever its slot. Otherwise slot 6 gives
  // position 2, and a missing slot gives 15. The index for the link name is then 1 when counting
  // from zero, or 6, the slot itself, when not.
  const std::int32_t position = hw_version == 3 ? 1 : (p.slot ? *p.slot - 4 : 15);
  const std::int32_t index = zero_based ? position - 1 : position + 4;
  json ipv4 = json::array();
  if (p.address) ipv4.push_back({{"address", *p.address}, {"gateway", opt(p.gw)}, {"netmask", opt(p.ci_netmask)}});
  json ipv6 = json::array();
  const std::int32_t masklen = p.masklen_v6.value_or(128);
  const std::string v6 = p.address_v6.value_or("");
  // Splits the comma-separated addresses and skips empty pieces: "a,,b" with mask length 64 gives
  // "a/64" and "b/64". An empty text runs the loop once and adds nothing.
  for (std::size_t from = 0; from <= v6.size();) {
    const std::size_t comma = std::min(v6.find(',', from), v6.size());
    if (comma > from)
      ipv6.push_back({{"address", fmt::format("{}/{}", v6.substr(from, comma - from), masklen)},
                      {"gateway", p.gw_v6 ? json(fmt::format("{}/{}", *p.gw_v6, masklen)) : json(nullptr)}});
    from = comma + 1;
  }
  json o = {{"network_id", p.network_id},
            {"port_id", p.port_id},
            {"mac", opt(p.port_mac)},
            {"ip_guard", flag(p.ip_guard)},
            {"mac_guard", flag(p.mac_guard)},
            {"mtu", p.mtu.value_or(0)},
            {"ratelimit_mbits", opt(p.ratelimit_mbits)},
            {"slot", position + 4},
            {"vale_switch_name", opt(p.vale_switch_name)},
            {"backend", opt(p.backend)},
            {"net_link_name", replace_all(pattern, "%d", std::to_string(index))},
            {"net_cidr", opt(p.net_cidr)},
            {"ipv4", std::move(ipv4)},
            {"ipv6", std::move(ipv6)}};
  if (p.net_mask) o["netmask"] = *p.net_mask;
  return o;
}

}  // namespace

std::string zvol_nqn_suffix(std::string_view name) {
  // Built once, on the first call. A full match such as "z01/.vm_V4/000000123/disk_000000456"
  // gives "000000123.disk_000000456"; a name of another form is returned as it is.
  static const std::regex kZvol(R"(^z\d{2}/\.vm_V\d/(\d{9}/disk_\d{9})$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(name.begin(), name.end(), m, kZvol)) return std::string(name);
  return replace_all(m[1].str(), "/", ".");
}

json build_vm_agent_item(const vmdb::VmGetV4InternalRow& v, const std::vector<vmdb::VmV4InternalPortRow>& ports,
                         const std::vector<vmdb::VmV4InternalDiskRow>& disks, std::optional<bool> remote_start) {
  const bool rstart = remote_start.value_or(v.remotely_started != 0);
  const std::int16_t hw_version = v.hw_version.value_or(4);
  json item = json::object();
  item["id"] = v.vm_id;
  item["hw_version"] = hw_version;
  item["name"] = v.vm_name;
  item["cpus"] = v.cpu_count;
  item["ram"] = v.memory_count;
  item["os_type"] = v.os_type;
  item["os_profile"] = v.os_profile ? json(v.os_profile->to_string()) : json(nullptr);
  item["description"] = opt(v.description);
  item["created"] = v.created;
  item["modified"] = v.modified;
  item["locked"] = flag(v.locked);
  item["incarnation"] = v.incarnation;
  // The key is absent on a remote start, not null; pool_name below follows the same rule.
  if (!rstart) item["pool"] = unsigned_or_zero(v.pool);
  item["node"] = opt(v.current_node);
  item["rstart"] = rstart ? 1 : 0;
  item["ndmp_address"] = opt(v.ndmp_address);
  item["root_dataset"] = v.root_dataset ? signed_or_text(*v.root_dataset) : json(nullptr);
  item["cpu_priority"] = v.cpu_priority;
  item["vcpu_class"] = v.vcpu_class;
  item["GI_object"] = flag(v.gi_object);
  item["boot_media_id"] = v.boot_media_id;
  item["gc_id"] = v.gc_id;
  item["gc_name"] = v.gc_name;
  item["root_dataset_name"] = opt(v.root_dataset_name);
  item["service"] = v.service;
  // A dataset "tank/.vm/5" becomes "/pools/tank/.vm/vm/5".
  if (v.root_dataset_name) item["root_fs"] = replace_all("/pools/" + *v.root_dataset_name, "/.vm/", "/.vm/vm/");
  if (!rstart) item["pool_name"] = opt(v.pool_name);
  item["os_name"] = opt(v.os_name);
  item["disk_sequencer"] = v.disk_sequencer.value_or(0);
  item["vnc"] = {{"host", opt(v.vnc_host)}, {"port", opt(v.ncp_port)}, {"width", 800}, {"height", 600}};
  if (v.boot_media_id > 0) item["boot_media"] = opt(v.boot_media_src);
  if (v.extra_opts) item["extra_options"] = *v.extra_opts;
  if (v.balloon_slot) item["balloon_slot"] = *v.balloon_slot;
  bool nvmf = false;
  if (rstart && v.guest_json) {
    // Parsing runs with exceptions off, so bad JSON comes back as a discarded value and the item
    // is still built, only without guest_json and the disks' network fields.
    auto guest = json::parse(*v.guest_json, nullptr, false);
    if (guest.is_discarded()) {
      NLOG_DEBUG(kItemLogTarget, "not enabling nvmf-features due to bad guest json payload");
    } else {
      item["guest_json"] = std::move(guest);
      nvmf = true;
    }
    // Written even when the guest JSON did not parse. The id is padded to nine digits, so VM 123
    // ends in "000000123".
    item["suspend-device"] = {{"trtype", "tcp"},
                              {"traddr", opt(v.nvmf_inet)},
                              {"trsvcid", kNvmfPort},
                              {"subnqn", fmt::format("{}{:09}", kNqnPrefix, v.vm_id)}};
  }
  // The topology is used only when all three numbers are present; otherwise the CPU count stands
  // as cores, and threads and sockets are left out.
  if (v.cores && v.threads && v.sockets) {
    item["cores"] = *v.cores;
    item["threads"] = *v.threads;
    item["sockets"] = *v.sockets;
  } else {
    item["cores"] = v.cpu_count;
  }
  item["vdc"] = v.vdc;
  item["status"] = v.status_id;
  item["oper_status"] = v.status_id;
  item["oper_status_ts"] = v.oper_status_ts;
  item["admin_status"] = v.admin_status;
  item["create_completed"] = flag(v.create_completed);
  item["hv_faults"] = {{"sigabort",
                        {{"interval", v.hv_flt_sigabort_interval.value_or(0)},
                         {"restarts", v.hv_flt_sigabort_restarts.value_or(0)}}}};
  item["uefi"] = opt(v.uefi);
  const bool zero_based = v.zero_based_link.value_or(true);
  const std::string pattern = v.net_link_pattern.value_or("eth%d");
  json port_items = json::array();
  for (const auto& p : ports) port_items.push_back(port_item(p, hw_version, zero_based, pattern));
  item["network_ports"] = std::move(port_items);
  json disk_items = json::array();
  for (const auto& d : disks) disk_items.push_back(disk_item(d, v.nvme, nvmf));
  item["disks"] = std::move(disk_items);
  return item;
}

}  // namespace ndd::callbacks::vi::handlers
