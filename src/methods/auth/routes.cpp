// The auth area's routes.
#include "methods/routes.hpp"

#include "frame/route_row.hpp"
#include "methods/auth/auth_logout.hpp"

namespace ndd::methods::auth {
namespace {

using frame::route;

constexpr frame::RouteRow kRoutes[] = {
    route<&auth_logout>("auth-logout"),
};

}  // namespace
}  // namespace ndd::methods::auth

std::span<const ndd::frame::RouteRow> ndd::methods::auth_routes() noexcept { return auth::kRoutes; }
