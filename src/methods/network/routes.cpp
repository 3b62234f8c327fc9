// The network area's routes.
#include "methods/routes.hpp"

#include "frame/route_row.hpp"
#include "methods/network/net_ippool_add.hpp"
#include "methods/network/net_ippool_delete.hpp"
#include "methods/network/net_ippool_free.hpp"
#include "methods/network/net_ippool_show.hpp"
#include "methods/network/net_ippool_usage.hpp"
#include "methods/network/net_list.hpp"
#include "methods/network/net_set.hpp"
#include "methods/network/nets_create.hpp"
#include "methods/network/nets_delete.hpp"

namespace ndd::methods::network {
namespace {

// Built on first use, from the rows the methods' own files define: the list compiles no decoder.
std::span<const frame::RouteRow> rows() noexcept {
  static const frame::RouteRow kRoutes[] = {
      kNetIppoolAddRoute,
      kNetIppoolDeleteRoute,
      kNetIppoolShowRoute,
      kNetIppoolUsageRoute,
      kNetIppoolFreeRoute,
      kNetListRoute,
      kNetSetRoute,
      kNetsCreateRoute,
      kNetsDeleteRoute,
  };
  return kRoutes;
}

}  // namespace
}  // namespace ndd::methods::network

namespace ndd::methods {
std::span<const frame::RouteRow> network_routes() noexcept { return methods::network::rows(); }
}  // namespace ndd::methods
