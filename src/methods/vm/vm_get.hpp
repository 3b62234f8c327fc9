// vm-get: one VM as clients see it, with its network ports, disks and live memory figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmGetParams {
  std::int32_t id = 0;

  static constexpr auto kFields =
      params::record<VmGetParams>("Params", params::field("id", &VmGetParams::id)).positional_at_least(1);
  std::optional<std::string> validate() const;
};

// A VM outside the caller's vDCs is answered as one that does not exist. A VM is shown whatever
// of its status, pool, boot media or profile rows are missing. `guest` holds the live figures
// when an InfluxDB server is configured (null figures when it cannot be read), and is absent
// otherwise.
boost::asio::awaitable<frame::MethodResult> vm_get(frame::RouteContext& ctx, VmGetParams params);
// Its route row, "vm-get".
extern const frame::RouteRow kVmGetRoute;

}  // namespace ndd::methods::vm
