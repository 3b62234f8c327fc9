// vm-boot_media-list: the boot media catalogue, id to name.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::vm {

// Every row of storage.boot_media as {"<id>": "<name>"}, whatever the caller's scope.
boost::asio::awaitable<frame::MethodResult> vm_boot_media_list(frame::RouteContext& ctx);
// Its route row, "vm-boot_media-list".
extern const frame::RouteRow kVmBootMediaListRoute;

}  // namespace ndd::methods::vm
