// Closing the creation of a VM, and the import area (vm.import_area, one row per received
// backup dataset).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::vm {

// The status a completion writes when its caller names none.
inline constexpr std::int32_t kCompletionDefaultStatus = 10;

// Marks the VM created, writes its map row (status, progress 100) and, for a VM restored from
// an import-area item, a history row with the status the map got and the removal of the item's
// row. Run it in one transaction (pool.tx) so that map and history change together. A VM id
// without a VM fails on the map's foreign key (SQLSTATE 23503, "status_map_vm_id_fkey") without
// a log line.
Result<void, DbError> update_vm_completion(Tx& tx, VmId vm_id, const std::optional<std::string>& dataset,
                                           std::optional<std::int32_t> status_id);

// Records a received backup from an agent's JSON data; the kind "restore-done" completes the
// row, any other kind (re)opens it.
Result<void, DbError> update_import_area(Tx& tx, std::string_view event_kind, const nlohmann::json& data);

}  // namespace ndd::db::entities::vm
