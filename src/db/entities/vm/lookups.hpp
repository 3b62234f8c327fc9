// Single facts about one VM (its tenant, node, pool, existence), the node serving its pool,
// and the pool's `consuming` flag. One statement per operation on the caller's handle; nothing
// is logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
class Row;
}  // namespace ndd::db

namespace ndd::db::entities::vm {

struct VmPoolRefRow {
  std::string pool_guid;  // decimal text
  std::string pool_name;
};

struct VmPoolJoinRow {
  std::string pool_guid;  // decimal text
  std::optional<std::string> pool_name;
};

// Row decoders shared with statements of other stores (throw DecodeError like Row::get).
std::int64_t decode_count_row(const Row& row);                       // "cnt", required
std::optional<std::int32_t> decode_current_node_column(const Row& row);  // "current_node", NULL absent
std::string decode_name_column(const Row& row);                      // "name", required

// The VM's `vdc`, absent when no VM has the id (a NULL vdc is a decoding error).
Result<std::optional<std::int32_t>, DbError> fetch_vm_vdc(Tx& tx, VmId vm_id);
// The VM's `rhost`; absent when it is NULL or no VM has the id.
Result<std::optional<std::int32_t>, DbError> fetch_vm_rhost(Tx& tx, VmId vm_id);
Result<bool, DbError> vm_exists(Tx& tx, VmId vm_id);
// current_node of the VM's pool; absent when NULL, the VM is missing or its pool is unknown.
Result<std::optional<std::int32_t>, DbError> fetch_pool_node_of_vm(Tx& tx, VmId vm_id);
// A pool whose name is NULL fails to decode here.
Result<std::optional<VmPoolRefRow>, DbError> fetch_vm_pool(Tx& tx, VmId vm_id);
// The same through the Pool relation; a NULL name reads as absent.
Result<std::optional<VmPoolJoinRow>, DbError> fetch_vm_pool_via_join(Tx& tx, VmId vm_id);

// consuming true: true only when this call switched the flag on (test-and-set). consuming
// false: clears it and returns false.
Result<bool, DbError> update_pool_consuming_status(Tx& tx, const std::string& pool_name, bool consuming);

}  // namespace ndd::db::entities::vm
