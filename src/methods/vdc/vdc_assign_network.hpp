// vdc-assign-network: makes a network available to a tenant (no address limit).
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vdc {

struct VdcAssignNetworkParams {
  std::int32_t vdc_id = 0;      // 0 or more
  std::int32_t network_id = 0;  // 0 or more

  static constexpr auto kFields = params::record<VdcAssignNetworkParams>(
      "Params", params::field("vdc_id", &VdcAssignNetworkParams::vdc_id),
      params::field("network_id", &VdcAssignNetworkParams::network_id));
  // Absent or null params: "No params at all"; an object's members are read in ascending name
  // order; [vdc_id, network_id] by position; a negative vdc_id, then network_id, is refused with
  // the method's own error.
  static Result<VdcAssignNetworkParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

boost::asio::awaitable<frame::MethodResult> vdc_assign_network(frame::RouteContext& ctx,
                                                                    VdcAssignNetworkParams params);
// Its route row, "vdc-assign-network".
extern const frame::RouteRow kVdcAssignNetworkRoute;

}  // namespace ndd::methods::vdc
