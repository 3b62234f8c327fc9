// vdc-volume-delete: a tenant's volume unmapped (when mapped), destroyed on the SAN controller of
// the tenant's pool and its row deleted, answered once all three are done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vdc {

struct VdcVolumeDeleteParams {
  std::int32_t vdc_id = 0;
  std::int32_t volume_id = 0;

  static constexpr auto kFields =
      params::record<VdcVolumeDeleteParams>("Params", params::field("vdc_id", &VdcVolumeDeleteParams::vdc_id),
                                            params::field("volume_id", &VdcVolumeDeleteParams::volume_id))
          .positional_in_full()
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

// Whether a refusal of "volume-destroy" says the volume is already gone: its message, in any
// letter case, holds "not exists", "does not exist", "doesn't exist", "not found", "no such" or
// "no volume".
bool destroy_reports_volume_gone(const nlohmann::json& reply);

boost::asio::awaitable<frame::MethodResult> vdc_volume_delete(frame::RouteContext& ctx,
                                                                   VdcVolumeDeleteParams params);
// Its route row, "vdc-volume-delete".
extern const frame::RouteRow kVdcVolumeDeleteRoute;

}  // namespace ndd::methods::vdc
