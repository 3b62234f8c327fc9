/*
 * Groups the pool rows of the cluster database by serving node into one JSON object of arrays. The
 * caller is checked before the read, and a failed read ends the call; otherwise the rows are added
 * one by one, each to its node's array, in the order the query gave them. With no rows the answer
 * is an empty object, not an error.
 */
#include "methods/storage/pool_map.hpp"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/entities/storage/pool_map.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/storage.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::storage {

namespace {

using error::DispatcherError;
using nlohmann::json;

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::storage::pool_map";

// A missing text is sent as null, so the member is present in each record.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

boost::asio::awaitable<frame::MethodResult> pool_map(frame::RouteContext& ctx, PoolMapParams) {
  NLOG_DEBUG(kLogTarget, "pool-map: uid={}", ctx.caller.uid);
  if (auto allowed = frame::require_unrestricted(ctx, DispatcherError(error::AccessDenied{})); !allowed)
    co_return unexpected(std::move(allowed.error()));

  auto rows = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::StorageError::PoolMapDbError>,
      [](db::Tx& tx) { return db::entities::storage::fetch_pool_map(tx); }, frame::TxMode::Connection);
  if (!rows) co_return unexpected(DispatcherError(std::move(rows.error())));

  // Members in key byte order: node "10" before node "2".
  json out = json::object();
  for (const auto& row : *rows) {
    // A pool without a node is filed under 0, both as the key and in its own "node_id".
    const std::int32_t node = row.node_id.value_or(0);
    // The first pool of a node creates its member as null, which push_back turns into an array.
    // Rows of nodes 2, none and 2 give "0" with one pool and "2" with two.
    out[std::to_string(node)].push_back(json{{"capacity_pct", row.capacity_pct},
                                             {"consuming", row.consuming},
                                             {"guid", row.guid},
                                             {"health", optional_text(row.health)},
                                             {"name", optional_text(row.name)},
                                             {"node_id", node},
                                             {"size", row.size.value_or(0)}});
  }
  NLOG_INFO(kLogTarget, "pool-map: uid={} → {} pools", ctx.caller.uid, rows->size());
  co_return out;
}

const frame::RouteRow kPoolMapRoute = frame::route<&pool_map>("pool-map", kLogTarget);

}  // namespace ndd::methods::storage
