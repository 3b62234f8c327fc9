// The OS library area's routes: the library sources and their manifests.
#include "methods/routes.hpp"

#include "frame/route_row.hpp"
#include "methods/os_library/os_library_list.hpp"
#include "methods/os_library/os_library_set.hpp"
#include "methods/os_library/os_library_sync.hpp"

namespace ndd::methods {

std::span<const frame::RouteRow> os_library_routes() noexcept {
  static const frame::RouteRow kRoutes[] = {
      os_library::kOsLibrarySetRoute,
      os_library::kOsLibrarySyncRoute,
      os_library::kOsLibraryListRoute,
  };
  return kRoutes;
}

}  // namespace ndd::methods
