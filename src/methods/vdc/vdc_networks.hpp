// vdc-networks: the networks assigned to the tenants the caller may see, grouped by vDC, each with
// its settings and its assignment's address limit. A scoped caller also sees, in other vDCs, the
// networks he created.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vdc {

struct VdcNetworksParams {
  static constexpr auto kFields = params::record<VdcNetworksParams>("Params");
};

boost::asio::awaitable<frame::MethodResult> vdc_networks(frame::RouteContext& ctx, VdcNetworksParams params);
// Its route row, "vdc-networks".
extern const frame::RouteRow kVdcNetworksRoute;

}  // namespace ndd::methods::vdc
