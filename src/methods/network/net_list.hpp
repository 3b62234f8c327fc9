// net-list: the networks the caller may see, by id; with `vdc_id` those of one tenant; with
// `objective` keyed by id with a smaller record each.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::network {

struct NetListParams {
  std::optional<std::int32_t> vdc_id;
  bool objective = false;  // the key was given, whatever its value

  // Absent or null params are {}; another non-object: "params must be an object"; a bad vdc_id:
  // "Bad vdc_id param value".
  static Result<NetListParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

boost::asio::awaitable<frame::MethodResult> net_list(frame::RouteContext& ctx, NetListParams params);
// Its route row, "net-list".
extern const frame::RouteRow kNetListRoute;

}  // namespace ndd::methods::network
