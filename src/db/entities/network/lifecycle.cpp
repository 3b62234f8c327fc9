#include "db/entities/network/lifecycle.hpp"

#include <string_view>

#include "db/tx.hpp"

namespace ndd::db::entities::network {

using nlohmann::json;

namespace {

constexpr std::string_view kSelectGiAccount = "SELECT gi_account FROM management.an_user WHERE id = $1";

constexpr std::string_view kInsertNetwork =
    "INSERT INTO network.network_instance (network_type_id, name, net_cidr, net_cidr_v6, vlan_id, qinq_id, mtu, "
    "creator, backend, vxlan_multicast_addr, default_gw, default_gw_v6, ext_managed_ippool, gi_object) "
    "VALUES ($1, $2, $3::inet, $4::inet, $5, $6, $7, $8, $9, $10::inet, $11::inet, $12::inet, $13, $14) RETURNING id";

constexpr std::string_view kFillPool = "SELECT network.fill_blockaddr($1::integer, $2::inet, $3::inet) AS filled";
constexpr std::string_view kRemovePoolAddress =
    "DELETE FROM network.ippool_blockaddr WHERE network_id = $1::integer AND an_address = $2::inet";
constexpr std::string_view kReserveV6 =
    "INSERT INTO network.ippool_reserved_v6 (network_id, an_address) VALUES ($1, $2::inet)";

constexpr std::string_view kSelectNodeMap =
    "SELECT n.id, n.vxlan_if, abbrev(n.vxlan_inet) AS vxlan_inet, n.vlan_if, n.hostname FROM node.node n";

// Each deletion hands back what it took, as JSON rows of its table.
constexpr std::string_view kDeleteEdgeAssignment =
    "WITH d AS (DELETE FROM network.vdc_assignment WHERE vdc_id = $1 AND network_id = $2 RETURNING *) "
    "SELECT coalesce(json_agg(d), '[]'::json) AS rows FROM d";
constexpr std::string_view kDeleteAllAssignments =
    "WITH d AS (DELETE FROM network.vdc_assignment WHERE network_id = $1 RETURNING *) "
    "SELECT coalesce(json_agg(d), '[]'::json) AS rows FROM d";
constexpr std::string_view kDeleteVxlan =
    "WITH d AS (DELETE FROM network.ippool_vxlan_allocations WHERE network = $1 RETURNING *) "
    "SELECT coalesce(json_agg(d), '[]'::json) AS rows FROM d";
constexpr std::string_view kDeleteReservedV6 =
    "WITH d AS (DELETE FROM network.ippool_reserved_v6 WHERE network_id = $1 RETURNING *) "
    "SELECT coalesce(json_agg(d), '[]'::json) AS rows FROM d";
constexpr std::string_view kDeleteBlockaddr =
    "WITH d AS (DELETE FROM network.ippool_blockaddr WHERE network_id = $1 RETURNING *) "
    "SELECT coalesce(json_agg(d), '[]'::json) AS rows FROM d";
constexpr std::string_view kDeleteInstance =
    "WITH d AS (DELETE FROM network.network_instance WHERE id = $1 RETURNING *) "
    "SELECT coalesce(json_agg(d), '[]'::json) AS rows FROM d";

constexpr std::string_view kRestoreInstance =
    "INSERT INTO network.network_instance SELECT * FROM json_populate_recordset(NULL::network.network_instance, $1::json)";
constexpr std::string_view kRestoreAssignments =
    "INSERT INTO network.vdc_assignment SELECT * FROM json_populate_recordset(NULL::network.vdc_assignment, $1::json)";
constexpr std::string_view kRestoreVxlan =
    "INSERT INTO network.ippool_vxlan_allocations "
    "SELECT * FROM json_populate_recordset(NULL::network.ippool_vxlan_allocations, $1::json)";
constexpr std::string_view kRestoreReservedV6 =
    "INSERT INTO network.ippool_reserved_v6 "
    "SELECT * FROM json_populate_recordset(NULL::network.ippool_reserved_v6, $1::json)";
constexpr std::string_view kRestoreBlockaddr =
    "INSERT INTO network.ippool_blockaddr "
    "SELECT * FROM json_populate_recordset(NULL::network.ippool_blockaddr, $1::json)";

Result<json, DbError> deleted_rows(Tx& tx, std::string_view sql, std::int32_t a) {
  auto rows = tx.query(sql, a);
  if (!rows) return unexpected(rows.error());
  return rows->first()->get<json>("rows");
}

// The tables a network's deletion empties, in the order they go (the network row last) and come
// back (the network row first).
struct Hanging {
  std::string_view key;
  std::string_view restore;
};
constexpr Hanging kHanging[] = {
    {"vdc_assignment", kRestoreAssignments},
    {"ippool_vxlan_allocations", kRestoreVxlan},
    {"ippool_reserved_v6", kRestoreReservedV6},
    {"ippool_blockaddr", kRestoreBlockaddr},
};

Result<json, DbError> delete_hanging(Tx& tx, std::int32_t network_id, std::optional<std::int32_t> edges_vdc) {
  json out = json::object();
  Result<json, DbError> assignments =
      edges_vdc ? [&]() -> Result<json, DbError> {
        auto rows = tx.query(kDeleteEdgeAssignment, *edges_vdc, network_id);
        if (!rows) return unexpected(rows.error());
        return rows->first()->get<json>("rows");
      }()
                : deleted_rows(tx, kDeleteAllAssignments, network_id);
  if (!assignments) return unexpected(assignments.error());
  out["vdc_assignment"] = std::move(*assignments);
  const std::pair<std::string_view, std::string_view> rest[] = {
      {"ippool_vxlan_allocations", kDeleteVxlan},
      {"ippool_reserved_v6", kDeleteReservedV6},
      {"ippool_blockaddr", kDeleteBlockaddr},
  };
  for (const auto& [key, sql] : rest) {
    auto rows = deleted_rows(tx, sql, network_id);
    if (!rows) return unexpected(rows.error());
    out[std::string(key)] = std::move(*rows);
  }
  return out;
}

}  // namespace

Result<bool, DbError> user_gi_account(Tx& tx, std::int32_t uid) {
  auto rows = tx.query(kSelectGiAccount, uid);
  if (!rows) return unexpected(rows.error());
  const auto row = rows->first();
  if (!row) return false;
  return row->get<bool>("gi_account");
}

Result<std::int32_t, DbError> insert_network_instance(Tx& tx, const NewNetwork& n) {
  auto rows = tx.query(kInsertNetwork, n.type, n.name, n.net_cidr, n.net_cidr_v6, n.vlan_id, n.qinq_id, n.mtu,
                       n.creator, n.backend, n.vxlan_multicast_addr, n.default_gw, n.default_gw_v6,
                       n.ext_managed_ippool, n.gi_object);
  if (!rows) return unexpected(rows.error());
  return rows->first()->get<std::int32_t>("id");
}

Result<std::int64_t, DbError> fill_pool(Tx& tx, std::int32_t network_id, const std::string& first,
                                        const std::string& last) {
  auto rows = tx.query(kFillPool, network_id, first, last);
  if (!rows) return unexpected(rows.error());
  return rows->first()->get<std::optional<std::int64_t>>("filled").value_or(0);
}

Result<std::uint64_t, DbError> remove_pool_address(Tx& tx, std::int32_t network_id, const std::string& address) {
  auto rows = tx.exec(kRemovePoolAddress, network_id, address);
  if (!rows) return unexpected(rows.error());
  return rows->affected_rows();
}

Result<std::uint64_t, DbError> reserve_v6_address(Tx& tx, std::int32_t network_id, const std::string& address) {
  auto rows = tx.exec(kReserveV6, network_id, address);
  if (!rows) return unexpected(rows.error());
  return rows->affected_rows();
}

Result<std::vector<NodeMapRow>, DbError> fetch_node_map(Tx& tx) {
  auto rows = tx.query(kSelectNodeMap);
  if (!rows) return unexpected(rows.error());
  std::vector<NodeMapRow> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    NodeMapRow r;
    try {
      r.id = row.get<std::optional<std::int32_t>>("id");
    } catch (const DecodeError&) {
      r.id.reset();
    }
    r.vxlan_if = row.get<std::optional<std::string>>("vxlan_if");
    r.vxlan_inet = row.get<std::optional<std::string>>("vxlan_inet");
    r.vlan_if = row.get<std::optional<std::string>>("vlan_if");
    r.hostname = row.get<std::optional<std::string>>("hostname");
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::optional<json>, DbError> delete_network(Tx& tx, std::int32_t network_id, std::int32_t edges_vdc) {
  auto hanging = delete_hanging(tx, network_id, edges_vdc);
  if (!hanging) return unexpected(hanging.error());
  auto instance = deleted_rows(tx, kDeleteInstance, network_id);
  if (!instance) return unexpected(instance.error());
  if (instance->empty()) return std::nullopt;
  (*hanging)["network_instance"] = std::move(*instance);
  return std::optional<json>(std::move(*hanging));
}

Result<void, DbError> restore_network(Tx& tx, const json& deleted) {
  if (auto r = tx.exec(kRestoreInstance, deleted.at("network_instance")); !r) return unexpected(r.error());
  for (const auto& h : kHanging) {
    const auto it = deleted.find(std::string(h.key));
    if (it == deleted.end() || it->empty()) continue;
    if (auto r = tx.exec(h.restore, *it); !r) return unexpected(r.error());
  }
  return {};
}

Result<bool, DbError> purge_network(Tx& tx, std::int32_t network_id) {
  auto hanging = delete_hanging(tx, network_id, std::nullopt);
  if (!hanging) return unexpected(hanging.error());
  auto instance = deleted_rows(tx, kDeleteInstance, network_id);
  if (!instance) return unexpected(instance.error());
  return !instance->empty();
}

}  // namespace ndd::db::entities::network
