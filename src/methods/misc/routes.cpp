// The misc area's routes.
#include "methods/routes.hpp"

#include "frame/route_row.hpp"
#include "methods/misc/snapshot_list.hpp"
#include "methods/misc/task.hpp"

namespace ndd::methods::misc {
namespace {

// Built on first use, from the rows the methods' own files define: the list compiles no decoder.
std::span<const frame::RouteRow> rows() noexcept {
  static const frame::RouteRow kRoutes[] = {
      kTaskRoute,
      kSnapshotListRoute,
  };
  return kRoutes;
}

}  // namespace
}  // namespace ndd::methods::misc

namespace ndd::methods {
std::span<const frame::RouteRow> misc_routes() noexcept { return methods::misc::rows(); }
}  // namespace ndd::methods
