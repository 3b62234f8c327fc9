// os-library-sync: fetches a source's manifest through the address guard, records the refresh
// and answers the manifest's items.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::os_library {

struct OsLibrarySyncParams {
  std::int32_t library_id = 0;
  static constexpr auto kFields = params::record<OsLibrarySyncParams>(
      "Params", params::field("library_id", &OsLibrarySyncParams::library_id));
};

boost::asio::awaitable<frame::MethodResult> os_library_sync(frame::RouteContext& ctx, OsLibrarySyncParams params);
extern const frame::RouteRow kOsLibrarySyncRoute;

}  // namespace ndd::methods::os_library
