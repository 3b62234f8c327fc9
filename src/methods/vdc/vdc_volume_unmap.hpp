// vdc-volume-unmap: a mapped volume's LUN mask and LUN removed on the SAN controller of the
// tenant's pool, then its mapping row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vdc {

struct VdcVolumeUnmapParams {
  std::int32_t vdc_id = 0;
  std::int32_t volume_id = 0;

  static constexpr auto kFields =
      params::record<VdcVolumeUnmapParams>("Params", params::field("vdc_id", &VdcVolumeUnmapParams::vdc_id),
                                           params::field("volume_id", &VdcVolumeUnmapParams::volume_id))
          .positional_in_full();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> vdc_volume_unmap(frame::RouteContext& ctx,
                                                                  VdcVolumeUnmapParams params);
// Its route row, "vdc-volume-unmap".
extern const frame::RouteRow kVdcVolumeUnmapRoute;

}  // namespace ndd::methods::vdc
