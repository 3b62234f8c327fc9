/*
 * Reads one port of an edge and a port's rate limit, each through a fixed statement and a row
 * decoder. The first lookup ties port and edge together through the VM they share; the second goes
 * by port id alone, so it says nothing about which edge has the port.
 */
#include "db/entities/edge/nic.hpp"

namespace ndd::db::entities::edge {

namespace {

// The slot comes back as stored, while the edge list selects slot - 4.
constexpr std::string_view kFetchEdgeRatelimitRow =
    "SELECT m.id AS vm_id, m.status AS admin_status, vsm.status_id AS oper_status, vpa.slot, e.owner, e.vdc_id "
    "FROM vm.vale_port_assignment vpa, vm.machine m, vm.status_map vsm, network.an_edge e "
    "WHERE m.id = vpa.machine_id AND vsm.vm_id = m.id AND vpa.machine_id = e.vm_id AND vpa.slot < 9 "
    "AND e.id = $1::uuid AND vpa.port_id = $2";

constexpr std::string_view kFetchPortRatelimit = "SELECT ratelimit_mbits FROM network.vale_port WHERE id = $1";

// Having a record here lets a NULL limit differ from a missing row.
struct PortRatelimitRow {
  std::optional<std::int32_t> ratelimit_mbits;
  static Result<PortRatelimitRow, DbError> decode(const Row& row, std::string_view p = {}) {
    return decoding([&] { return PortRatelimitRow{field<std::optional<std::int32_t>>(row, p, "ratelimit_mbits")}; });
  }
};

}  // namespace

Result<EdgeRatelimitRow, DbError> EdgeRatelimitRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    EdgeRatelimitRow r;
    r.vm_id = field<std::int32_t>(row, p, "vm_id");
    r.admin_status = field<std::int32_t>(row, p, "admin_status");
    r.oper_status = field<std::int32_t>(row, p, "oper_status");
    r.slot = field<std::int32_t>(row, p, "slot");
    r.owner = field<std::int32_t>(row, p, "owner");
    r.vdc_id = field<std::optional<std::int32_t>>(row, p, "vdc_id");
    return r;
  });
}

// Text that is no uuid fails the ::uuid cast and comes back as a Query error, not as an absent
// row.
Result<std::optional<EdgeRatelimitRow>, DbError> fetch_edge_ratelimit_row(Tx& tx, std::string_view edge_id,
                                                                          std::int32_t port_id) {
  return read_one<EdgeRatelimitRow>(tx, kFetchEdgeRatelimitRow, edge_id, port_id);
}

Result<std::optional<std::optional<std::int32_t>>, DbError> fetch_port_ratelimit(Tx& tx, std::int32_t port_id) {
  auto row = read_one<PortRatelimitRow>(tx, kFetchPortRatelimit, port_id);
  if (!row) return unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::optional<std::int32_t>>{};
  // A NULL limit gives an engaged outer optional holding an empty inner one.
  return std::optional<std::optional<std::int32_t>>((*row)->ratelimit_mbits);
}

}  // namespace ndd::db::entities::edge
