// One golden image command to the storage agent of every node of a list, each under an rpc_id of
// its own, the replies gathered under one time-out. It never fails because of one node: a node
// whose command could not go out, or that stayed silent, has no outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "domain/os_image/node_replies.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::frame {
class RouteContext;
}
namespace ndd::zmq {
struct NodeStatus;
}

namespace ndd::domain::os_image {

// The cluster manager's nodes: online (enabled and "ONLINE" exactly), in its order, and every
// other node, ascending.
struct NodeSplit {
  std::vector<std::int32_t> online;
  std::vector<std::int32_t> offline;
};
NodeSplit split_online_nodes(const std::vector<zmq::NodeStatus>& nodes);

// {"id", "jsonrpc", "method", "params": {"name": name}} to each node (a node listed twice gets two
// commands), through ctx.call, which owns each command's job and waiter. One NodeReply per node:
// first those whose command went out, in list order, then those whose command did not. Fails as a
// whole only without callback waiters (InternalError "CallbackWaiters not initialized"), before
// anything was sent.
boost::asio::awaitable<Result<std::vector<NodeReply>, error::DispatcherError>> fanout(
    frame::RouteContext& ctx, std::string_view method, std::string_view name, const std::vector<std::int32_t>& nodes,
    std::chrono::milliseconds timeout);

}  // namespace ndd::domain::os_image
