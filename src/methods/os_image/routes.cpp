// The OS image area's routes: golden images, their dependencies and their removal, and imports.
#include "methods/routes.hpp"

#include "frame/route_row.hpp"
#include "methods/os_image/golden_image_clones.hpp"
#include "methods/os_image/golden_image_remove.hpp"
#include "methods/os_image/os_image_import.hpp"

namespace ndd::methods {

std::span<const frame::RouteRow> os_image_routes() noexcept {
  static const frame::RouteRow kRoutes[] = {
      os_image::kGoldenImageClonesRoute,
      os_image::kGoldenImageRemoveRoute,
      os_image::kOsImageImportRoute,
  };
  return kRoutes;
}

}  // namespace ndd::methods
