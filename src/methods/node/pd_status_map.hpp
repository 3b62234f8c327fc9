// pd-status-map: the names of the physical disk health statuses, by status id, so that a client
// can read the `status` of pd-list. Answers whether or not disc management is enabled.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::node {

// No members: absent params, any object and an empty array; params given as null are refused.
struct PdStatusMapParams {
  static constexpr auto kFields = params::record<PdStatusMapParams>("Params");
  static Result<PdStatusMapParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// {"<id>": name}; an empty dictionary: -33. A failed read: the masked DatabaseError.
boost::asio::awaitable<frame::MethodResult> pd_status_map(frame::RouteContext& ctx, PdStatusMapParams params);
// Its route row, "pd-status-map".
extern const frame::RouteRow kPdStatusMapRoute;

}  // namespace ndd::methods::node
