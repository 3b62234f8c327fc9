// golden-image-clones: what still depends on one golden image: the VMs made from it and, per
// node, the clones the storage agents find of its volume, with one verdict and the nodes that
// were not asked or gave no usable answer.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/os_image/image_params.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::os_image {

struct GoldenImageClonesParams {
  std::string id;  // a UUID, hyphenated lower-case once read
  static constexpr auto kFields =
      params::record<GoldenImageClonesParams>(
          "Params", params::field("id", &GoldenImageClonesParams::id, &domain::os_image::read_golden_image_id))
          .positional_in_full();
};

boost::asio::awaitable<frame::MethodResult> golden_image_clones(frame::RouteContext& ctx,
                                                                GoldenImageClonesParams params);
extern const frame::RouteRow kGoldenImageClonesRoute;

}  // namespace ndd::methods::os_image
