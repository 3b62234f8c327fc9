// The misc area's routes.
#include "methods/routes.hpp"

#include "dispatcher/route_row.hpp"
#include "methods/misc/task.hpp"

namespace ndd::methods::misc {
namespace {

using dispatcher::route;

constexpr dispatcher::RouteRow kRoutes[] = {
    route<&task>("task"),
};

}  // namespace
}  // namespace ndd::methods::misc

namespace ndd::methods {
std::span<const dispatcher::RouteRow> misc_routes() noexcept { return methods::misc::kRoutes; }
}  // namespace ndd::methods
