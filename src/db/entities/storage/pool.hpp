// Storage pools (storage.pool), their capacity samples (storage.pool_capacity), the pool's
// serving node, and the two batch writers fed by the node-side agent's timer messages.
//
// A pool is known by its ZFS guid, a 64-bit unsigned number kept as numeric; the stores hand it
// on as decimal text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::storage {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::db::entities::storage";

// storage.pool, key guid. lif and nvmf_inet are inet, read as text and written through ::inet.
inline constexpr ColumnDecl kStoragePoolColumns[] = {
    {"guid"},   {"name"},  {"size"},      {"current_node"}, {"health"},
    {"lif", "text", "inet"},  {"disks"}, {"redundancy"}, {"consuming"},
    {"scrubbing"}, {"resilvering"}, {"nvmf_inet", "text", "inet"},
};
inline constexpr std::string_view kStoragePoolKey[] = {"guid"};
inline constexpr TableDecl kStoragePool{"storage", "pool", kStoragePoolColumns, kStoragePoolKey};

struct StoragePoolRow {
  Decimal guid;
  std::optional<std::string> name;
  std::optional<std::int64_t> size;
  std::optional<std::int32_t> current_node;
  std::optional<std::string> health;
  std::optional<std::string> lif;
  std::int32_t disks = 0;
  std::int32_t redundancy = 0;
  bool consuming = false;
  std::optional<bool> scrubbing;
  std::optional<bool> resilvering;
  std::optional<std::string> nvmf_inet;

  static Result<StoragePoolRow, DbError> decode(const Row& row, std::string_view prefix);
};

// storage.pool_capacity, key guid: one sample per pool, written by capacity reports only.
inline constexpr ColumnDecl kStoragePoolCapacityColumns[] = {
    {"guid"}, {"capacity_pct"}, {"ts"}, {"used"}, {"avail"},
};
inline constexpr TableDecl kStoragePoolCapacity{"storage", "pool_capacity", kStoragePoolCapacityColumns,
                                                kStoragePoolKey};

struct StoragePoolCapacityRow {
  Decimal guid;
  std::int32_t capacity_pct = 0;
  Timestamp ts{};
  std::optional<std::int64_t> used;
  std::optional<std::int64_t> avail;

  static Result<StoragePoolCapacityRow, DbError> decode(const Row& row, std::string_view prefix);
};

// One pool on the way to its node.
struct PoolBriefRow {
  std::string guid;  // decimal text
  std::string name;
  std::optional<std::string> lif;  // the address without prefix length
  std::optional<bool> consuming;
  std::optional<std::int32_t> current_node;

  static Result<PoolBriefRow, DbError> decode(const Row& row, std::string_view prefix);
};

struct PoolGuidNodeRow {
  std::string pool_guid;  // decimal text
  std::int32_t current_node = 0;

  static Result<PoolGuidNodeRow, DbError> decode(const Row& row, std::string_view prefix);
};

// One pool with its figures, as the pool queries answer them: `size` is the usable size (the raw
// size shared out over the disks that do not hold redundancy, bytes), `free` = size - used,
// `provisioned` the sum of the volume sizes of the pool's datasets and `provisioned_pct` that sum
// as a whole percentage of `size`. A pool without disks has no usable size (size and free
// absent, provisioned_pct 0).
struct PoolDetailedRow {
  std::string guid;  // decimal text
  std::optional<std::string> name;
  std::optional<std::int64_t> size_raw;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> used;
  std::optional<std::int64_t> free;
  std::optional<std::int32_t> capacity_pct;
  std::optional<std::int32_t> node_id;
  std::optional<std::string> health;
  std::optional<std::string> lif;  // the address without prefix length
  std::int64_t provisioned = 0;
  std::optional<std::int32_t> provisioned_pct;
  std::optional<bool> consuming;
  std::optional<bool> scrubbing;
  std::optional<bool> resilvering;

  static Result<PoolDetailedRow, DbError> decode(const Row& row, std::string_view prefix);
};

// Every pool with its figures, in the database's order.
Result<std::vector<PoolDetailedRow>, DbError> fetch_pools_detailed_map(Tx& tx);

// The pool with that guid (decimal text), or nothing. A pool without a name fails the decode.
Result<std::optional<PoolBriefRow>, DbError> fetch_pool_brief(Tx& tx, std::string_view guid);

// The whole pool row by guid (decimal text) or by name; every pool by guid.
Result<std::optional<StoragePoolRow>, DbError> find_pool_by_guid(Tx& tx, std::string_view guid);
Result<std::optional<StoragePoolRow>, DbError> find_pool_by_name(Tx& tx, std::string_view name);
// A pool of that name that `node_id` serves now (pool names need not be unique).
Result<std::optional<StoragePoolRow>, DbError> find_pool_served_by(Tx& tx, std::string_view name,
                                                                   std::int32_t node_id);
Result<std::vector<StoragePoolRow>, DbError> list_pools(Tx& tx);
// The scrub and resilver marks the node-side ZFS events set and clear; rows changed.
Result<std::uint64_t, DbError> set_pool_scrubbing(Tx& tx, std::string_view guid, bool scrubbing);
Result<std::uint64_t, DbError> set_pool_resilvering(Tx& tx, std::string_view guid, bool resilvering);

// Pool guid (decimal text) -> serving node, for every pool that has one.
Result<std::map<std::string, std::int32_t>, DbError> fetch_pool_current_nodes(Tx& tx);

// Makes `node_id` the serving node of the pool named `pool_name` unless it already is: 1 when
// the row changed, 0 when the pool already had that node or no pool has that name.
Result<std::uint64_t, DbError> set_pool_current_node(Tx& tx, std::string_view pool_name,
                                                     std::int32_t node_id);

// The same for a storage agent event whose pool header may be a name or a guid's decimal text
// (names begin with a letter, guid texts are digits, so no row matches both).
Result<std::uint64_t, DbError> set_pool_current_node_by_name_or_guid(Tx& tx, std::string_view pool,
                                                                     std::int32_t node_id);

// The node-side "capacity" timer message: for each `{guid: {capacity, avail, used, health}}`
// entry, the pool's capacity sample and the pool's serving node (the reporting node) and health.
// Each statement stands alone (run it on PgPool::with_connection); the first database error
// ends the batch and what was written before stays. Returns the number of pools processed.
Result<std::uint64_t, DbError> update_pool_capacity_batch(Tx& tx, std::int32_t node_id,
                                                          const nlohmann::json& payload);

// The node-side "snap_sizes" timer message: snapshot sizes (volsize) and the space figures of
// the datasets the node reports. Same statement rules as the capacity batch.
Result<void, DbError> update_vm_snapshot_sizes(Tx& tx, std::int32_t node_id,
                                               const nlohmann::json& payload);

// ---- Lenient readers of the timer payloads (exposed for their tests) --------------------------

// A JSON integer that fits int64, or a text of decimal digits with an optional sign that fits;
// anything else is absent.
std::optional<std::int64_t> json_lenient_i64(const nlohmann::json& object, std::string_view key);
// A JSON text, or the decimal digits of a JSON integer (any sign, the whole uint64 range);
// anything else is the empty text.
std::string json_guid_text(const nlohmann::json& object, std::string_view key);
// A decimal number's text ("123", "+4", "-5", "1.5"), or why it is not one.
Result<Decimal, std::string> parse_decimal(std::string_view text);

}  // namespace ndd::db::entities::storage
