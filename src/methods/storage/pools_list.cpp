/*
 * Binds the shared pool relay to the refusals of pools-list, the one thing that sets its path
 * apart from pools-get here.
 */
#include "methods/storage/pools_list.hpp"

#include "frame/route_row.hpp"
#include "methods/storage/pool_relay.hpp"

namespace ndd::methods::storage {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::storage::pools_list";

// The relay keeps a reference to this table while suspended, which its static lifetime allows.
constexpr PoolRelayNames kNames{
    .relay_failed = &error::StorageError::PoolsListRelayFailed,
    .node_not_found = &error::StorageError::PoolsListNodeNotFound,
};

}  // namespace

// The same 1..99 rule as pools-get, kept in one place.
std::optional<std::string> PoolsListParams::validate() const { return node_id_failure(node_id); }

boost::asio::awaitable<frame::MethodResult> pools_list(frame::RouteContext& ctx, PoolsListParams params) {
  co_return co_await relay_pool_query(ctx, params.node_id, kNames);
}

const frame::RouteRow kPoolsListRoute = frame::route<&pools_list>("pools-list", kLogTarget);

}  // namespace ndd::methods::storage
