// node-hw-list: the SMBIOS records of one node or of every node, by node, device and property.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "methods/node/node_filter.hpp"

namespace ndd::methods::node {

using NodeHwListParams = NodeFilterParams;

// A property's value as the reply gives it: an integer when the text is ASCII digits only and
// fits an i64, else the text.
nlohmann::json smbios_value_json(std::string_view text);

// {node id: {dev_serial: {"dev_id", "dev_name", "dev_serial", prop_id: {"prop_id", "prop_name",
// "prop_value"}}}}. Unrestricted callers only (Authz), then the hardware inventory feature
// (NodeHwListFeatureDisabled); a failed read: DatabaseError.
boost::asio::awaitable<frame::MethodResult> node_hw_list(frame::RouteContext& ctx, NodeHwListParams params);
// Its route row, "node-hw-list".
extern const frame::RouteRow kNodeHwListRoute;

}  // namespace ndd::methods::node
