// The OS image area's routes: golden images, their dependencies and their removal, and imports.
#include "methods/routes.hpp"

#include "frame/route_row.hpp"

namespace ndd::methods {

std::span<const frame::RouteRow> os_image_routes() noexcept { return {}; }

}  // namespace ndd::methods
