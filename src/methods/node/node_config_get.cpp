#include "methods/node/node_config_get.hpp"
#include "frame/route_row.hpp"

#include <string_view>

namespace ndd::methods::node {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::node::node_config_get";

}  // namespace

boost::asio::awaitable<frame::MethodResult> node_config_get(frame::RouteContext& ctx, NodeConfigGetParams params) {
  co_return co_await relay_node_config(ctx, std::move(params), OidCheck::NamesOnly);
}

const frame::RouteRow kNodeConfigGetRoute = frame::route<&node_config_get>("node-config-get", kLogTarget);

}  // namespace ndd::methods::node
