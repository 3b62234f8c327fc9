// A VM's status history (vm.status_history) as vm-history reads it: oldest first, at most a given
// number of rows, optionally within a window of epoch seconds, and for a role-scoped caller only
// when the VM lies in one of the caller's granted VDCs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vm {

struct VmHistoryQuery {
  std::string sql;
  std::vector<Param> params;  // $1, $2, ...
};

// Unrestricted: $1 vm_id. Role-scoped: $1 uid, $2 vm_id. Then ts_start and ts_finish when given
// (int8; a lone bound applies on its own, both bounds are inclusive) and the row limit last.
VmHistoryQuery build_vm_history_sql(bool unrestricted, std::int32_t uid, VmId vm_id,
                                    std::optional<std::int64_t> ts_start, std::optional<std::int64_t> ts_finish,
                                    std::int32_t lines);

struct VmHistoryRow {
  std::int64_t ts = 0;
  std::int64_t ts_nano = 0;
  std::int32_t status = 0;
  std::optional<std::int16_t> progress;
};

Result<std::vector<VmHistoryRow>, DbError> fetch_vm_history(Tx& tx, const VmHistoryQuery& query);

}  // namespace ndd::db::entities::vm
