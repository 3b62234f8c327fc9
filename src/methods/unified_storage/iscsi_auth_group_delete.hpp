// iscsi-auth-group-delete: the SAN controller of the tenant's pool is asked to delete the group;
// its reply, through the SAN reply area, removes the group with its credentials and answers the
// client. A group a target requires is refused.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::unified_storage {

// A tenant's auth group: vdc_id 0 or more, auth_group_id 1 or more (both rules reported together).
struct IscsiAuthGroupRefParams {
  std::int32_t vdc_id = 0;
  std::int32_t auth_group_id = 0;

  static constexpr auto kFields =
      params::record<IscsiAuthGroupRefParams>("IscsiAuthGroupRefParams",
                                              params::field("vdc_id", &IscsiAuthGroupRefParams::vdc_id),
                                              params::field("auth_group_id", &IscsiAuthGroupRefParams::auth_group_id))
          .positional_in_full();
  std::optional<std::string> validate() const;
};
using IscsiAuthGroupDeleteParams = IscsiAuthGroupRefParams;

// A group missing, of another tenant, or of a tenant the caller is not granted: UnknownAuthGroup.
boost::asio::awaitable<frame::MethodResult> iscsi_auth_group_delete(frame::RouteContext& ctx,
                                                                         IscsiAuthGroupDeleteParams params);
// Its route row, "iscsi-auth-group-delete".
extern const frame::RouteRow kIscsiAuthGroupDeleteRoute;

}  // namespace ndd::methods::unified_storage
