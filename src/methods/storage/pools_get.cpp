/*
 * Binds the shared pool relay to the refusals of pools-get; the handler itself decides nothing.
 */
#include "methods/storage/pools_get.hpp"

#include "frame/route_row.hpp"
#include "methods/storage/pool_relay.hpp"

namespace ndd::methods::storage {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::storage::pools_get";

// Held as function pointers, so an error is built only when relay_pool_query has to refuse.
constexpr PoolRelayNames kNames{
    .relay_failed = &error::StorageError::PoolsGetRelayFailed,
    .node_not_found = &error::StorageError::PoolsGetNodeNotFound,
};

}  // namespace

std::optional<std::string> PoolsGetParams::validate() const { return node_id_failure(node_id); }

boost::asio::awaitable<frame::MethodResult> pools_get(frame::RouteContext& ctx, PoolsGetParams params) {
  // The relay writes the debug line too, which is why none is written here.
  co_return co_await relay_pool_query(ctx, params.node_id, kNames);
}

const frame::RouteRow kPoolsGetRoute = frame::route<&pools_get>("pools-get", kLogTarget);

}  // namespace ndd::methods::storage
