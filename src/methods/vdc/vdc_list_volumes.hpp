// vdc-list-volumes: every volume a tenant sees: the datasets bound to its targets and its created
// SAN volumes with their LUN mappings, flat (keyed by guid or volume id) or grouped by target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vdc {

struct VdcListVolumesParams {
  std::int32_t vdc_id = 0;
  std::optional<nlohmann::json> objective;

  static constexpr auto kFields =
      params::record<VdcListVolumesParams>("Params", params::field("vdc_id", &VdcListVolumesParams::vdc_id),
                                           params::field("objective", &VdcListVolumesParams::objective))
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

// The entry of target `qn` in the objective layout, inserted (with an empty "volume" object)
// when absent; SerializationError "objective map must be object" when the value under `qn` is not
// an object.
Result<nlohmann::json*, error::DispatcherError> objective_entry_for_target(nlohmann::json& reply,
                                                                          const std::string& qn, std::int32_t type);

boost::asio::awaitable<frame::MethodResult> vdc_list_volumes(frame::RouteContext& ctx,
                                                                  VdcListVolumesParams params);
// Its route row, "vdc-list-volumes".
extern const frame::RouteRow kVdcListVolumesRoute;

}  // namespace ndd::methods::vdc
