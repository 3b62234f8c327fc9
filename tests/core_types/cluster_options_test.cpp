#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/types/cluster_options.hpp"
#include "nivaro_observability/testing.hpp"

namespace {

using ndd::core::types::ClusterOptions;
using ndd::core::types::OptionRows;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::core::types";

TEST(ClusterOptions, EmptyRowsGiveEveryDefault) {
  const ClusterOptions o = ClusterOptions::from_option_rows({});
  EXPECT_EQ(o.pools_per_node, 1u);
  EXPECT_EQ(o.vcpu_max, 16u);
  EXPECT_FALSE(o.edges_vdc);
  EXPECT_FALSE(o.edges_intranet_id);
  EXPECT_FALSE(o.edge_repo_uri_rewrite);
  EXPECT_FALSE(o.edge_profile);
  EXPECT_FALSE(o.suspend_resume);
  EXPECT_FALSE(o.edge);
  EXPECT_FALSE(o.pool_agnostic_inventory);
  EXPECT_EQ(o.mtu_max, 9000);
  EXPECT_EQ(o.pool_capacity_treshold, 60);
  EXPECT_EQ(o.max_disk_size, 2199023255552);
  EXPECT_EQ(o.max_ram_size, 137438953472);
  EXPECT_EQ(o.sndrcv_port_min, 201);
  EXPECT_EQ(o.sndrcv_port_max, 218);
  EXPECT_EQ(o.ippool_management, 1);
  for (std::int32_t level :
       {o.physical_disc_management, o.node_config_management, o.unified_storage,
        o.autonomous_vm_wakeup, o.user_remotes, o.edge_log_pcap, o.ndmp,
        o.network_ports_management, o.hardware_inventory, o.network_gw_definition, o.import_area,
        o.zstd_enabled, o.filesystem_options, o.lif_visible, o.vm_migration, o.unlock, o.backup})
    EXPECT_EQ(level, 0);
  EXPECT_EQ(o.mind_migrate, "");
  EXPECT_EQ(o.mind_guard, "");
  EXPECT_FALSE(o.version_hcp);
  EXPECT_TRUE(o.raw.empty());
}

// One row per (key, text): the field it lands in, read back as a number.
struct ValueCase {
  const char* key;
  const char* text;
  std::function<std::int64_t(const ClusterOptions&)> field;
  std::int64_t expected;
};

const auto kPools = [](const ClusterOptions& o) -> std::int64_t { return o.pools_per_node; };
const auto kVcpu = [](const ClusterOptions& o) -> std::int64_t { return o.vcpu_max; };
const auto kEdge = [](const ClusterOptions& o) -> std::int64_t { return o.edge; };
const auto kSuspend = [](const ClusterOptions& o) -> std::int64_t { return o.suspend_resume; };
const auto kAgnostic = [](const ClusterOptions& o) -> std::int64_t { return o.pool_agnostic_inventory; };
const auto kBackup = [](const ClusterOptions& o) -> std::int64_t { return o.backup; };
const auto kIppool = [](const ClusterOptions& o) -> std::int64_t { return o.ippool_management; };
const auto kMtu = [](const ClusterOptions& o) -> std::int64_t { return o.mtu_max; };
const auto kTreshold = [](const ClusterOptions& o) -> std::int64_t { return o.pool_capacity_treshold; };
const auto kDisk = [](const ClusterOptions& o) -> std::int64_t { return o.max_disk_size; };
const auto kRam = [](const ClusterOptions& o) -> std::int64_t { return o.max_ram_size; };
const auto kLif = [](const ClusterOptions& o) -> std::int64_t { return o.lif_visible; };
const auto kUnlock = [](const ClusterOptions& o) -> std::int64_t { return o.unlock; };
const auto kEdgesVdc = [](const ClusterOptions& o) -> std::int64_t { return o.edges_vdc.value_or(-999); };

constexpr std::int64_t kDiskDefault = 2199023255552;
constexpr std::int64_t kRamDefault = 137438953472;

const ValueCase kValueCases[] = {
    {"pools_per_node", "3", kPools, 3},
    {"pools_per_node", "0", kPools, 0},
    {"pools_per_node", "4", kPools, 1},
    {"pools_per_node", "+2", kPools, 2},
    {"pools_per_node", " 2", kPools, 1},
    {"pools_per_node", "-1", kPools, 1},
    {"vcpu_max", "0", kVcpu, 0},
    {"vcpu_max", "4294967296", kVcpu, 16},
    {"feature.edge", "1", kEdge, 1},
    {"feature.edge", "2", kEdge, 1},
    {"feature.edge", "0", kEdge, 0},
    {"feature.edge", "-1", kEdge, 0},
    {"feature.edge", "true", kEdge, 0},
    {"feature.edge", "", kEdge, 0},
    {"feature.suspend-resume", "+5", kSuspend, 1},
    {"pool_agnostic_inventory", "1", kAgnostic, 1},
    {"feature.backup", "7", kBackup, 7},
    {"feature.backup", "10", kBackup, 0},
    {"feature.backup", "07", kBackup, 0},
    {"feature.backup", " 7", kBackup, 0},
    {"feature.backup", "7 ", kBackup, 0},
    {"feature.backup", "a", kBackup, 0},
    {"feature.backup", "", kBackup, 0},
    {"feature.ippool_management", "0", kIppool, 0},
    {"feature.ippool_management", "x", kIppool, 1},
    {"mtu_max", "1000", kMtu, 9000},
    {"mtu_max", "1001", kMtu, 1001},
    {"pool_capacity_treshold", "10", kTreshold, 60},
    {"pool_capacity_treshold", "95", kTreshold, 60},
    {"pool_capacity_treshold", "11", kTreshold, 11},
    {"pool_capacity_treshold", "94", kTreshold, 94},
    {"max_disk_size", "10485760", kDisk, kDiskDefault},
    {"max_disk_size", "10485761", kDisk, 10485761},
    {"max_disk_size", "+20000000", kDisk, kDiskDefault},
    {"max_disk_size", "1e10", kDisk, kDiskDefault},
    {"max_disk_size", "9223372036854775808", kDisk, kDiskDefault},
    {"max_disk_size", "9223372036854775807", kDisk, 9223372036854775807},
    {"max_ram_size", "0", kRam, 0},
    {"max_ram_size", "-1", kRam, kRamDefault},
    {"feature.lif_visible", "-3", kLif, -3},
    {"feature.lif_visible", "12", kLif, 12},
    {"feature.unlock", "2147483648", kUnlock, 0},
    {"Edges_vDC", "-2147483648", kEdgesVdc, -2147483648LL},
    {"Edges_vDC", "+42", kEdgesVdc, 42},
    {"Edges_vDC", "4x", kEdgesVdc, -999},
    // Keys are compared exactly: another letter case is an unknown key.
    {"Pools_per_node", "3", kPools, 1},
    {"Feature.edge", "1", kEdge, 0},
};

TEST(ClusterOptions, EachKeyFollowsItsTextRule) {
  for (const ValueCase& c : kValueCases) {
    const ClusterOptions o = ClusterOptions::from_option_rows({{c.key, c.text}});
    EXPECT_EQ(c.field(o), c.expected) << c.key << " = \"" << c.text << "\"";
  }
}

struct PortCase {
  const char* name;
  const char* min;  // nullptr: row absent
  const char* max;
  std::uint16_t want_min;
  std::uint16_t want_max;
  const char* warning;  // nullptr: no warning
};

const PortCase kPortCases[] = {
    {"both absent", nullptr, nullptr, 201, 218, nullptr},
    {"both unreadable", "x", "70000", 201, 218, nullptr},
    {"equal bounds", "1000", "1000", 1000, 1000, nullptr},
    {"usable range", "+300", "400", 300, 400, nullptr},
    {"min above max", "300", "200", 201, 218,
     "Invalid sndrcv_port range (min=Some(\"300\"), max=Some(\"200\")); falling back to 201-218"},
    {"min zero", "0", "10", 201, 218,
     "Invalid sndrcv_port range (min=Some(\"0\"), max=Some(\"10\")); falling back to 201-218"},
    {"max missing", "1000", nullptr, 201, 218,
     "Invalid sndrcv_port range (min=Some(\"1000\"), max=None); falling back to 201-218"},
    {"max unreadable", "1000", "a\"b\\c\n", 201, 218,
     "Invalid sndrcv_port range (min=Some(\"1000\"), max=Some(\"a\\\"b\\\\c\\n\")); falling back to "
     "201-218"},
};

OptionRows port_rows(const PortCase& c) {
  OptionRows rows;
  if (c.min) rows["sndrcv_port_min"] = c.min;
  if (c.max) rows["sndrcv_port_max"] = c.max;
  return rows;
}

TEST(ClusterOptions, PortRangeFallsBackUnlessUsable) {
  for (const PortCase& c : kPortCases) {
    const ClusterOptions o = ClusterOptions::from_option_rows(port_rows(c));
    EXPECT_EQ(o.sndrcv_port_min, c.want_min) << c.name;
    EXPECT_EQ(o.sndrcv_port_max, c.want_max) << c.name;
  }
}

TEST(ClusterOptions, PortRangeWarningShowsRawOptions) {
  for (const PortCase& c : kPortCases) {
    ScopedCapture capture;
    const ClusterOptions o = ClusterOptions::from_option_rows(port_rows(c));
    std::vector<std::string> warnings;
    for (const auto& e : capture.events())
      if (e.level == Level::Warn) warnings.push_back(e.message);
    if (c.warning) {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.name;
    } else {
      EXPECT_TRUE(warnings.empty()) << c.name;
    }
    const std::string in_force = fmt::format("Using sndrcv_port range: {}-{}", c.want_min, c.want_max);
    EXPECT_EQ(capture.with_message(in_force).size(), 1u) << c.name;
  }
}

TEST(ClusterOptions, DebugRenderingOfRawOption) {
  const std::string with_controls = std::string("t\tr\r\x01\x7f'\0", 8);
  EXPECT_EQ(ndd::core::types::debug_option_text(nullptr), "None");
  EXPECT_EQ(ndd::core::types::debug_option_text(&with_controls),
            "Some(\"t\\tr\\r\\u{1}\\u{7f}'\\0\")");
}

TEST(ClusterOptions, EdgeProfileAcceptsEveryUuidFormAndLogsLowerCase) {
  const struct {
    const char* text;
    const char* want;  // nullptr: no value
  } cases[] = {
      {"0A1B2C3D-0000-4000-8000-00000000ABCD", "0a1b2c3d-0000-4000-8000-00000000abcd"},
      {"0a1b2c3d00004000800000000000abcd", "0a1b2c3d-0000-4000-8000-00000000abcd"},
      {"{0a1b2c3d-0000-4000-8000-00000000abcd}", "0a1b2c3d-0000-4000-8000-00000000abcd"},
      {"urn:uuid:0a1b2c3d-0000-4000-8000-00000000abcd", "0a1b2c3d-0000-4000-8000-00000000abcd"},
      {"not-a-uuid", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const ClusterOptions o = ClusterOptions::from_option_rows({{"Edges_profile_id", c.text}});
    if (c.want) {
      ASSERT_TRUE(o.edge_profile) << c.text;
      EXPECT_EQ(o.edge_profile->to_string(), c.want);
    } else {
      EXPECT_FALSE(o.edge_profile) << c.text;
    }
  }
}

TEST(ClusterOptions, EmptyTextIsAValueForTextOptions) {
  // A NULL value in the table reads as the empty text.
  const ClusterOptions o = ClusterOptions::from_option_rows(
      {{"Edge_repo_URI_rewrite", ""}, {"version.hcp", ""}, {"feature.unified_storage", ""},
       {"feature.mind_guard", "guard \"x\""}});
  EXPECT_EQ(o.edge_repo_uri_rewrite, std::optional<std::string>(""));
  EXPECT_EQ(o.version_hcp, std::optional<std::string>(""));
  EXPECT_EQ(o.unified_storage, 0);
  EXPECT_EQ(o.mind_guard, "guard \"x\"");
  EXPECT_EQ(o.raw.size(), 4u);
  EXPECT_EQ(o.raw.at("feature.mind_guard"), "guard \"x\"");
}

TEST(ClusterOptions, OptionU32ReadsUnsignedDecimal) {
  const OptionRows rows{{"a", "+7"}, {"b", "-7"}, {"c", "4294967295"}, {"d", "4294967296"},
                        {"e", ""}, {"f", "7 "}};
  using ndd::core::types::option_u32;
  EXPECT_EQ(option_u32(rows, "a"), 7u);
  EXPECT_EQ(option_u32(rows, "b"), std::nullopt);
  EXPECT_EQ(option_u32(rows, "c"), 4294967295u);
  EXPECT_EQ(option_u32(rows, "d"), std::nullopt);
  EXPECT_EQ(option_u32(rows, "e"), std::nullopt);
  EXPECT_EQ(option_u32(rows, "f"), std::nullopt);
  EXPECT_EQ(option_u32(rows, "missing"), std::nullopt);
}

TEST(ClusterOptions, LogsValuesInForceAtDebug) {
  ScopedCapture capture;
  ClusterOptions::from_option_rows({{"Edges_vDC", "12"}, {"feature.edge", "1"}, {"version.hcp", "7.1"}});
  std::vector<std::string> lines;
  for (const auto& e : capture.events()) {
    if (e.target != kLogTarget) continue;
    EXPECT_EQ(e.level, Level::Debug) << e.message;
    lines.push_back(e.message);
  }
  const std::vector<std::string> expected = {
      "Using pools_per_node: 1",
      "Using vcpu_max: 16",
      "Using defined Edges_vDC: 12",
      "Using edge_profile: <none>",
      "Using feature.suspend-resume: false",
      "Using feature.edge: true",
      "Using pool_agnostic_inventory: false",
      "Using mtu_max: 9000",
      "Using pool_capacity_treshold: 60",
      "Using physical_disc_management: 0",
      "Using node_config_management: 0",
      "Using feature.unified_storage: 0",
      "Using autonomous_VM_wakeup: 0",
      "Using user_remotes: 0",
      "Using edge_log_pcap: 0",
      "Using max_disk_size: 2199023255552",
      "Using max_ram_size: 137438953472",
      "Using sndrcv_port range: 201-218",
      "Using feature.ndmp: 0",
      "Using network_ports_management: 0",
      "Using feature.hardware_inventory: 0",
      "Using feature.network_gw_definition: 0",
      "Using feature.import_area: 0",
      "Using feature.zstd_enabled: 0",
      "Using feature.ippool_management: 1",
      "Using feature.filesystem_options: 0",
      "Using feature.mind_migrate: ",
      "Using feature.mind_guard: ",
      "Using feature.lif_visible: 0",
      "Using defined version.hcp: 7.1",
      "Using feature.vm-migration: 0",
      "Using feature.unlock: 0",
      "Using feature.backup: 0",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace

// The edge repository rewrite reaches edge VMs' first-boot script: only a plain https URL of safe
// characters is kept at load, anything else is dropped as if unset; the empty text stays.
TEST(ClusterOptions, EdgeRepoRewriteIsKeptOnlyAsAPlainHttpsUrl) {
  const struct {
    const char* value;
    bool kept;
  } cases[] = {
      {"https://pkg.example.org/edge/repo", true},
      {"https://pkg-1.example.org:8443/a_b/c~d.e", true},
      {"https://pkg.example.org", true},
      {"", true},
      {"http://pkg.example.org/repo", false},
      {"https://pkg.example.org/repo' ; reboot ; '", false},
      {"https://pkg.example.org/a/;s/x/y/", false},
      {"https://pkg.example.org/$(id)", false},
      {"https://-pkg.example.org/", false},
      {"https:///path", false},
      {"https://pkg.example.org:/x", false},
      {"https://pkg.example.org/a\nb", false},
      {"https://pkg.example.org/a b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const ClusterOptions o = ClusterOptions::from_option_rows({{"Edge_repo_URI_rewrite", c.value}});
    EXPECT_EQ(o.edge_repo_uri_rewrite, c.kept ? std::optional<std::string>(c.value) : std::nullopt);
  }
}
