// vdc-storage-get: one tenant's block storage: its root dataset and pool, quota, teardown state,
// iSCSI target (with its LUN count and auth group) and, per created volume, its size and the space
// the SAN controller reports as used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vdc {

struct VdcStorageGetParams {
  std::int32_t vdc = 0;

  static constexpr auto kFields =
      params::record<VdcStorageGetParams>("Params", params::field("vdc", &VdcStorageGetParams::vdc))
          .positional_in_full()
          .refusing_repeated_keys();
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> vdc_storage_get(frame::RouteContext& ctx,
                                                                 VdcStorageGetParams params);
// Its route row, "vdc-storage-get".
extern const frame::RouteRow kVdcStorageGetRoute;

}  // namespace ndd::methods::vdc
