// The auth area's routes.
#include "methods/routes.hpp"

#include "frame/route_row.hpp"
#include "methods/auth/auth_logout.hpp"

namespace ndd::methods::auth {
namespace {

// Built on first use, from the rows the methods' own files define: the list compiles no decoder.
std::span<const frame::RouteRow> rows() noexcept {
  static const frame::RouteRow kRoutes[] = {
      kAuthLogoutRoute,
  };
  return kRoutes;
}

}  // namespace
}  // namespace ndd::methods::auth

std::span<const ndd::frame::RouteRow> ndd::methods::auth_routes() noexcept { return auth::rows(); }
