// vm-statuses: the catalogue of VM status codes, id to name.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct VmStatusesParams {
  static constexpr auto kFields = params::record<VmStatusesParams>("Params");
};

// Every row of vm.status as {"<id>": "<name>"}, whatever the caller's scope.
boost::asio::awaitable<frame::MethodResult> vm_statuses(frame::RouteContext& ctx);
// Its route row, "vm-statuses".
extern const frame::RouteRow kVmStatusesRoute;

}  // namespace ndd::methods::vm
