// vdc-create-volume: a block volume of a tenant reserved under its space quota and created by the
// SAN controller of the tenant's pool; the controller's reply (the SAN reply area) confirms or
// releases the reservation and answers the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vdc {

struct VdcCreateVolumeParams {
  std::int32_t vdc = 0;
  std::string name;
  std::int64_t size_gb = 0;
  std::optional<std::int64_t> block_size;

  static constexpr auto kFields =
      params::record<VdcCreateVolumeParams>("Params", params::field("vdc", &VdcCreateVolumeParams::vdc),
                                            params::field("name", &VdcCreateVolumeParams::name),
                                            params::field("size_gb", &VdcCreateVolumeParams::size_gb),
                                            params::field("block_size", &VdcCreateVolumeParams::block_size))
          .positional_at_least(3)
          .refusing_repeated_keys();
  // Decoded (members in name order; JsonRpcValidationError), then every rule checked:
  // InvalidVolumeParameters with the report of the failed ones.
  static Result<VdcCreateVolumeParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

// The largest size accepted: its bytes still fit a signed 64-bit integer.
inline constexpr std::int64_t kMaxVolumeSizeGb = 8589934591;
inline constexpr std::int64_t kDefaultVolBlockSize = 32768;

boost::asio::awaitable<frame::MethodResult> vdc_create_volume(frame::RouteContext& ctx,
                                                                   VdcCreateVolumeParams params);
// Its route row, "vdc-create-volume".
extern const frame::RouteRow kVdcCreateVolumeRoute;

}  // namespace ndd::methods::vdc
