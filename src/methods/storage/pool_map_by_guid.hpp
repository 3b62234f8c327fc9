// pool-map-by-guid: one detailed record per pool, keyed by its guid, from the cluster database
// alone: raw and usable size, used and free space, fill level, serving node, health, address,
// provisioned space and the consuming, scrubbing and resilvering flags (as 1 or 0).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::storage {

struct PoolMapByGuidParams {
  static constexpr auto kFields = params::record<PoolMapByGuidParams>("Params");
};

// Unrestricted callers only (Authz): the records cover every tenant's pools. A failed read:
// PoolMapByGuidDbError with its text; no pool at all: PoolMapByGuidError.
boost::asio::awaitable<frame::MethodResult> pool_map_by_guid(frame::RouteContext& ctx,
                                                                  PoolMapByGuidParams params);
// Its route row, "pool-map-by-guid".
extern const frame::RouteRow kPoolMapByGuidRoute;

}  // namespace ndd::methods::storage
