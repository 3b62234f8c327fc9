// vdc-deassign-network: takes a network away from a tenant, unless the tenant's VMs still have
// ports on it; the assignment's address limit goes with it.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vdc {

struct VdcDeassignNetworkParams {
  std::int32_t vdc_id = 0;      // 0 or more
  std::int32_t network_id = 0;  // 0 or more

  static constexpr auto kFields = params::record<VdcDeassignNetworkParams>(
      "Params", params::field("vdc_id", &VdcDeassignNetworkParams::vdc_id),
      params::field("network_id", &VdcDeassignNetworkParams::network_id));
  // Absent or null params: "No params at all"; an object's members are read in ascending name
  // order; [vdc_id, network_id] by position; a negative vdc_id, then network_id, is refused with
  // the method's own error.
  static Result<VdcDeassignNetworkParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

boost::asio::awaitable<frame::MethodResult> vdc_deassign_network(frame::RouteContext& ctx,
                                                                    VdcDeassignNetworkParams params);
// Its route row, "vdc-deassign-network".
extern const frame::RouteRow kVdcDeassignNetworkRoute;

}  // namespace ndd::methods::vdc
