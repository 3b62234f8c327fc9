// An edge router's port as the port methods of its edge read it: the port assigned to the edge's
// VM below slot 9 with the VM's state and the edge's owner and tenant, and the port's rate limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "db/entities/common.hpp"

namespace ndd::db::entities::edge {

struct EdgeRatelimitRow {
  std::int32_t vm_id = 0;
  std::int32_t admin_status = 0;
  std::int32_t oper_status = 0;
  std::int32_t slot = 0;
  std::int32_t owner = 0;
  std::optional<std::int32_t> vdc_id;

  static Result<EdgeRatelimitRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// Absent when the port is not the edge's VM's below slot 9 or the VM has no status row.
Result<std::optional<EdgeRatelimitRow>, DbError> fetch_edge_ratelimit_row(Tx& tx, std::string_view edge_id,
                                                                          std::int32_t port_id);

// The port's limit: the outer absent for no such port, the inner for NULL (no limit).
Result<std::optional<std::optional<std::int32_t>>, DbError> fetch_port_ratelimit(Tx& tx, std::int32_t port_id);

}  // namespace ndd::db::entities::edge
