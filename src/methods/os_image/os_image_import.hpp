// os-image-import: one manifest item of a registered library source becomes an OS image in state
// 'importing', and the copy of its disk to the pools is queued for the image import pipeline.
// Answered {} once the row is committed and the import queued; the copy is not waited for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/uuid.hpp"
#include "domain/os_image/image_params.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::os_image {

struct OsImageImportParams {
  std::int32_t library_id = 0;
  std::string image_id;  // a UUID
  std::optional<std::vector<std::string>> pools;  // 1 to 256 names when given
  // The image's digest as the operator knows it: it must be the item's, and only with it may an
  // image be fetched over plain HTTP (a manifest read over HTTP can carry any digest).
  std::optional<std::string> sha256;

  static constexpr auto kFields =
      params::record<OsImageImportParams>("Params", params::field("library_id", &OsImageImportParams::library_id),
                                          params::field("image_id", &OsImageImportParams::image_id,
                                                        &domain::os_image::read_golden_image_id),
                                          params::field("pools", &OsImageImportParams::pools),
                                          params::field("sha256", &OsImageImportParams::sha256))
          .positional_at_least(2);
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> os_image_import(frame::RouteContext& ctx, OsImageImportParams params);
extern const frame::RouteRow kOsImageImportRoute;

}  // namespace ndd::methods::os_image
