/*
 * Turns the rows of option text into one typed record and holds that record for the process.
 * from_option_rows wraps the rows in a Reader, passes each known key through its text rule, and
 * leaves the default where the text does not fit. set_global then publishes the record through an
 * atomic pointer, and global hands out references to it, so set_global has to come first.
 */
#include "core/types/cluster_options.hpp"

#include "core/debug_text.hpp"
#include "core/integer.hpp"

#include <algorithm>
#include <atomic>
#include <type_traits>

#include <fmt/format.h>

#include "nivaro_observability/log.hpp"
#include "nivaro_observability/observability.hpp"

namespace ndd::core::types {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::core::types";

// These decide the fallback range, since resolve_port_range writes both fields whatever the member
// initializers in the header say; the two pairs have to stay equal.
constexpr std::uint16_t kDefaultPortMin = 201;
constexpr std::uint16_t kDefaultPortMax = 218;

bool all_ascii_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Exactly one ASCII digit.
std::optional<std::int32_t> parse_digit(std::string_view s) noexcept {
  if (s.size() != 1 || s[0] < '0' || s[0] > '9') return std::nullopt;
  return s[0] - '0';
}

// ASCII digits only, no sign, within the signed 64-bit range.
std::optional<std::int64_t> parse_digits_only(std::string_view s) noexcept {
  // The digit check comes first because the integer parse takes a leading "+": "+5" is refused
  // here, though decimal would read it as 5.
  if (!all_ascii_digits(s)) return std::nullopt;
  return core::parse_int_or_none<std::int64_t>(s);
}

// Looks keys up and parses their text; the number readers fold a missing key and a malformed text
// into the same empty result or fallback. It holds a reference, so the rows must outlive it and
// stay unmoved while it is in use.
class Reader {
 public:
  explicit Reader(const OptionRows& rows) : rows_(rows) {}

  // Null means the key is missing; a key with empty text gives a pointer to an empty string. The
  // pointer leads into the map and lives no longer than the entry.
  const std::string* find(std::string_view key) const {
    auto it = rows_.find(std::string(key));
    return it == rows_.end() ? nullptr : &it->second;
  }

  template <class T>
  std::optional<T> decimal(std::string_view key) const {
    const std::string* v = find(key);
    return v ? core::parse_int_or_none<T>(*v) : std::nullopt;
  }

  // With fallback 0, "2" gives 2, while "10", "+1" and an empty text give 0.
  std::int32_t digit(std::string_view key, std::int32_t fallback) const {
    const std::string* v = find(key);
    if (!v) return fallback;
    return parse_digit(*v).value_or(fallback);
  }

  // A switch is on when its text is a signed decimal greater than zero ("true" is off).
  bool positive(std::string_view key) const {
    auto v = decimal<std::int64_t>(key);
    return v && *v > 0;
  }

  std::optional<std::string> text(std::string_view key) const {
    const std::string* v = find(key);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }

 private:
  const OptionRows& rows_;
};

// Takes both bounds or neither, so a configured end is never paired with a default one: min 300
// with no max gives 201-218. Equal bounds are accepted, and min 0 is refused.
void resolve_port_range(const Reader& r, ClusterOptions& o) {
  const std::string* min_text = r.find("sndrcv_port_min");
  const std::string* max_text = r.find("sndrcv_port_max");
  const auto min = r.decimal<std::uint16_t>("sndrcv_port_min");
  const auto max = r.decimal<std::uint16_t>("sndrcv_port_max");
  if (min && max && *min >= 1 && *min <= *max) {
    o.sndrcv_port_min = *min;
    o.sndrcv_port_max = *max;
  } else {
    if (min || max) {
      NLOG_WARN(kLogTarget, "Invalid sndrcv_port range (min={}, max={}); falling back to {}-{}",
                debug_option_text(min_text), debug_option_text(max_text), kDefaultPortMin,
                kDefaultPortMax);
    }
    o.sndrcv_port_min = kDefaultPortMin;
    o.sndrcv_port_max = kDefaultPortMax;
  }
  NLOG_DEBUG(kLogTarget, "Using sndrcv_port range: {}-{}", o.sndrcv_port_min, o.sndrcv_port_max);
}

// The once-slot. The record is never freed: readers keep plain references for the process life.
std::atomic<const ClusterOptions*> g_slot{nullptr};

}  // namespace

std::optional<std::uint32_t> option_u32(const OptionRows& rows, std::string_view key) {
  return Reader(rows).decimal<std::uint32_t>(key);
}

