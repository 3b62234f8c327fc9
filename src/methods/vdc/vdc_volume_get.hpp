// vdc-volume-get: one created volume of a tenant with its LUN mapping and initiator group, and
// the live figures its SAN controller reports (space used, compression and deduplication ratios,
// whether each initiator of the group is present on the target).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vdc {

struct VdcVolumeGetParams {
  std::int32_t vdc_id = 0;
  std::int32_t volume_id = 0;

  static constexpr auto kFields =
      params::record<VdcVolumeGetParams>("Params", params::field("vdc_id", &VdcVolumeGetParams::vdc_id),
                                         params::field("volume_id", &VdcVolumeGetParams::volume_id))
          .positional_in_full()
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

struct VolumeMetrics {
  std::optional<double> used_gb;
  std::optional<double> compressratio;
  std::optional<double> dedupratio;
};

// A ratio as the controller writes it: a number, or a text such as "1.52x" (blanks and trailing
// lower-case x removed); none otherwise.
std::optional<double> parse_ratio(const nlohmann::json& v);
// The figures of a "volume-prop-get" reply's /result/data/properties (used in bytes -> GiB).
VolumeMetrics parse_volume_properties(const nlohmann::json& reply);
// The initiators the controller lists for `target_iqn` in a "iscsi-get-targets" reply; none when
// the target is not listed or its initiators are no array.
std::optional<std::set<std::string>> find_target_initiators(const nlohmann::json& reply, const std::string& target_iqn);

boost::asio::awaitable<frame::MethodResult> vdc_volume_get(frame::RouteContext& ctx,
                                                                VdcVolumeGetParams params);
// Its route row, "vdc-volume-get".
extern const frame::RouteRow kVdcVolumeGetRoute;

}  // namespace ndd::methods::vdc
