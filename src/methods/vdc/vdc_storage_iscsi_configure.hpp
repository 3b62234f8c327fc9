// vdc-storage-iscsi-configure: the tenant's iSCSI target created by the SAN controller of its
// pool; the controller's reply (the SAN reply area) registers it and answers the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::vdc {

struct VdcStorageIscsiConfigureParams {
  std::int32_t vdc = 0;
  std::optional<std::int32_t> auth_group_id;

  static constexpr auto kFields =
      params::record<VdcStorageIscsiConfigureParams>(
          "Params", params::field("vdc", &VdcStorageIscsiConfigureParams::vdc),
          params::field("auth_group_id", &VdcStorageIscsiConfigureParams::auth_group_id))
          .positional_at_least(1);
  std::optional<std::string> validate() const;
};

boost::asio::awaitable<frame::MethodResult> vdc_storage_iscsi_configure(frame::RouteContext& ctx,
                                                                             VdcStorageIscsiConfigureParams params);
// Its route row, "vdc-storage-iscsi-configure".
extern const frame::RouteRow kVdcStorageIscsiConfigureRoute;

}  // namespace ndd::methods::vdc
