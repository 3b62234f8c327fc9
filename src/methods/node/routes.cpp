// The node area's routes.
#include "methods/routes.hpp"

#include "dispatcher/route_row.hpp"
#include "methods/node/host_inventory.hpp"

namespace ndd::methods::node {
namespace {

using dispatcher::route;

constexpr dispatcher::RouteRow kRoutes[] = {
    route<&host_inventory>("host-inventory"),
};

}  // namespace
}  // namespace ndd::methods::node

std::span<const ndd::dispatcher::RouteRow> ndd::methods::node_routes() noexcept { return node::kRoutes; }