bool is_edge_repo_uri(std::string_view text) noexcept {
  constexpr std::string_view kScheme = "https://";
  if (!text.starts_with(kScheme)) return false;
  text.remove_prefix(kScheme.size());
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // find_first_of gives npos when neither delimiter follows; the clamp then makes the host the
  // whole rest.
  const std::size_t host_end = std::min(text.find_first_of(":/"), text.size());
  const std::string_view host = text.substr(0, host_end);
  // The empty test has to precede front() and back(), which are undefined on an empty view.
  if (host.empty() || host.size() > 253 || !alnum(host.front()) || !alnum(host.back())) return false;
  for (char c : host)
    if (!alnum(c) && c != '.' && c != '-') return false;
  text.remove_prefix(host_end);
  if (text.starts_with(':')) {
    const std::size_t port_end = std::min(text.find('/'), text.size());
    const std::string_view port = text.substr(1, port_end - 1);
    if (port.empty() || port.size() > 5 || !all_ascii_digits(port)) return false;
    text.remove_prefix(port_end);
  }
  // What is left is empty or starts with "/". Spaces, quotes, "?", "#" and "%" are refused, so
  // queries and percent escapes do not pass.
  for (char c : text)
    if (!alnum(c) && c != '.' && c != '_' && c != '~' && c != '/' && c != '-') return false;
  return true;
}

std::string debug_option_text(const std::string* text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  core::append_escaped_debug(out, *text);
  out += "\")";
  return out;
}

