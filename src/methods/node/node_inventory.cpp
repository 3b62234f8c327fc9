/*
 * Builds an "inventory" request for node-side agents and hands it to relay_nodeside_request, whose
 * result is returned as it is. The handler checks the caller, the feature option and the device
 * type in that order, so nothing is built for a refused call. The request id goes into the agent
 * body as text.
 */
#include "methods/node/node_inventory.hpp"

#include <array>
#include <algorithm>
#include <string_view>

#include "amqp/message_context.hpp"
#include "core/types/cluster_options.hpp"
#include "frame/caller.hpp"
#include "error/node.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/node/nodeside_request.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/message.hpp"

namespace ndd::methods::node {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::node::node_inventory";
constexpr std::array<std::string_view, 5> kDevTypes = {"ses", "cam", "nvme", "ifnet", "smbios"};
using nlohmann::json;

}  // namespace

std::optional<std::string> NodeInventoryParams::validate() const {
  // There is no upper bound here, and 0 is refused, unlike in NodeFilterParams, where it is valid.
  if (node_id && *node_id < 1) return params::range_failure("node_id", 1, *node_id);
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> node_inventory(frame::RouteContext& ctx,
                                                                NodeInventoryParams params) {
  const std::string rpc_id = ctx.request.id.to_string();
  NLOG_DEBUG(kLogTarget, "node-inventory: uid={} node_id={}", ctx.caller.uid,
             params.node_id ? std::to_string(*params.node_id) : std::string());
  if (auto allowed = frame::require_unrestricted(ctx, error::AccessDenied{}); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (ctx.cluster_options().node_config_management == 0)
    co_return std::unexpected(error::NodeError::InventoryFeatureDisabled());
  // The match is exact and case-sensitive: "nvme" passes, "NVMe" does not. It runs after the
  // access check, so a restricted caller gets the access error whatever the type.
  if (params.dev_type && std::ranges::find(kDevTypes, *params.dev_type) == kDevTypes.end())
    co_return std::unexpected(error::NodeError::InventoryBadDevType());

  json command_params = json::object();
  // With no type given the key is left out, not sent as null, and the agent receives empty
  // parameters.
  if (params.dev_type) command_params["dev_type"] = *params.dev_type;
  NodesideRequest request{.method = std::string(ctx.method()),
                          .params = json::object(),
                          .response = json{{"node", json::object()}},
                          .body = publish::agent_request_body(rpc_id, "inventory", std::move(command_params)),
                          .single_node = params.node_id};
  // The same empty "node" object is given twice: inside the request as its response, and here as
  // the relay's last argument.
  co_return co_await relay_nodeside_request(ctx, std::move(request), params.node_id, error::NodeError::InventoryZmqError(),
                                            "node inventory", json{{"node", json::object()}});
}

const frame::RouteRow kNodeInventoryRoute = frame::route<&node_inventory>("node-inventory", kLogTarget);

}  // namespace ndd::methods::node
