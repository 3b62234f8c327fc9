// node-list: the cluster manager's list of nodes, passed through as it answers it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::node {

// No members: absent, null, any object and an empty array.
struct NodeListParams {
  static constexpr auto kFields = params::record<NodeListParams>("Params");
};

// {"nodes": the `response` of the cluster manager's answer, whatever its shape}. Unrestricted
// callers only (Authz, before anything is asked); a failed query: NodeListZmqError with its text.
boost::asio::awaitable<frame::MethodResult> node_list(frame::RouteContext& ctx, NodeListParams params);
// Its route row, "node-list".
extern const frame::RouteRow kNodeListRoute;

}  // namespace ndd::methods::node
