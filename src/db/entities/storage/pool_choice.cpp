/*
 * Picks one pool entirely in SQL: each fetch function runs a single statement that joins capacity
 * samples to pools, sorts by fill and keeps the first row, which decode turns into a
 * PoolChoiceRow. When no pool qualifies there is no row, hence the optional result.
 */
#include "db/entities/storage/pool_choice.hpp"

#include "db/entities/common.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::storage {

Result<PoolChoiceRow, DbError> PoolChoiceRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return PoolChoiceRow{field<std::string>(row, p, "guid"), field<std::string>(row, p, "name"),
                         field<std::optional<std::string>>(row, p, "lif")};
  });
}

// Age is measured by the database clock, so a pool that stopped reporting drops out however empty
// it was: with fresh fills of 40 and 55 and a two-hour-old 10, the 40 wins. Equal fills have no
// tie-breaker.
constexpr std::string_view kLeastUsedPool =
    "SELECT p.guid::text AS guid, p.name, host(p.lif) AS lif\n"
    "FROM storage.pool_capacity c, storage.pool p\n"
    "WHERE ts > (now() - interval '1 hour') AND c.guid = p.guid AND p.consuming\n"
    "ORDER BY capacity_pct LIMIT 1";

// An empty name list matches no pool, because = ANY over an empty array is false.
constexpr std::string_view kLeastUsedPoolAmong =
    "SELECT p.guid::text AS guid, p.name, host(p.lif) AS lif\n"
    "FROM storage.pool_capacity c, storage.pool p\n"
    "WHERE ts > (now() - interval '1 hour') AND c.guid = p.guid AND p.consuming\n"
    "  AND p.name = ANY($1)\n"
    "ORDER BY capacity_pct LIMIT 1";

Result<std::optional<PoolChoiceRow>, DbError> fetch_least_used_pool(Tx& tx) {
  return read_one<PoolChoiceRow>(tx, kLeastUsedPool);
}

Result<std::optional<PoolChoiceRow>, DbError> fetch_least_used_pool_among(Tx& tx,
                                                                          const std::vector<std::string>& names) {
  return read_one<PoolChoiceRow>(tx, kLeastUsedPoolAmong, names);
}

}  // namespace ndd::db::entities::storage
