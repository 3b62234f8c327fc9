// The unified_storage area's routes. Rows are added as the area's methods land.
#include "methods/routes.hpp"

#include "dispatcher/route_row.hpp"

namespace ndd::methods {
std::span<const dispatcher::RouteRow> unified_storage_routes() noexcept { return {}; }
}  // namespace ndd::methods
