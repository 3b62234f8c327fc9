#include "methods/storage/pools_get.hpp"

#include "methods/storage/pool_relay.hpp"

namespace ndd::methods::storage {

namespace {

constexpr PoolRelayNames kNames{
    .method = "pools-get",
    .log_target = "nivaro_dedezu_dispatcher::methods::storage::pools_get",
    .relay_failed = &error::StorageError::PoolsGetRelayFailed,
    .node_not_found = &error::StorageError::PoolsGetNodeNotFound,
};

}  // namespace

std::optional<std::string> PoolsGetParams::validate() const { return node_id_failure(node_id); }

boost::asio::awaitable<frame::MethodResult> pools_get(frame::RouteContext& ctx, PoolsGetParams params) {
  co_return co_await relay_pool_query(ctx, params.node_id, kNames);
}

}  // namespace ndd::methods::storage
