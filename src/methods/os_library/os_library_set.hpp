// os-library-set: registers an OS library source or renames one, once its base URL passed the
// address guard and a durable intent was recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::os_library {

struct OsLibrarySetParams {
  std::string name;      // 1 to 255 characters
  std::string base_url;  // 1 to 1024 characters
  std::optional<std::int32_t> id;
  std::optional<bool> allow_insecure;

  static constexpr auto kFields = params::record<OsLibrarySetParams>(
      "Params", params::field("name", &OsLibrarySetParams::name),
      params::field("base_url", &OsLibrarySetParams::base_url), params::field("id", &OsLibrarySetParams::id),
      params::field("allow_insecure", &OsLibrarySetParams::allow_insecure));
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> os_library_set(frame::RouteContext& ctx, OsLibrarySetParams params);
extern const frame::RouteRow kOsLibrarySetRoute;

}  // namespace ndd::methods::os_library
