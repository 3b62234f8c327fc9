/*
 * Puts one question to the cluster manager and wraps the answer. The access check comes first;
 * then query_node_list is awaited with the request id as text, and its value is moved under
 * "nodes".
 */
#include "methods/node/node_list.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "frame/caller.hpp"
#include "error/node.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"
#include "zmq/cluster.hpp"

namespace ndd::methods::node {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::node::node_list";
}  // namespace

boost::asio::awaitable<frame::MethodResult> node_list(frame::RouteContext& ctx, NodeListParams) {
  NLOG_DEBUG(kLogTarget, "node-list: uid={}", ctx.caller.uid);
  if (auto allowed = frame::require_unrestricted(ctx, error::AccessDenied{}); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto nodes = co_await zmq::query_node_list(ctx.config(), ctx.request.id.to_string());
  if (!nodes) co_return std::unexpected(error::NodeError::NodeListZmqError(nodes.error().to_string()));
  // The answer's shape is not inspected, so a successful query with an empty list is still a
  // success.
  co_return nlohmann::json{{"nodes", std::move(*nodes)}};
}

const frame::RouteRow kNodeListRoute = frame::route<&node_list>("node-list", kLogTarget);

}  // namespace ndd::methods::node
