// The misc area's routes.
#include "methods/routes.hpp"

#include "frame/route_row.hpp"
#include "methods/misc/task.hpp"

namespace ndd::methods::misc {
namespace {

using frame::route;

constexpr frame::RouteRow kRoutes[] = {
    route<&task>("task"),
};

}  // namespace
}  // namespace ndd::methods::misc

namespace ndd::methods {
std::span<const frame::RouteRow> misc_routes() noexcept { return methods::misc::kRoutes; }
}  // namespace ndd::methods
