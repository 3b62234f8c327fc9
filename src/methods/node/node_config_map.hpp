// node-config-map: the configuration values every node last reported, by node, item and class.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::db::entities::node {
struct NodeConfigValueEntry;
}

namespace ndd::methods::node {

// No members: absent, null, any object and an empty array.
struct NodeConfigMapParams {
  static constexpr auto kFields = params::record<NodeConfigMapParams>("Params");
};

// The node's and the item's members of the reply: `slot` as it is when it already holds one, else
// {"hostname", "id"} or {"group_id", "group_name", "id", "is_numeric", "oid"} from `row` put there.
nlohmann::json& config_map_node_entry(nlohmann::json& slot, const db::entities::node::NodeConfigValueEntry& row);
nlohmann::json& config_map_item_entry(nlohmann::json& slot, const db::entities::node::NodeConfigValueEntry& row);

// A reported value as the reply gives it: null for none; for a numeric item an integer when the
// text is one (i64), else a finite floating-point number (null for infinity and not-a-number),
// else the text; the text itself for any other item.
nlohmann::json config_value_json(const std::optional<std::string>& value, bool is_numeric);

// {"node": {node id: {"hostname", "id", item id: {item members, class id: {"class_id",
// "class_name", "last_seen", "value"}}}}}. Unrestricted callers only (Authz), then the node
// configuration feature (ConfigMapFeatureDisabled); a failed read: DatabaseError.
boost::asio::awaitable<frame::MethodResult> node_config_map(frame::RouteContext& ctx,
                                                                 NodeConfigMapParams params);
// Its route row, "node-config-map".
extern const frame::RouteRow kNodeConfigMapRoute;

}  // namespace ndd::methods::node
