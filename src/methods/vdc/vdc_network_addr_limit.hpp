// vdc-network-addr-limit: sets or clears how many addresses of one assigned network the tenant's
// VM ports may hold.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vdc {

struct VdcNetworkAddrLimitParams {
  std::int32_t vdc_id = 0;
  std::int32_t network_id = 0;
  std::optional<std::int32_t> addr_limit;  // none clears the limit; the key itself is required

  static constexpr auto kFields = params::record<VdcNetworkAddrLimitParams>(
      "Params", params::field("vdc_id", &VdcNetworkAddrLimitParams::vdc_id),
      params::field("network_id", &VdcNetworkAddrLimitParams::network_id),
      params::field("addr_limit", &VdcNetworkAddrLimitParams::addr_limit));
  // Only an object: its refusals are the method's own (-23001, -23002, -23020, -23022, -23005,
  // -23012); a member of the wrong type is the reader's text (-32602).
  static Result<VdcNetworkAddrLimitParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// {}. The vDC's `modified` moves forward even when the network turns out not to be assigned.
boost::asio::awaitable<frame::MethodResult> vdc_network_addr_limit(frame::RouteContext& ctx,
                                                                        VdcNetworkAddrLimitParams params);
// Its route row, "vdc-network-addr-limit".
extern const frame::RouteRow kVdcNetworkAddrLimitRoute;

}  // namespace ndd::methods::vdc
