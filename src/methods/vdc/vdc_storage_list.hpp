// vdc-storage-list: a storage summary of every tenant the caller may see.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vdc {

struct VdcStorageListParams {
  // Present and not null: the result is an object keyed by tenant id.
  std::optional<nlohmann::json> objective;

  static constexpr auto kFields =
      params::record<VdcStorageListParams>("Params", params::field("objective", &VdcStorageListParams::objective))
          .refusing_repeated_keys();
};

boost::asio::awaitable<frame::MethodResult> vdc_storage_list(frame::RouteContext& ctx,
                                                                  VdcStorageListParams params);
// Its route row, "vdc-storage-list".
extern const frame::RouteRow kVdcStorageListRoute;

}  // namespace ndd::methods::vdc
