// The storage area's routes: the pool and dataset queries relayed to the storage agents, and the
// pool maps read from the cluster database.
#include "methods/routes.hpp"

#include "frame/route_row.hpp"
#include "methods/storage/filesystems_get.hpp"
#include "methods/storage/filesystems_set.hpp"
#include "methods/storage/pool_map.hpp"
#include "methods/storage/pool_map_by_guid.hpp"
#include "methods/storage/pools_get.hpp"
#include "methods/storage/pools_list.hpp"

namespace ndd::methods::storage {
namespace {

using frame::route;

constexpr frame::RouteRow kRoutes[] = {
    route<&pools_list>("pools-list"),
    route<&pools_get>("pools-get"),
    route<&filesystems_get>("filesystems-get"),
    route<&filesystems_set>("filesystems-set"),
    route<&pool_map>("pool-map"),
    route<&pool_map_by_guid>("pool-map-by-guid"),
};

}  // namespace
}  // namespace ndd::methods::storage

namespace ndd::methods {
std::span<const frame::RouteRow> storage_routes() noexcept { return methods::storage::kRoutes; }
}  // namespace ndd::methods
