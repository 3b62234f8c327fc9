/*
 * Joins the node tables into flat rows for reading and decodes each row by column alias. The
 * aliases in a statement and the names in the matching decode form a pair: renaming one alone
 * makes the decode fail. Versions and configuration values are read for all nodes at once, while
 * SMBIOS values, cores and port groups go through one helper that can narrow them to a single
 * node. The statements are inner joins where they touch several tables, so a row without its
 * partner is left out rather than returned with gaps.
 */
#include "db/entities/node/node_views.hpp"

#include <string>

#include <fmt/format.h>

#include "db/tx.hpp"

namespace ndd::db::entities::node {

namespace {

// A null last_seen stays null through extract and the cast, which is why the entry holds it as an
// optional.
constexpr std::string_view kBaseVersions =
    "SELECT node_id, kernvers, extract(epoch FROM last_seen)::bigint AS last_seen FROM node.base_version";

// A version whose pkg_id has no row in node.pkg does not appear.
constexpr std::string_view kPackageVersions =
    "SELECT vop.node_id, np.name AS pkg_name, vop.version, extract(epoch FROM vop.last_seen)::bigint AS last_seen "
    "FROM node.version_of_pkg vop, node.pkg np WHERE np.id = vop.pkg_id";

// The value is matched on item and class, then repeated for each file that lists the pair: one
// value listed in two files gives two rows. ORDER BY 1, 3 means node_id and ci_id, so the order
// among those repeated rows is not fixed.
constexpr std::string_view kConfigValues =
    "SELECT n.id AS node_id, n.hostname AS node_hostname, ci.id AS ci_id, ci.name AS ci_name, cg.id AS cg_id, "
    "cg.name AS cg_name, cs.config_item_value AS ci_value, extract(epoch FROM cs.last_seen)::bigint AS ci_last_seen, "
    "ci.is_numeric, ci.numeric_min_value, ci.numeric_max_value, cc.id AS class_id, cc.name AS class_name, "
    "cf.id AS file_id, cf.filename AS file_name "
    "FROM node.config_file_of_item cfoi, node.config_item ci, node.config_file cf, node.config_class cc, "
    "node.config_group cg, node.config_set cs, node.node n "
    "WHERE cfoi.item_id = ci.id AND cfoi.class_id = cc.id AND cfoi.file_id = cf.id AND ci.config_group = cg.id "
    "AND ci.id = cs.config_item_id AND cfoi.class_id = cs.config_class_id AND cs.node_id = n.id ORDER BY 1, 3";

// Has no ORDER BY and ends inside its WHERE clause, because read_for_node appends both the node
// condition and the order.
constexpr std::string_view kSmbiosValues =
    "SELECT sv.node_id, sv.dev_id, sd.name AS dev_name, sv.dev_serial, sv.prop_id, sp.prop_name, sv.prop_value "
    "FROM node.smbios_values sv, node.smbios_props sp, node.smbios_dev_type sd "
    "WHERE sp.prop_id = sv.prop_id AND sv.dev_id = sd.id";

// Cores not reported for ten minutes drop out of the result, though their rows stay in the table.
// now() is the start of the current transaction, so a long transaction keeps using the same limit.
constexpr std::string_view kCurrentCores =
    "SELECT node_id, core_id, numa_domain, utilization FROM node.node_cores "
    "WHERE last_seen > (now() - interval '10 minutes')";

// A lagg without ports, or a port without a physical_link row of the same node and name, gives no
// row. The three times are coalesced to 0 because the row type reads them as plain integers, and
// the MAC addresses are cast to text to be read as strings.
constexpr std::string_view kPortgroups =
    "SELECT l.node AS node_id, l.name AS lagg_name, l.mac::text AS lagg_mac, l.status AS lagg_status, l.lagghash, "
    "l.laggproto, coalesce(extract(epoch FROM l.last_seen)::bigint, 0) AS lagg_last_seen, "
    "lp.name AS lagg_port_name, lp.flag_active, lp.flag_collecting, lp.flag_distributing, pl.mac::text AS link_mac, "
    "pl.status AS link_status, pl.media AS link_media, "
    "coalesce(extract(epoch FROM pl.last_seen)::bigint, 0) AS link_last_seen, "
    "coalesce(extract(epoch FROM lp.last_seen)::bigint, 0) AS port_last_seen "
    "FROM network.lagg l, network.lagg_port lp, network.physical_link pl "
    "WHERE lp.node = l.node AND lp.lagg = l.name AND lp.name = pl.name AND lp.node = pl.node";

// The statement for one node (its id bound to $1, compared with `column`) or for every node.
template <class R>
Result<std::vector<R>, DbError> read_for_node(Tx& tx, std::string_view select, std::string_view column,
                                              std::string_view order, std::optional<std::int32_t> node_id) {
  // The text continues the statement with AND, so each select passed in must already have a WHERE
  // clause. The column and order are pasted into the SQL and must be constants from this code;
  // only the node id is bound. For cores of node 7 the tail becomes "AND node_id = $1 ORDER BY 1,
  // 2" with 7 as $1.
  if (node_id) return read_all<R>(tx, fmt::format("{} AND {} = $1 ORDER BY {}", select, column, order), *node_id);
  return read_all<R>(tx, fmt::format("{} ORDER BY {}", select, order));
}

}  // namespace

// Only the node id is required; a null kernel version or time is kept as an empty optional.
Result<NodeBaseVersionEntry, DbError> NodeBaseVersionEntry::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    NodeBaseVersionEntry r;
    r.node_id = field<std::int32_t>(row, p, "node_id");
    r.kernvers = field<std::optional<std::string>>(row, p, "kernvers");
    r.last_seen = field<std::optional<std::int64_t>>(row, p, "last_seen");
    return r;
  });
}

