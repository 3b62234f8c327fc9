// cluster-storage-overview: how many initiators, portal groups, targets and LUN mappings the
// cluster's SAN has and how many tenants have storage, for an unrestricted caller.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::unified_storage {

struct ClusterStorageOverviewParams {
  static constexpr auto kFields = params::record<ClusterStorageOverviewParams>("ClusterStorageOverviewParams");
};

// Errors: UnifiedStorageDisabled, Authz for a caller limited to some tenants, Db.
boost::asio::awaitable<frame::MethodResult> cluster_storage_overview(frame::RouteContext& ctx,
                                                                          ClusterStorageOverviewParams params);
// Its route row, "cluster-storage-overview".
extern const frame::RouteRow kClusterStorageOverviewRoute;

}  // namespace ndd::methods::unified_storage
