/*
 * Turns a client request into a "soft-inventory" command for node-side agents. The handler checks
 * the caller first and the feature switch second, so a refused request looks up no node and stores
 * nothing. Past those gates it only describes the request; relay_nodeside_request picks the
 * targets, stores the records, sends the command and supplies the result.
 */
#include "methods/node/node_software_inventory.hpp"

#include <string_view>

#include "amqp/message_context.hpp"
#include "core/types/cluster_options.hpp"
#include "frame/caller.hpp"
#include "error/node.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/node/nodeside_request.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::node {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::node::node_software_inventory";
using nlohmann::json;

}  // namespace

std::optional<std::string> NodeSoftwareInventoryParams::validate() const {
  // An absent node_id passes, since it stands for every online node. A given one must be 1 or
  // more: 0 is refused with the range text.
  if (node_id && *node_id < 1) return params::range_failure("node_id", 1, *node_id);
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> node_software_inventory(frame::RouteContext& ctx,
                                                                         NodeSoftwareInventoryParams params) {
  const std::string rpc_id = ctx.request.id.to_string();
  NLOG_DEBUG(kLogTarget, "node-software-inventory: uid={} node_id={}", ctx.caller.uid,
             params.node_id ? std::to_string(*params.node_id) : std::string());
  if (auto allowed = frame::require_unrestricted(ctx, error::AccessDenied{}); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (ctx.cluster_options().node_config_management == 0)
    co_return std::unexpected(error::NodeError::SoftwareInventoryFeatureDisabled());

  // The agent's method takes no params.
  NodesideRequest request{.method = std::string(ctx.method()),
                          .params = json::object(),
                          .response = json::object(),
                          .body = json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", "soft-inventory"}},
                          .single_node = params.node_id};
  // node_id goes in twice: inside the request it ends up in the stored record's single_node, while
  // the argument here decides which nodes are asked.
  co_return co_await relay_nodeside_request(ctx, std::move(request), params.node_id, error::NodeError::SoftwareInventoryZmqError(),
                                            "node inventory", json::object());
}

const frame::RouteRow kNodeSoftwareInventoryRoute = frame::route<&node_software_inventory>("node-software-inventory", kLogTarget);

}  // namespace ndd::methods::node
