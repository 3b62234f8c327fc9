/*
 * Hands a set request to relay_node_config with OidCheck::NamesAndValues, the one argument chosen
 * here, and returns its result unchanged; the wrapper itself makes no permission or feature check.
 */
#include "methods/node/node_config_set.hpp"
#include "frame/route_row.hpp"

#include <string_view>

namespace ndd::methods::node {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::node::node_config_set";

}  // namespace

boost::asio::awaitable<frame::MethodResult> node_config_set(frame::RouteContext& ctx, NodeConfigSetParams params) {
  co_return co_await relay_node_config(ctx, std::move(params), OidCheck::NamesAndValues);
}

const frame::RouteRow kNodeConfigSetRoute = frame::route<&node_config_set>("node-config-set", kLogTarget);

}  // namespace ndd::methods::node
