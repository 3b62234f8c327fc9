// The reads of the node views the dispatcher answers itself: the software versions the node-side
// agents last reported, the node configuration map, the SMBIOS records, the processor cores and
// the port groups (lagg interfaces) with their member ports. Each returns every row in the order
// its statement gives; a failed statement or a row that cannot be decoded is the DbError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/entities/node/config_catalog.hpp"
#include "db/error.hpp"

namespace ndd::db::entities::node {

// node.base_version: a node's kernel version and when it was reported (epoch seconds).
struct NodeBaseVersionEntry {
  std::int32_t node_id = 0;
  std::optional<std::string> kernvers;
  std::optional<std::int64_t> last_seen;

  static Result<NodeBaseVersionEntry, DbError> decode(const Row& row, std::string_view prefix);
};

// node.version_of_pkg with the package's name from node.pkg.
struct NodePackageVersionEntry {
  std::int32_t node_id = 0;
  std::string pkg_name;
  std::string version;
  std::optional<std::int64_t> last_seen;

  static Result<NodePackageVersionEntry, DbError> decode(const Row& row, std::string_view prefix);
};

// One reported value of a configuration item for one node and class, once per file the item
// belongs to.
struct NodeConfigValueEntry {
  std::int32_t node_id = 0;
  std::optional<std::string> node_hostname;
  std::int32_t cg_id = 0;
  std::string cg_name;
  std::optional<std::string> ci_value;
  std::optional<std::int64_t> ci_last_seen;
  // The item, its class and file as the catalogue has them.
  NodeConfigCatalogRow item;

  static Result<NodeConfigValueEntry, DbError> decode(const Row& row, std::string_view prefix);
};

// One property of one SMBIOS device of a node.
struct SmbiosValueRow {
  std::int32_t node_id = 0;
  std::int32_t dev_id = 0;
  std::string dev_name;
  std::int32_t dev_serial = 0;
  std::int32_t prop_id = 0;
  std::string prop_name;
  std::string prop_value;

  static Result<SmbiosValueRow, DbError> decode(const Row& row, std::string_view prefix);
};

// One processor core of a node as last reported.
struct NodeCoreRow {
  std::int32_t node_id = 0;
  std::int16_t core_id = 0;
  std::int16_t numa_domain = 0;
  std::int16_t utilization = 0;

  static Result<NodeCoreRow, DbError> decode(const Row& row, std::string_view prefix);
};

// One member port of one lagg with its physical link; the last-seen times in epoch seconds, 0
// for a time never stamped.
struct PortgroupListRow {
  std::int32_t node_id = 0;
  std::string lagg_name;
  std::string lagg_mac;
  std::int32_t lagg_status = 0;
  std::optional<std::string> lagghash;
  std::optional<std::string> laggproto;
  std::int64_t lagg_last_seen = 0;
  std::string lagg_port_name;
  std::optional<bool> flag_active;
  std::optional<bool> flag_collecting;
  std::optional<bool> flag_distributing;
  std::string link_mac;
  std::int32_t link_status = 0;
  std::optional<std::string> link_media;
  std::int64_t link_last_seen = 0;
  std::int64_t port_last_seen = 0;  // the member port's own row: when its flags last changed

  static Result<PortgroupListRow, DbError> decode(const Row& row, std::string_view prefix);
};

// Every node's base version row, unordered.
Result<std::vector<NodeBaseVersionEntry>, DbError> fetch_node_base_versions(Tx& tx);
// Every node's package version rows, unordered.
Result<std::vector<NodePackageVersionEntry>, DbError> fetch_node_package_versions(Tx& tx);
// Every reported configuration value, ordered by node id and then item id.
Result<std::vector<NodeConfigValueEntry>, DbError> fetch_node_config_values(Tx& tx);
// The SMBIOS values of one node (every node when none), ordered by node, device and property.
Result<std::vector<SmbiosValueRow>, DbError> fetch_smbios_values(Tx& tx, std::optional<std::int32_t> node_id);
// The cores reported within the last ten minutes (the database's clock) of one node or of every
// node, ordered by node and core.
Result<std::vector<NodeCoreRow>, DbError> fetch_current_node_cores(Tx& tx, std::optional<std::int32_t> node_id);
// The port group rows of one node (its physical links') or of every node, ordered by node, lagg
// name and port name.
Result<std::vector<PortgroupListRow>, DbError> fetch_portgroup_rows(Tx& tx, std::optional<std::int32_t> node_id);

}  // namespace ndd::db::entities::node
