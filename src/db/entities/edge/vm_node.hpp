// Where an edge router's service VM lives, as its interface methods find it: the VM, the edge's
// owner and tenant, and the node serving the VM's storage pool; and whether a port is the VM's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "db/entities/common.hpp"

namespace ndd::db::entities::edge {

struct EdgeVmNodeRow {
  std::int32_t vm_id = 0;
  std::int32_t edge_owner = 0;
  std::int32_t current_node = 0;
  std::optional<std::int32_t> vdc_id;

  static Result<EdgeVmNodeRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// Absent for an unknown edge, or one whose VM or the VM's pool is missing; a NULL owner or node
// is a decoding failure.
Result<std::optional<EdgeVmNodeRow>, DbError> fetch_edge_vm_node(Tx& tx, std::string_view edge_id);

// Whether the port is assigned to the VM (in any slot, held or not).
Result<bool, DbError> port_assigned_to_vm(Tx& tx, std::int32_t vm_id, std::int32_t port_id);

}  // namespace ndd::db::entities::edge
