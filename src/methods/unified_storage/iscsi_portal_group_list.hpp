// iscsi-portal-group-list: the portal groups with their portals, their pool and the tenant owning
// a target on that pool; a caller limited to some tenants sees the groups of the pools serving them.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::unified_storage {

struct IscsiPortalGroupListParams {
  std::optional<nlohmann::json> objective;  // any value but null: the result keyed by id

  static constexpr auto kFields = params::record<IscsiPortalGroupListParams>(
      "IscsiPortalGroupListParams", params::field("objective", &IscsiPortalGroupListParams::objective));
};

// An array by ascending id, or with `objective` an object keyed by the ids' decimal text.
// Errors: UnifiedStorageDisabled, Db.
boost::asio::awaitable<frame::MethodResult> iscsi_portal_group_list(frame::RouteContext& ctx,
                                                                         IscsiPortalGroupListParams params);
// Its route row, "iscsi-portal-group-list".
extern const frame::RouteRow kIscsiPortalGroupListRoute;

}  // namespace ndd::methods::unified_storage
