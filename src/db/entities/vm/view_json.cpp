/*
 * Builds the client's JSON object for a VM out of its already fetched row, ports, disks and
 * optional metrics; nothing here touches the database. build_vm_get_v4_json makes the whole
 * object, and build_vm_get_detail_json calls it first and then overwrites the few keys whose
 * missing values must show as null. Optional values go through or_null, so an absent value keeps
 * its key and reads null.
 */
#include "db/entities/vm/view_json.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace ndd::db::entities::vm {

namespace {

using nlohmann::json;

template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// Succeeds only if the number fills the whole text and fits T: "12x", an empty text and an
// out-of-range value all fail.
template <class T>
bool parse_whole(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Splits on commas and drops empty pieces, so "a,,b," gives ["a","b"]. An absent or empty text
// gives an empty array, not null. Spaces are kept as they are.
json address_v6_array(const std::optional<std::string>& text) {
  json out = json::array();
  std::string_view rest = text ? std::string_view(*text) : std::string_view();
  while (true) {
    const auto comma = rest.find(',');
    const auto piece = rest.substr(0, comma);
    if (!piece.empty()) out.push_back(std::string(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

json root_dataset_json(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  std::string_view t = *text;
  // from_chars takes a leading minus but no plus.
  std::string_view signed_digits = t;
  if (!signed_digits.empty() && signed_digits.front() == '+') signed_digits.remove_prefix(1);
  // "+-5" must stay text: with its plus removed, "-5" would parse as a number. Signed is tried
  // first; unsigned then catches values above the signed range, such as 9223372036854775808. What
  // fits neither, "1.5" for example, is returned as the original text, plus sign included.
  if (!(t.size() > 1 && t[0] == '+' && t[1] == '-')) {
    std::int64_t s = 0;
    if (parse_whole(signed_digits, s)) return s;
    std::uint64_t u = 0;
    if (!signed_digits.empty() && signed_digits.front() != '-' && parse_whole(signed_digits, u)) return u;
  }
  return *text;
}

json build_vm_get_v4_json(const VmGetV4Row& row, std::int16_t hw_version, std::span<const VmV4PortRow> ports,
                          std::span<const VmV4DiskRow> disks, const std::optional<VmLiveMetrics>& metrics) {
  json nics = json::array();
  for (const auto& p : ports) {
    // A stored slot 6 is shown as 2. The slot is widened to 64 bits before the subtraction, so a
    // very small value can't overflow.
    std::int64_t slot = hw_version == 3 ? 1 : (p.slot ? std::int64_t{*p.slot} - 4 : 15);
    nics.push_back(json{
        {"address", or_null(p.address)},
        {"address_v6", address_v6_array(p.address_v6)},
        {"ip_guard", or_null(p.ip_guard)},
        {"mac", or_null(p.port_mac)},
        {"mac_guard", or_null(p.mac_guard)},
        {"network_id", p.network_id},
        {"port_id", p.port_id},
        {"ratelimit_mbits", or_null(p.ratelimit_mbits)},
        {"slot", slot},
    });
  }
  json disk_list = json::array();
  for (const auto& d : disks) {
    // Stored slot 10 shows as 1 from version 4 on; below that, stored slot 4 shows as 1.
    std::int64_t slot = hw_version >= 4 ? std::int64_t{d.slot} - 9 : std::int64_t{d.slot} - 3;
    disk_list.push_back(json{
        {"guid", d.guid},
        {"iops_limit", or_null(d.iops_limit)},
        {"label", or_null(d.ud_name)},
        {"mbps_limit", or_null(d.mbps_limit)},
        {"sector_size", json{{"logical", d.sector_logical.value_or(512)}, {"physical", d.sector_physical.value_or(4096)}}},
        {"size", or_null(d.volsize)},
        {"slot", slot},
    });
  }
  // "status" and "oper_status" both carry status_id, the observed status; "admin_status" is the
  // separate value from the VM's own row.
  json out = {
      {"GI_object", or_null(row.gi_object)},
      {"admin_status", row.admin_status},
      {"boot_media_id", row.boot_media_id},
      {"cpu_priority", row.cpu_priority},
      {"cpus", row.cpu_count},
      {"create_completed", or_null(row.create_completed)},
      {"created", row.created},
      {"description", or_null(row.description)},
      {"disks", std::move(disk_list)},
      {"gc_id", row.gc_id},
      {"gc_name", row.gc_name},
      {"hv_faults", json{{"sigabort", json{{"interval", row.hv_flt_sigabort_interval.value_or(0)},
                                           {"restarts", row.hv_flt_sigabort_restarts.value_or(0)}}}}},
      {"hw_version", hw_version},
      {"id", row.vm_id},
      {"incarnation", row.incarnation},
      {"locked", or_null(row.locked)},
      {"modified", row.modified},
      {"name", row.vm_name},
      {"ndmp_address", or_null(row.ndmp_address)},
      {"network_ports", std::move(nics)},
      {"node", or_null(row.current_node)},
      {"nvme", row.nvme},
      {"oper_status", row.status_id},
      {"oper_status_ts", row.oper_status_ts},
      {"os_profile", row.os_profile ? json(row.os_profile->to_string()) : json(nullptr)},
      {"os_type", row.os_type},
      {"pool", row.pool},
      {"ram", row.memory_count},
      {"root_dataset", root_dataset_json(row.root_dataset)},
      {"root_dataset_name", or_null(row.root_dataset_name)},
      {"rstart", row.remotely_started},
      {"service", row.service},
      {"status", row.status_id},
      {"uefi", or_null(row.uefi)},
      {"vcpu_class", row.vcpu_class},
      {"vdc", row.vdc},
  };
  // Without metrics the "guest" key is left out altogether, not set to null.
  if (metrics) {
    // JSON has no form for NaN or infinity, so such a ram_used becomes null, just like an absent
    // one.
    const bool finite = metrics->ram_used && std::isfinite(*metrics->ram_used);
    out["guest"] = json{
        {"ram_balloon_performed", or_null(metrics->ram_balloon_performed)},
        {"ram_balloon_requested", or_null(metrics->ram_balloon_requested)},
        {"ram_used", finite ? json(*metrics->ram_used) : json(nullptr)},
    };
  }
  return out;
}

json build_vm_get_detail_json(const VmGetDetailRow& row, std::int16_t hw_version, std::span<const VmV4PortRow> ports,
                              std::span<const VmV4DiskRow> disks, const std::optional<VmLiveMetrics>& metrics) {
  json out = build_vm_get_v4_json(row.v4, hw_version, ports, disks, metrics);
  // row.v4 holds only the defaults 0 and "" for these three, and the call above has already
  // written them; assigning to the existing keys replaces them with the detail row's own values.
  out["boot_media_id"] = or_null(row.boot_media_id);
  out["gc_id"] = or_null(row.gc_id);
  out["gc_name"] = or_null(row.gc_name);
  // The client is shown what is stored: an unset figure is null, not the agents' 0.
  out["hv_faults"] = json{{"sigabort", json{{"interval", or_null(row.v4.hv_flt_sigabort_interval)},
                                            {"restarts", or_null(row.v4.hv_flt_sigabort_restarts)}}}};
  return out;
}

}  // namespace ndd::db::entities::vm
