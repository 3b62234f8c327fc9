// vm-profiles: the OS profiles a VM can be made from, grouped by OS type.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::vm {

// {"<type id>": {"id", "name", "profiles": [{"description", "id", "min_size", "name"}, ...]}};
// a role-scoped caller sees cluster-shared images and those linked to its VDCs.
boost::asio::awaitable<frame::MethodResult> vm_profiles(frame::RouteContext& ctx);
// Its route row, "vm-profiles".
extern const frame::RouteRow kVmProfilesRoute;

}  // namespace ndd::methods::vm
