// The auth area's routes.
#include "methods/routes.hpp"

#include "dispatcher/route_row.hpp"
#include "methods/auth/auth_logout.hpp"

namespace ndd::methods::auth {
namespace {

using dispatcher::route;

constexpr dispatcher::RouteRow kRoutes[] = {
    route<&auth_logout>("auth-logout"),
};

}  // namespace
}  // namespace ndd::methods::auth

std::span<const ndd::dispatcher::RouteRow> ndd::methods::auth_routes() noexcept { return auth::kRoutes; }
