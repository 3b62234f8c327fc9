/*
 * Reads the node, name and guid of the located pools with one query and copies each result row
 * into a PoolLocationRow by column name.
 */
#include "db/entities/storage/pool_locations.hpp"

#include "db/entities/common.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::storage {

// Both NULL filters matter: the loop below reads node_id and name into plain types that cannot
// hold NULL.
constexpr std::string_view kFetchPoolLocations =
    "SELECT current_node AS node_id, name, guid::text AS guid FROM storage.pool WHERE current_node IS NOT NULL AND "
    "name IS NOT NULL";

Result<std::vector<PoolLocationRow>, DbError> fetch_pool_locations(Tx& tx) {
  // The return type is spelled out because the lambda returns both an error and a vector.
  return decoding([&]() -> Result<std::vector<PoolLocationRow>, DbError> {
    auto rows = tx.query(kFetchPoolLocations);
    if (!rows) return unexpected(rows.error());
    std::vector<PoolLocationRow> out;
    out.reserve(rows->size());
    for (const Row& r : *rows)
      out.push_back({r.get<std::int32_t>("node_id"), r.get<std::string>("name"), r.get<std::string>("guid")});
    return out;
  });
}

}  // namespace ndd::db::entities::storage
