// vdc-list: the tenants the caller may see, with the caller's role in each, their quotas and
// rates and what of them is in use; an array, or with `objective` an object keyed by id.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vdc {

struct VdcListParams {
  std::optional<nlohmann::json> objective;  // any value but null selects the keyed object

  static constexpr auto kFields =
      params::record<VdcListParams>("Params", params::field("objective", &VdcListParams::objective));
};

boost::asio::awaitable<frame::MethodResult> vdc_list(frame::RouteContext& ctx, VdcListParams params);
// Its route row, "vdc-list".
extern const frame::RouteRow kVdcListRoute;

}  // namespace ndd::methods::vdc
