// iscsi-portal-group-delete: a portal group no target maps is removed. A group without pool is
// removed from the database at once; any other is handed to its pool's SAN controller, and the
// SAN reply area removes its rows when the controller confirms (or no longer knows the group).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::unified_storage {

struct IscsiPortalGroupDeleteParams {
  std::int32_t id = 0;  // at least 1

  static constexpr auto kFields = params::record<IscsiPortalGroupDeleteParams>(
                                      "IscsiPortalGroupDeleteParams",
                                      params::field("id", &IscsiPortalGroupDeleteParams::id))
                                      .positional_in_full();
  std::optional<std::string> validate() const;
};

// Relayed, or {} after a database-only delete. A group outside the caller's pools answers as an
// unknown one. Errors: UnifiedStorageDisabled, UnknownPortalGroup, PortalGroupInUse, UnknownPool
// <the group's pool guid>, Db, the job store's and the publisher's (the job is gone again).
boost::asio::awaitable<frame::MethodResult> iscsi_portal_group_delete(frame::RouteContext& ctx,
                                                                           IscsiPortalGroupDeleteParams params);
// Its route row, "iscsi-portal-group-delete".
extern const frame::RouteRow kIscsiPortalGroupDeleteRoute;

}  // namespace ndd::methods::unified_storage
