/*
 * Changes, removes and lists the assignments of networks to vDCs, counts the attachments that keep
 * a network in use, and finds the networks themselves. Single-table lookups and deletes go through
 * the generic helpers of the network entities; the rest is SQL written out here.
 */
#include "db/entities/vdc/networks.hpp"

#include <string_view>

#include "db/entities/common.hpp"
#include "db/entities/network/entity.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vdc {

namespace net = db::entities::network;

constexpr std::string_view kSetAddrLimit =
    "UPDATE network.vdc_assignment SET addr_limit = $1 WHERE vdc_id = $2 AND network_id = $3";

// The limit is $1, ahead of the two ids, so the argument order differs from the signature. An
// empty limit is stored as NULL.
Result<std::uint64_t, DbError> set_vdc_assignment_addr_limit(Tx& tx, std::int32_t vdc_id, std::int32_t network_id,
                                                             std::optional<std::int32_t> addr_limit) {
  return rows_affected(tx, kSetAddrLimit, addr_limit, vdc_id, network_id);
}

// Both conditions are needed to name one assignment; with one alone, every network of the vDC or
// every vDC of the network would lose its row.
Result<std::uint64_t, DbError> delete_vdc_assignment(Tx& tx, std::int32_t vdc_id, std::int32_t network_id) {
  return net::delete_many<net::NetworkVdcAssignmentRow>(
      tx, {net::Condition::eq("vdc_id", vdc_id), net::Condition::eq("network_id", network_id)});
}

namespace {
struct CountRow {
  std::int64_t cnt = 0;
  static Result<CountRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return CountRow{field<std::int64_t>(row, p, "cnt")}; });
  }
};
}  // namespace

// The test on m.vdc matters for a network assigned to several vDCs: attachments of another vDC's
// VMs do not count for this one.
constexpr std::string_view kCountVdcNetworkPorts =
    "SELECT count(*)::bigint AS cnt FROM (SELECT a.network_id FROM network.vdc_assignment a "
    "JOIN network.network_instance n ON a.network_id = n.id "
    "JOIN network.vale_port p ON p.network_id = n.id "
    "JOIN vm.vale_port_assignment pa ON pa.port_id = p.id "
    "JOIN vm.machine m ON pa.machine_id = m.id "
    "WHERE a.vdc_id = $1 AND a.network_id = $2 AND m.vdc = $1) t";

Result<std::int64_t, DbError> count_vdc_network_ports(Tx& tx, std::int32_t vdc_id, std::int32_t network_id) {
  auto row = read_one<CountRow>(tx, kCountVdcNetworkPorts, vdc_id, network_id);
  if (!row) return unexpected(std::move(row.error()));
  return *row ? (*row)->cnt : 0;
}

// With vDCs {5} and networks {9} this returns every assignment of vDC 5 and every assignment of
// network 9; the row (5, 9) matches both sides but appears once.
Result<std::vector<net::NetworkVdcAssignmentRow>, DbError> list_vdc_assignments(
    Tx& tx, const std::vector<std::int32_t>& vdc_ids, const std::vector<std::int32_t>& network_ids) {
  // Either list alone is a condition; the two are joined with OR.
  constexpr std::string_view kSql =
      "SELECT network_id, vdc_id, addr_limit FROM network.vdc_assignment "
      "WHERE vdc_id = ANY($1::integer[]) OR network_id = ANY($2::integer[])";
  // Two empty arrays would match nothing, so the query is spared.
  if (vdc_ids.empty() && network_ids.empty()) return std::vector<net::NetworkVdcAssignmentRow>{};
  return read_all<net::NetworkVdcAssignmentRow>(tx, kSql, vdc_ids, network_ids);
}

Result<std::vector<net::NetworkNetworkInstanceRow>, DbError> find_networks_by_ids(Tx& tx,
                                                                                const std::vector<std::int32_t>& ids) {
  // Ends early so that no condition is built from an empty list.
  if (ids.empty()) return std::vector<net::NetworkNetworkInstanceRow>{};
  return net::find_all<net::NetworkNetworkInstanceRow>(tx, {net::Condition::in("id", ids)});
}

// Networks handed over when a user is removed carry creator 1 and are found under that account.
Result<std::vector<net::NetworkNetworkInstanceRow>, DbError> find_networks_by_creator(Tx& tx, std::int32_t creator) {
  return net::find_all<net::NetworkNetworkInstanceRow>(tx, {net::Condition::eq("creator", creator)});
}

}  // namespace ndd::db::entities::vdc
