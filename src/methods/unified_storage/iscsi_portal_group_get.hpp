// iscsi-portal-group-get: one portal group as the list shows it, with the IQN of the first target
// (by name) exported through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::unified_storage {

struct IscsiPortalGroupGetParams {
  std::int32_t id = 0;  // at least 1

  static constexpr auto kFields =
      params::record<IscsiPortalGroupGetParams>("IscsiPortalGroupGetParams",
                                                params::field("id", &IscsiPortalGroupGetParams::id))
          .positional_in_full();
  std::optional<std::string> validate() const;
};

// A group outside the caller's pools answers as an unknown one. Errors: UnifiedStorageDisabled,
// UnknownPortalGroup, Db.
boost::asio::awaitable<frame::MethodResult> iscsi_portal_group_get(frame::RouteContext& ctx,
                                                                        IscsiPortalGroupGetParams params);
// Its route row, "iscsi-portal-group-get".
extern const frame::RouteRow kIscsiPortalGroupGetRoute;

}  // namespace ndd::methods::unified_storage
