// os-library-list: the registered OS library sources the caller's scope reaches, a base URL shown
// only to callers who may use its source.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::os_library {

struct OsLibraryListParams {
  std::optional<nlohmann::json> objective;  // present and not null: the sources keyed by id
  static constexpr auto kFields = params::record<OsLibraryListParams>(
      "Params", params::field("objective", &OsLibraryListParams::objective));
};

boost::asio::awaitable<frame::MethodResult> os_library_list(frame::RouteContext& ctx, OsLibraryListParams params);
extern const frame::RouteRow kOsLibraryListRoute;

}  // namespace ndd::methods::os_library
