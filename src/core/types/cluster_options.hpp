// The cluster options: operator settings read once from management.cluster_options at start-up,
// typed with a fixed default per key, and kept for the life of the process.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/uuid.hpp"

namespace ndd::core::types {

// Option key -> value text, keys compared exactly (case-sensitive).
using OptionRows = std::map<std::string, std::string>;

struct ClusterOptions {
  std::uint32_t pools_per_node = 1;
  std::uint32_t vcpu_max = 16;
  std::optional<std::int32_t> edges_vdc;
  std::optional<std::int32_t> edges_intranet_id;
  std::optional<std::string> edge_repo_uri_rewrite;
  std::optional<Uuid> edge_profile;
  bool suspend_resume = false;
  bool edge = false;
  bool pool_agnostic_inventory = false;
  std::int32_t mtu_max = 9000;
  std::int32_t pool_capacity_treshold = 60;
  std::int32_t physical_disc_management = 0;
  std::int32_t node_config_management = 0;
  std::int32_t unified_storage = 0;
  std::int32_t autonomous_vm_wakeup = 0;
  std::int32_t user_remotes = 0;
  std::int32_t edge_log_pcap = 0;
  std::int64_t max_disk_size = 2199023255552;  // 2 TiB
  std::int64_t max_ram_size = 137438953472;    // 128 GiB
  std::uint16_t sndrcv_port_min = 201;
  std::uint16_t sndrcv_port_max = 218;
  std::int32_t ndmp = 0;
  std::int32_t network_ports_management = 0;
  std::int32_t hardware_inventory = 0;
  std::int32_t network_gw_definition = 0;
  std::int32_t import_area = 0;
  std::int32_t zstd_enabled = 0;
  std::int32_t ippool_management = 1;
  std::int32_t filesystem_options = 0;
  std::string mind_migrate;
  std::string mind_guard;
  std::int32_t lif_visible = 0;
  std::optional<std::string> version_hcp;
  std::int32_t vm_migration = 0;
  std::int32_t unlock = 0;
  std::int32_t backup = 0;
  // The rows as read at start-up, kept for comparison with the table's current content.
  OptionRows raw;

  // Every known key through its text rule; a missing key or a text that breaks the rule gives
  // the default. Never fails; logs each value in force at debug level.
  static ClusterOptions from_option_rows(OptionRows rows);

  // Stores the record for the whole process. A second store is refused with
  // "ClusterOptions already set" and the first record stays.
  static Result<void, std::string> set_global(ClusterOptions options);
  // The stored record. Reading before set_global is a fatal fault ("ClusterOptions not initialized").
  static const ClusterOptions& global();
};

// The key's text as an unsigned decimal u32 (optional "+", ASCII digits only), or nothing when
// the key is missing or its text breaks that rule.
std::optional<std::uint32_t> option_u32(const OptionRows& rows, std::string_view key);

// The form Edge_repo_URI_rewrite must have to be used: "https://", a host name (letters, digits,
// dots and hyphens, starting and ending with a letter or digit), an optional ":port" and an
// optional path of letters, digits and "._~/-". Nothing in it can end a quoted shell word.
bool is_edge_repo_uri(std::string_view text) noexcept;

// The option as its debug rendering in logs: None, or Some("text") with quotes, backslashes and
// control characters escaped.
std::string debug_option_text(const std::string* text);

}  // namespace ndd::core::types
