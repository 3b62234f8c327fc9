// golden-images-list: the OS images the caller's scope reaches, with their import and distribution
// state, their vDC links, and per owning vDC the sum of their minimum sizes.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vm {

struct GoldenImagesListParams {
  std::optional<nlohmann::json> objective;  // present and not null: the images keyed by id
  static constexpr auto kFields = params::record<GoldenImagesListParams>(
      "Params", params::field("objective", &GoldenImagesListParams::objective));
};

boost::asio::awaitable<frame::MethodResult> golden_images_list(frame::RouteContext& ctx, GoldenImagesListParams params);
extern const frame::RouteRow kGoldenImagesListRoute;

}  // namespace ndd::methods::vm