ClusterOptions ClusterOptions::from_option_rows(OptionRows rows) {
  ClusterOptions o;
  const Reader r(rows);

  // Zero is accepted; "4" fails the bound and leaves the default 1.
  if (auto v = option_u32(rows, "pools_per_node"); v && *v <= 3) o.pools_per_node = *v;
  NLOG_DEBUG(kLogTarget, "Using pools_per_node: {}", o.pools_per_node);

  if (auto v = option_u32(rows, "vcpu_max")) o.vcpu_max = *v;
  NLOG_DEBUG(kLogTarget, "Using vcpu_max: {}", o.vcpu_max);

  o.edges_vdc = r.decimal<std::int32_t>("Edges_vDC");
  if (o.edges_vdc) NLOG_DEBUG(kLogTarget, "Using defined Edges_vDC: {}", *o.edges_vdc);

  o.edges_intranet_id = r.decimal<std::int32_t>("Edges_intranet_id");
  if (o.edges_intranet_id)
    NLOG_DEBUG(kLogTarget, "Using defined Edges_intranet_id: {}", *o.edges_intranet_id);

  // An empty text skips the URL check below and stays a present, empty value, distinct from a
  // missing key.
  o.edge_repo_uri_rewrite = r.text("Edge_repo_URI_rewrite");
  // The value reaches edge VMs' first-boot script: anything but a plain https URL is refused here.
  if (o.edge_repo_uri_rewrite && !o.edge_repo_uri_rewrite->empty() && !is_edge_repo_uri(*o.edge_repo_uri_rewrite)) {
    NLOG_WARN(kLogTarget, "Edge_repo_URI_rewrite refused (not an https URL of safe characters): {}",
              debug_option_text(&*o.edge_repo_uri_rewrite));
    // From here on a refused value looks just like a missing key.
    o.edge_repo_uri_rewrite.reset();
  }
  if (o.edge_repo_uri_rewrite)
    NLOG_DEBUG(kLogTarget, "Using defined Edge_repo_URI_rewrite: {}", *o.edge_repo_uri_rewrite);

  if (const std::string* v = r.find("Edges_profile_id")) o.edge_profile = Uuid::parse(*v);
  NLOG_DEBUG(kLogTarget, "Using edge_profile: {}",
             o.edge_profile ? o.edge_profile->to_string() : std::string("<none>"));

  o.suspend_resume = r.positive("feature.suspend-resume");
  NLOG_DEBUG(kLogTarget, "Using feature.suspend-resume: {}", o.suspend_resume);
  o.edge = r.positive("feature.edge");
  NLOG_DEBUG(kLogTarget, "Using feature.edge: {}", o.edge);
  o.pool_agnostic_inventory = r.positive("pool_agnostic_inventory");
  NLOG_DEBUG(kLogTarget, "Using pool_agnostic_inventory: {}", o.pool_agnostic_inventory);

  if (auto v = r.decimal<std::int32_t>("mtu_max"); v && *v >= 1001) o.mtu_max = *v;
  NLOG_DEBUG(kLogTarget, "Using mtu_max: {}", o.mtu_max);

  // Both ends are inclusive: 11 and 94 are taken, 10 and 95 leave 60.
  if (auto v = r.decimal<std::int32_t>("pool_capacity_treshold"); v && *v >= 11 && *v <= 94)
    o.pool_capacity_treshold = *v;
  NLOG_DEBUG(kLogTarget, "Using pool_capacity_treshold: {}", o.pool_capacity_treshold);

  o.physical_disc_management = r.digit("feature.physical_disc_management", 0);
  NLOG_DEBUG(kLogTarget, "Using physical_disc_management: {}", o.physical_disc_management);
  o.node_config_management = r.digit("feature.node_config_management", 0);
  NLOG_DEBUG(kLogTarget, "Using node_config_management: {}", o.node_config_management);
  o.unified_storage = r.digit("feature.unified_storage", 0);
  NLOG_DEBUG(kLogTarget, "Using feature.unified_storage: {}", o.unified_storage);
  o.autonomous_vm_wakeup = r.digit("feature.autonomous_VM_wakeup", 0);
  NLOG_DEBUG(kLogTarget, "Using autonomous_VM_wakeup: {}", o.autonomous_vm_wakeup);
  o.user_remotes = r.digit("feature.user_remotes", 0);
  NLOG_DEBUG(kLogTarget, "Using user_remotes: {}", o.user_remotes);
  o.edge_log_pcap = r.digit("feature.edge_log_pcap", 0);
  NLOG_DEBUG(kLogTarget, "Using edge_log_pcap: {}", o.edge_log_pcap);

  if (const std::string* t = r.find("max_disk_size")) {
    // The bound is strict, so 10485760 itself leaves the 2 TiB default.
    if (auto v = parse_digits_only(*t); v && *v > 10485760) o.max_disk_size = *v;
  }
  NLOG_DEBUG(kLogTarget, "Using max_disk_size: {}", o.max_disk_size);
  if (const std::string* t = r.find("max_ram_size")) {
    if (auto v = parse_digits_only(*t)) o.max_ram_size = *v;
  }
  NLOG_DEBUG(kLogTarget, "Using max_ram_size: {}", o.max_ram_size);

  resolve_port_range(r, o);

  o.ndmp = r.digit("feature.ndmp", 0);
  NLOG_DEBUG(kLogTarget, "Using feature.ndmp: {}", o.ndmp);
  o.network_ports_management = r.digit("feature.network_ports_management", 0);
  NLOG_DEBUG(kLogTarget, "Using network_ports_management: {}", o.network_ports_management);
  o.hardware_inventory = r.digit("feature.hardware_inventory", 0);
  NLOG_DEBUG(kLogTarget, "Using feature.hardware_inventory: {}", o.hardware_inventory);
  o.network_gw_definition = r.digit("feature.network_gw_definition", 0);
  NLOG_DEBUG(kLogTarget, "Using feature.network_gw_definition: {}", o.network_gw_definition);
  o.import_area = r.digit("feature.import_area", 0);
  NLOG_DEBUG(kLogTarget, "Using feature.import_area: {}", o.import_area);
  o.zstd_enabled = r.digit("feature.zstd_enabled", 0);
  NLOG_DEBUG(kLogTarget, "Using feature.zstd_enabled: {}", o.zstd_enabled);
  // The one digit option that falls back to 1: a missing or malformed text gives 1, and it takes
  // "0" to get 0.
  o.ippool_management = r.digit("feature.ippool_management", 1);
  NLOG_DEBUG(kLogTarget, "Using feature.ippool_management: {}", o.ippool_management);
  o.filesystem_options = r.digit("feature.filesystem_options", 0);
  NLOG_DEBUG(kLogTarget, "Using feature.filesystem_options: {}", o.filesystem_options);

  o.mind_migrate = r.text("feature.mind_migrate").value_or("");
  NLOG_DEBUG(kLogTarget, "Using feature.mind_migrate: {}", o.mind_migrate);
  o.mind_guard = r.text("feature.mind_guard").value_or("");
  NLOG_DEBUG(kLogTarget, "Using feature.mind_guard: {}", o.mind_guard);

  // Read as a full decimal, so "12" is kept as 12, where the single-digit rule would give the
  // fallback.
  o.lif_visible = r.decimal<std::int32_t>("feature.lif_visible").value_or(0);
  NLOG_DEBUG(kLogTarget, "Using feature.lif_visible: {}", o.lif_visible);

  o.version_hcp = r.text("version.hcp");
  if (o.version_hcp) NLOG_DEBUG(kLogTarget, "Using defined version.hcp: {}", *o.version_hcp);

  o.vm_migration = r.decimal<std::int32_t>("feature.vm-migration").value_or(0);
  NLOG_DEBUG(kLogTarget, "Using feature.vm-migration: {}", o.vm_migration);
  o.unlock = r.decimal<std::int32_t>("feature.unlock").value_or(0);
  NLOG_DEBUG(kLogTarget, "Using feature.unlock: {}", o.unlock);
  o.backup = r.digit("feature.backup", 0);
  NLOG_DEBUG(kLogTarget, "Using feature.backup: {}", o.backup);

  // Has to follow the last lookup: r refers to rows, and a later read would see a moved-from map.
  o.raw = std::move(rows);
  return o;
}

Result<void, std::string> ClusterOptions::set_global(ClusterOptions options) {
  // On success the slot keeps this allocation for good; a refused record is deleted below.
  auto* fresh = new ClusterOptions(std::move(options));
  const ClusterOptions* expected = nullptr;
  // The exchange succeeds just while the slot is null, so of two concurrent callers one wins and
  // the other gets the error. Its release order makes the finished record visible to the acquire
  // load in global.
  if (!g_slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
    delete fresh;
    return unexpected(std::string("ClusterOptions already set"));
  }
  return {};
}

const ClusterOptions& ClusterOptions::global() {
  // A reference from here stays valid until the process ends, because the slot is not replaced or
  // freed once filled.
  const ClusterOptions* stored = g_slot.load(std::memory_order_acquire);
  if (!stored) nivaro_observability::fatal_fault("ClusterOptions not initialized");
  return *stored;
}

}  // namespace ndd::core::types
