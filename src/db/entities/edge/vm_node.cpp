/*
 * Answers two questions about an edge's VM, each with one statement: which VM, owner and node the
 * edge has, and whether a port belongs to the VM. The first passes a missing row on to the caller;
 * the second reduces a count to a bool.
 */
#include "db/entities/edge/vm_node.hpp"

namespace ndd::db::entities::edge {

namespace {

// The cast makes malformed id text a database error, while a well-formed unknown id gives no row.
// The joins are inner, so a NULL vm_id or pool drops the edge.
constexpr std::string_view kFetchEdgeVmNode =
    "SELECT m.id AS vm_id, e.owner AS edge_owner, p.current_node, e.vdc_id "
    "FROM network.an_edge e, vm.machine m, storage.pool p "
    "WHERE e.id = $1::uuid AND e.vm_id = m.id AND m.pool = p.guid";

constexpr std::string_view kPortAssigned =
    "SELECT count(*) AS cnt FROM vm.vale_port_assignment WHERE machine_id = $1 AND port_id = $2";

struct AssignedCountRow {
  std::int64_t cnt = 0;
  static Result<AssignedCountRow, DbError> decode(const Row& row, std::string_view p = {}) {
    return decoding([&] { return AssignedCountRow{field<std::int64_t>(row, p, "cnt")}; });
  }
};

}  // namespace

Result<EdgeVmNodeRow, DbError> EdgeVmNodeRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    EdgeVmNodeRow r;
    r.vm_id = field<std::int32_t>(row, p, "vm_id");
    r.edge_owner = field<std::int32_t>(row, p, "edge_owner");
    r.current_node = field<std::int32_t>(row, p, "current_node");
    r.vdc_id = field<std::optional<std::int32_t>>(row, p, "vdc_id");
    return r;
  });
}

Result<std::optional<EdgeVmNodeRow>, DbError> fetch_edge_vm_node(Tx& tx, std::string_view edge_id) {
  return read_one<EdgeVmNodeRow>(tx, kFetchEdgeVmNode, edge_id);
}

Result<bool, DbError> port_assigned_to_vm(Tx& tx, std::int32_t vm_id, std::int32_t port_id) {
  auto row = read_one<AssignedCountRow>(tx, kPortAssigned, vm_id, port_id);
  if (!row) return unexpected(std::move(row.error()));
  // count(*) returns one row even when nothing matches, so a count of 0 gives false; the test of
  // *row guards the dereference.
  return *row && (*row)->cnt > 0;
}

}  // namespace ndd::db::entities::edge
