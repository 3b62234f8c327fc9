/*
 * Builds one JSON record per pool row and keys it by the pool's guid. The caller is checked first,
 * then the rows are read in one step; a failed read and an empty result are separate errors, so a
 * successful answer holds at least one pool. Missing values are filled in by the small helpers,
 * which gives every record the same members.
 */
#include "methods/storage/pool_map_by_guid.hpp"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/entities/storage/pool.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/storage.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::storage {

namespace {

using error::DispatcherError;
using nlohmann::json;

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::storage::pool_map_by_guid";

// Keeps an unknown text apart from an empty one: the first is sent as null, the second as "".
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }
// An unknown flag counts as not set: true gives 1, while false and no value both give 0.
int flag(const std::optional<bool>& value) { return value.value_or(false) ? 1 : 0; }

// Numbers without a value are sent as 0, so a reader can't tell an unknown size from a size of 0.
// The node is under "nodeid" here, not "node_id" as in pool-map, and 0 means that none is known.
json pool_record(const db::entities::storage::PoolDetailedRow& row) {
  return json{{"capacity_pct", row.capacity_pct.value_or(0)},
              {"consuming", flag(row.consuming)},
              {"free", row.free.value_or(0)},
              {"guid", row.guid},
              {"health", optional_text(row.health)},
              {"lif", optional_text(row.lif)},
              {"name", optional_text(row.name)},
              {"nodeid", row.node_id.value_or(0)},
              {"provisioned", row.provisioned},
              {"provisioned_pct", row.provisioned_pct.value_or(0)},
              {"resilvering", flag(row.resilvering)},
              {"scrubbing", flag(row.scrubbing)},
              {"size", row.size.value_or(0)},
              {"size_raw", row.size_raw.value_or(0)},
              {"used", row.used.value_or(0)}};
}

}  // namespace

boost::asio::awaitable<frame::MethodResult> pool_map_by_guid(frame::RouteContext& ctx,
                                                                  PoolMapByGuidParams) {
  NLOG_DEBUG(kLogTarget, "pool-map-by-guid: uid={}", ctx.caller.uid);
  // Every tenant's pools with their addresses: not for a caller limited to some vDCs.
  if (auto allowed = frame::require_unrestricted(ctx, DispatcherError(error::AccessDenied{})); !allowed)
    co_return unexpected(std::move(allowed.error()));

  auto rows = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        return error::StorageError::PoolMapByGuidDbError(e.text());
      },
      [](db::Tx& tx) { return db::entities::storage::fetch_pools_detailed_map(tx); }, frame::TxMode::Connection);
  if (!rows) co_return unexpected(DispatcherError(std::move(rows.error())));
  // Unlike pool-map, which answers with an empty object, no rows at all is an error here.
  if (rows->empty()) co_return unexpected(DispatcherError(error::StorageError::PoolMapByGuidError()));

  json out = json::object();
  // Assignment by key keeps one record per guid: were a guid to come twice, the later row would
  // replace the earlier, while the count logged below is of rows.
  for (const auto& row : *rows) out[row.guid] = pool_record(row);
  NLOG_INFO(kLogTarget, "pool-map-by-guid: uid={} → {} pools", ctx.caller.uid, rows->size());
  co_return out;
}

const frame::RouteRow kPoolMapByGuidRoute = frame::route<&pool_map_by_guid>("pool-map-by-guid", kLogTarget);

}  // namespace ndd::methods::storage
