// vms-stop: stops a VM on the node that serves it. The wanted status is set to 1 before the
// command goes out and put back by compare-and-set when a later step fails; the VM agent's reply
// (or the request time-out) answers the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmsStopParams {
  std::int32_t id = 0;
  std::optional<std::uint16_t> hard_timeout;
  std::optional<std::uint8_t> noacpi;

  static constexpr auto kFields =
      params::record<VmsStopParams>("Params", params::field("id", &VmsStopParams::id),
                                      params::field("hard_timeout", &VmsStopParams::hard_timeout),
                                      params::field("noacpi", &VmsStopParams::noacpi))
          .positional_in_full();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> vms_stop(frame::RouteContext& ctx, VmsStopParams params);
// Its route row, "vms-stop".
extern const frame::RouteRow kVmsStopRoute;

}  // namespace ndd::methods::vm
