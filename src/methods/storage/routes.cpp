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

// Built on first use, from the rows the methods' own files define: the list compiles no decoder.
std::span<const frame::RouteRow> rows() noexcept {
  static const frame::RouteRow kRoutes[] = {
      kPoolsListRoute,
      kPoolsGetRoute,
      kFilesystemsGetRoute,
      kFilesystemsSetRoute,
      kPoolMapRoute,
      kPoolMapByGuidRoute,
  };
  return kRoutes;
}

}  // namespace
}  // namespace ndd::methods::storage

namespace ndd::methods {
std::span<const frame::RouteRow> storage_routes() noexcept { return methods::storage::rows(); }
}  // namespace ndd::methods