Result<NodePackageVersionEntry, DbError> NodePackageVersionEntry::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    NodePackageVersionEntry r;
    r.node_id = field<std::int32_t>(row, p, "node_id");
    r.pkg_name = field<std::string>(row, p, "pkg_name");
    r.version = field<std::string>(row, p, "version");
    r.last_seen = field<std::optional<std::int64_t>>(row, p, "last_seen");
    return r;
  });
}

// The catalogue part is decoded first, from the same row and prefix, since it reports failure
// through a Result of its own. An error there ends the decode before the node's fields are read.
Result<NodeConfigValueEntry, DbError> NodeConfigValueEntry::decode(const Row& row, std::string_view p) {
  auto item = NodeConfigCatalogRow::decode(row, p);
  if (!item) return unexpected(std::move(item.error()));
  return decoding([&] {
    NodeConfigValueEntry r;
    r.node_id = field<std::int32_t>(row, p, "node_id");
    r.node_hostname = field<std::optional<std::string>>(row, p, "node_hostname");
    r.cg_id = field<std::int32_t>(row, p, "cg_id");
    r.cg_name = field<std::string>(row, p, "cg_name");
    r.ci_value = field<std::optional<std::string>>(row, p, "ci_value");
    r.ci_last_seen = field<std::optional<std::int64_t>>(row, p, "ci_last_seen");
    // Moved, not copied; item is not used again after this.
    r.item = std::move(*item);
    return r;
  });
}

// Every field is required here, so a null in any of these columns fails the decode.
Result<SmbiosValueRow, DbError> SmbiosValueRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    SmbiosValueRow r;
    r.node_id = field<std::int32_t>(row, p, "node_id");
    r.dev_id = field<std::int32_t>(row, p, "dev_id");
    r.dev_name = field<std::string>(row, p, "dev_name");
    r.dev_serial = field<std::int32_t>(row, p, "dev_serial");
    r.prop_id = field<std::int32_t>(row, p, "prop_id");
    r.prop_name = field<std::string>(row, p, "prop_name");
    r.prop_value = field<std::string>(row, p, "prop_value");
    return r;
  });
}

