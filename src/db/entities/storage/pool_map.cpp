/*
 * Three independent reads of the pool table, each pairing a constant statement with a row type
 * whose decode picks the columns out by their aliases, so an alias and its field name must change
 * together. The two that need capacity use a lateral subquery to take the newest sample per pool.
 * They differ in which pools they keep: the map drops pools without a sample, the capacity list
 * keeps them.
 */
#include "db/entities/storage/pool_map.hpp"

#include "db/tx.hpp"

namespace ndd::db::entities::storage {

Result<PoolMapRow, DbError> PoolMapRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    PoolMapRow r;
    r.guid = field<std::string>(row, p, "guid");
    r.name = field<std::optional<std::string>>(row, p, "name");
    r.capacity_pct = field<std::int32_t>(row, p, "capacity_pct");
    r.node_id = field<std::optional<std::int32_t>>(row, p, "node_id");
    r.health = field<std::optional<std::string>>(row, p, "health");
    r.size = field<std::optional<std::int64_t>>(row, p, "size");
    r.consuming = field<bool>(row, p, "consuming");
    return r;
  });
}

Result<PoolHealthRow, DbError> PoolHealthRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return PoolHealthRow{field<std::string>(row, p, "guid"), field<std::optional<std::string>>(row, p, "health")};
  });
}

Result<PoolCapacityRow, DbError> PoolCapacityRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return PoolCapacityRow{field<std::string>(row, p, "name"), field<std::optional<std::int32_t>>(row, p, "capacity_pct"),
                           field<std::optional<std::int64_t>>(row, p, "ts")};
  });
}

// One row per pool however many samples it has: the newest one.
constexpr std::string_view kFetchPoolMap =
    "SELECT p.guid::text AS guid, p.name, c.capacity_pct, p.current_node AS node_id, p.health, p.size, p.consuming "
    "FROM storage.pool p "
    "JOIN LATERAL (SELECT pc.capacity_pct FROM storage.pool_capacity pc WHERE pc.guid = p.guid "
    "ORDER BY pc.ts DESC LIMIT 1) c ON true "
    "ORDER BY p.guid";

// The sort is on the numeric p.guid, not on the text alias, so guid 9 comes before 10; as text it
// would come after.
Result<std::vector<PoolMapRow>, DbError> fetch_pool_map(Tx& tx) { return read_all<PoolMapRow>(tx, kFetchPoolMap); }

// Neither samples nor names are consulted, so pools lacking either are still listed.
constexpr std::string_view kListPoolHealth = "SELECT guid::text AS guid, health FROM storage.pool";

Result<std::vector<PoolHealthRow>, DbError> list_pool_health(Tx& tx) {
  return read_all<PoolHealthRow>(tx, kListPoolHealth);
}

// The left join leaves capacity_pct and ts NULL for a pool without samples, which is why both are
// optional in the row. The cast to bigint rounds to the nearest second: 1000.6 becomes 1001.
constexpr std::string_view kListPoolCapacity =
    "SELECT p.name, c.capacity_pct, extract(epoch from c.ts)::bigint AS ts "
    "FROM storage.pool p "
    "LEFT OUTER JOIN LATERAL (SELECT pc.capacity_pct, pc.ts FROM storage.pool_capacity pc WHERE pc.guid = p.guid "
    "ORDER BY pc.ts DESC LIMIT 1) c ON true "
    "WHERE p.name IS NOT NULL";

Result<std::vector<PoolCapacityRow>, DbError> list_pool_capacity(Tx& tx) {
  return read_all<PoolCapacityRow>(tx, kListPoolCapacity);
}

}  // namespace ndd::db::entities::storage
