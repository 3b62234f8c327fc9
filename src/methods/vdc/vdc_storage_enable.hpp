// vdc-storage-enable: the tenant's root dataset reserved on a pool and created by the storage
// agent of the pool's node; the agent's reply (the storage reply area) answers the client.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vdc {

struct VdcStorageEnableParams {
  std::int32_t vdc = 0;
  std::string name;
  std::string pool_guid;

  static constexpr auto kFields =
      params::record<VdcStorageEnableParams>("Params", params::field("vdc", &VdcStorageEnableParams::vdc),
                                             params::field("name", &VdcStorageEnableParams::name),
                                             params::field("pool_guid", &VdcStorageEnableParams::pool_guid))
          .positional_in_full()
          .refusing_repeated_keys();
  // Decoded (members in name order), then every rule checked: JsonRpcValidationError with the
  // reader's text or the report of all failed rules.
  static Result<VdcStorageEnableParams, error::DispatcherError> parse(const jsonrpc::JsonRpcRequest& request);
};

boost::asio::awaitable<frame::MethodResult> vdc_storage_enable(frame::RouteContext& ctx,
                                                                    VdcStorageEnableParams params);
// Its route row, "vdc-storage-enable".
extern const frame::RouteRow kVdcStorageEnableRoute;

}  // namespace ndd::methods::vdc
