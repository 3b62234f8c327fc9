// vms-restart: restarts a VM on the node that serves it. The wanted status is set to 3 before the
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

struct VmsRestartParams {
  std::int32_t id = 0;
  std::optional<std::uint16_t> hard_timeout;
  std::optional<std::uint8_t> noacpi;

  static constexpr auto kFields =
      params::record<VmsRestartParams>("Params", params::field("id", &VmsRestartParams::id),
                                      params::field("hard_timeout", &VmsRestartParams::hard_timeout),
                                      params::field("noacpi", &VmsRestartParams::noacpi))
          .positional_in_full();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> vms_restart(frame::RouteContext& ctx, VmsRestartParams params);
// Its route row, "vms-restart".
extern const frame::RouteRow kVmsRestartRoute;

}  // namespace ndd::methods::vm
