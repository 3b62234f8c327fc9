// net-ippool-usage: the addresses ports of VMs hold, with their network, tenant and VM, as far as
// the caller may see them; with `objective` nested by network, tenant and VM.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::network {

struct NetIppoolUsageParams {
  std::optional<std::int32_t> vdc_id;
  bool objective = false;  // the key was given, whatever its value

  // Absent or null params are {}; another non-object: "params must be an object"; a vdc_id that is
  // not a non-negative 32-bit integer (or a string of digits): "Bad vdc_id param value".
  static Result<NetIppoolUsageParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

boost::asio::awaitable<frame::MethodResult> net_ippool_usage(frame::RouteContext& ctx, NetIppoolUsageParams params);
// Its route row, "net-ippool-usage".
extern const frame::RouteRow kNetIppoolUsageRoute;

}  // namespace ndd::methods::network