// Core, NUMA domain and utilization are read as 16-bit integers, the same width upsert_node_core
// binds them with.
Result<NodeCoreRow, DbError> NodeCoreRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    NodeCoreRow r;
    r.node_id = field<std::int32_t>(row, p, "node_id");
    r.core_id = field<std::int16_t>(row, p, "core_id");
    r.numa_domain = field<std::int16_t>(row, p, "numa_domain");
    r.utilization = field<std::int16_t>(row, p, "utilization");
    return r;
  });
}

// Whether a field is optional follows the statement: the times are coalesced there and can be
// plain, while hash, protocol, flags and media may be null.
Result<PortgroupListRow, DbError> PortgroupListRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    PortgroupListRow r;
    r.node_id = field<std::int32_t>(row, p, "node_id");
    r.lagg_name = field<std::string>(row, p, "lagg_name");
    r.lagg_mac = field<std::string>(row, p, "lagg_mac");
    r.lagg_status = field<std::int32_t>(row, p, "lagg_status");
    r.lagghash = field<std::optional<std::string>>(row, p, "lagghash");
    r.laggproto = field<std::optional<std::string>>(row, p, "laggproto");
    r.lagg_last_seen = field<std::int64_t>(row, p, "lagg_last_seen");
    r.lagg_port_name = field<std::string>(row, p, "lagg_port_name");
    // A null flag stays distinct from false, so the reader can tell "not recorded" from "not set".
    r.flag_active = field<std::optional<bool>>(row, p, "flag_active");
    r.flag_collecting = field<std::optional<bool>>(row, p, "flag_collecting");
    r.flag_distributing = field<std::optional<bool>>(row, p, "flag_distributing");
    r.link_mac = field<std::string>(row, p, "link_mac");
    r.link_status = field<std::int32_t>(row, p, "link_status");
    r.link_media = field<std::optional<std::string>>(row, p, "link_media");
    r.link_last_seen = field<std::int64_t>(row, p, "link_last_seen");
    r.port_last_seen = field<std::int64_t>(row, p, "port_last_seen");
    return r;
  });
}

// Runs the statement as it stands, without an ORDER BY, so callers must not rely on the row order.
Result<std::vector<NodeBaseVersionEntry>, DbError> fetch_node_base_versions(Tx& tx) {
  return read_all<NodeBaseVersionEntry>(tx, kBaseVersions);
}

Result<std::vector<NodePackageVersionEntry>, DbError> fetch_node_package_versions(Tx& tx) {
  return read_all<NodePackageVersionEntry>(tx, kPackageVersions);
}

Result<std::vector<NodeConfigValueEntry>, DbError> fetch_node_config_values(Tx& tx) {
  return read_all<NodeConfigValueEntry>(tx, kConfigValues);
}

// The numbers are positions in the select list: node_id, dev_serial and prop_id. Adding or moving
// a selected column shifts them.
Result<std::vector<SmbiosValueRow>, DbError> fetch_smbios_values(Tx& tx, std::optional<std::int32_t> node_id) {
  return read_for_node<SmbiosValueRow>(tx, kSmbiosValues, "sv.node_id", "1, 4, 5", node_id);
}

// The node condition is added to the time limit, so a node whose cores are all older than ten
// minutes gives an empty list, not an error.
Result<std::vector<NodeCoreRow>, DbError> fetch_current_node_cores(Tx& tx, std::optional<std::int32_t> node_id) {
  return read_for_node<NodeCoreRow>(tx, kCurrentCores, "node_id", "1, 2", node_id);
}

// Positions 1, 2 and 8 are node_id, lagg_name and lagg_port_name. The filter names pl.node because
// a WHERE clause cannot use the alias node_id; the joins make it equal to the node of the lagg and
// of the port.
Result<std::vector<PortgroupListRow>, DbError> fetch_portgroup_rows(Tx& tx, std::optional<std::int32_t> node_id) {
  return read_for_node<PortgroupListRow>(tx, kPortgroups, "pl.node", "1, 2, 8", node_id);
}

}  // namespace ndd::db::entities::node
