// What the methods that talk to an edge router itself share: the test that the router runs and
// has its rules since its VM last changed state, and the command relayed to its queue on
// Edge_vhost under the request's rpc_id, whose answer the edge reply area takes only from that
// edge (the job names it) and hands to the client.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"

namespace ndd::db::entities::edge {
struct EdgePortRow;
}

namespace ndd::methods::edge {

// A method's own refusals of an edge that cannot take a command now.
struct EdgeStateErrors {
  error::DispatcherError (*get_failed)();  // no port row: no port outside slot 9 or no VM status
  error::DispatcherError (*not_running)();
  error::DispatcherError (*in_progress)();
  error::DispatcherError (*bootstrap_not_completed)();
};

// The first port row decides: status 3, progress 100, and no status change after the last
// confirmed deployment (each time stamp 0 when absent).
std::optional<error::DispatcherError> edge_state_refusal(const std::vector<db::entities::edge::EdgePortRow>& ports,
                                                         const EdgeStateErrors& errors);

// Stores the request's job (the frame's method, the client's reply queue and sync flag, the
// caller, `edge_id`) and publishes `command` to the edge's queue, its rpc_id the request's and its
// reply_to the edge reply queue; logs DEBUG "EDGE_CTRL request rpc_id={} edge_id={}" and TRACE
// "EDGE_CTRL rpc_id={} method={} body: {}" first. A command that cannot go out is
// `relay_failed` with the publish error's display text and leaves no job; a job that cannot be
// stored is that store's error.
boost::asio::awaitable<frame::MethodResult> relay_edge_router_command(frame::RouteContext& ctx,
                                                                      const std::string& edge_id,
                                                                      nlohmann::json command,
                                                                      error::DispatcherError (*relay_failed)(std::string));

}  // namespace ndd::methods::edge
