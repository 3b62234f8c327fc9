// get-statusmap: the dashboard's picture of the cluster. A caller holding privilege 6003 (or 6004
// without 6000, marked dashboard-only) gets the cluster view: every node and service as the
// cluster management service reports them and the management VM's statistics; anyone else the
// tenant view: the vDCs the caller may see with the caller's role in each. Both carry the options
// view (options_view.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"

namespace ndd::methods::cluster {

inline constexpr std::int32_t kStatusmapClusterPrivilege = 6003;
inline constexpr std::int32_t kStatusmapDashboardPrivilege = 6004;
inline constexpr std::int32_t kStatusmapTenantPrivilege = 6000;

// A failed node or service status query is StatusmapNodeStatusFailed (-10) or
// StatusmapServiceStatusFailed (-11) with its text; a failed read a DatabaseError.
boost::asio::awaitable<frame::MethodResult> get_statusmap(frame::RouteContext& ctx);
// Its route row, "get-statusmap".
extern const frame::RouteRow kGetStatusmapRoute;

}  // namespace ndd::methods::cluster
