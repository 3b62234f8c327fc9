/*
 * Relays a pool request to a node the client names, after asking the cluster manager whether that
 * node exists. The caller check comes first, so a limited caller causes no cluster query and
 * learns nothing about which nodes there are.
 */
#include "methods/storage/pool_relay.hpp"

#include <algorithm>
#include <string>

#include "auth/grants.hpp"
#include "frame/caller.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/storage/storage_relay.hpp"
#include "nivaro_observability/log.hpp"
#include "params/record.hpp"
#include "zmq/cluster.hpp"

namespace ndd::methods::storage {

using error::DispatcherError;

std::optional<std::string> node_id_failure(std::int32_t node_id) {
  // Both ends are allowed: 1 and 99 pass, 0 and 100 get the range text.
  if (node_id >= 1 && node_id <= 99) return std::nullopt;
  return params::range_failure("node_id", 1, 99, node_id);
}

boost::asio::awaitable<frame::MethodResult> relay_pool_query(frame::RouteContext& ctx, std::int32_t node_id,
                                                                  const PoolRelayNames& names) {
  const std::string rpc_id = ctx.request.id.to_string();
  NLOG_DEBUG(ctx.log_target(), "{}: uid={} nodeId={}", ctx.method(), ctx.caller.uid, node_id);
  if (auto allowed = frame::require_unrestricted(ctx, DispatcherError(error::AccessDenied{})); !allowed)
    co_return unexpected(std::move(allowed.error()));

  auto nodes = co_await zmq::query_node_status(ctx.config(), rpc_id);
  if (!nodes) co_return unexpected(DispatcherError(names.relay_failed(nodes.error().to_string())));
  // Only the id is compared, so a node's state plays no part; an empty list refuses every id.
  if (std::ranges::none_of(*nodes, [&](const zmq::NodeStatus& node) { return node.id == node_id; }))
    co_return unexpected(DispatcherError(names.node_not_found()));

  // restricted is a plain false because limited callers were turned away above.
  co_return co_await relay_storage_command(
      ctx, ctx.request.to_json(),
      StorageRelay{.relay_failed = names.relay_failed,
                   .node_id = node_id,
                   .context = stores::contexts::StorageRelayContext{.restricted = false, .node_id = node_id}});
}

}  // namespace ndd::methods::storage
