// pool-map: which pools each node serves, from the cluster database alone: one member per node
// ("0" for pools no node serves), each the list of its pools with fill level, size, health and
// the consuming flag.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::storage {

struct PoolMapParams {
  static constexpr auto kFields = params::record<PoolMapParams>("Params");
};

// Unrestricted callers only (Authz). A pool is listed once, with its newest capacity sample; a
// pool without one is not listed. A failed read: PoolMapDbError with its text.
boost::asio::awaitable<frame::MethodResult> pool_map(frame::RouteContext& ctx, PoolMapParams params);
// Its route row, "pool-map".
extern const frame::RouteRow kPoolMapRoute;

}  // namespace ndd::methods::storage
