// portgroup-list: the link aggregations (lagg interfaces) of one node or of every node with their
// member ports, by node, group and port.
#pragma once

#include <span>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/entities/node/node_views.hpp"
#include "frame/route_context.hpp"
#include "methods/node/node_filter.hpp"

namespace ndd::methods::node {

using PortgroupListParams = NodeFilterParams;

// The reply tree of the rows (ordered by node, group and port): {node id: {group name:
// {"node_id", "portgroup_name", "portgroup_mac", "portgroup_status", "portgroup_hash",
// "portgroup_proto", "portgroup_last_seen", "ports": {port name: {"port_name", "port_flag_active",
// "port_flag_collecting", "port_flag_distributing", "port_status", "port_media", "port_last_seen",
// "port_flags_change_TS"}}}}}. A group is described by its first row; a port named twice keeps
// the last.
nlohmann::json portgroup_tree(std::span<const db::entities::node::PortgroupListRow> rows);

// Unrestricted callers only (Authz), then the network ports feature
// (PortgroupListFeatureDisabled); a failed read: DatabaseError.
boost::asio::awaitable<frame::MethodResult> portgroup_list(frame::RouteContext& ctx,
                                                                PortgroupListParams params);
// Its route row, "portgroup-list".
extern const frame::RouteRow kPortgroupListRoute;

}  // namespace ndd::methods::node
