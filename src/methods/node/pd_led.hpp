// pd-led: switches the fault and/or locate LED of one enclosure slot of one node through the
// node-side agent ("ses_led"); the node-side reply area answers the client and records the LEDs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::node {

struct PdLedParams {
  std::int32_t node_id = 0;
  std::string enclosure_device;
  std::int64_t device_index = 0;
  std::optional<std::int32_t> fault;
  std::optional<std::int32_t> locate;

  static constexpr auto kFields =
      params::record<PdLedParams>("Params", params::field("node_id", &PdLedParams::node_id),
                                  params::field("enclosure_device", &PdLedParams::enclosure_device),
                                  params::field("device_index", &PdLedParams::device_index),
                                  params::field("fault", &PdLedParams::fault),
                                  params::field("locate", &PdLedParams::locate))
          .positional_in_full();
  std::optional<std::string> validate() const;
  static Result<PdLedParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// In order: the feature (-24301), the enclosure device "/dev/ses<digits>" (-24307), fault and
// locate 0 or 1 (-24311, -24313), one of them given (-24315), a known disk in that slot of an
// enclosure of that node (-24316). Relayed; a failed store or publish removes both records.
boost::asio::awaitable<frame::MethodResult> pd_led(frame::RouteContext& ctx, PdLedParams params);
// Its route row, "pd-led".
extern const frame::RouteRow kPdLedRoute;

}  // namespace ndd::methods::node
