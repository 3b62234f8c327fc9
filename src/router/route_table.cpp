#include "router/route_table.hpp"

#include "methods/routes.hpp"

namespace ndd::router {

namespace {

// One row per built method; a catalogued method without a row answers "Method '{}' not found".
constexpr auto kRoutes = sorted_routes(route_list([]<auto Parse, auto Handler>(std::string_view name) {
  return route<Parse, Handler>(name);
}));

}  // namespace

const RouteRow* find_route(std::span<const RouteRow> table, std::string_view name) noexcept {
  const RouteRow probe{name};
  const auto it = std::lower_bound(table.begin(), table.end(), probe, route_before);
  if (it == table.end() || it->name.size() != name.size() || it->name != name) return nullptr;
  return &*it;
}

const RouteRow* find_route(std::string_view name) noexcept { return find_route(kRoutes, name); }

std::span<const RouteRow> route_rows() noexcept { return kRoutes; }

}  // namespace ndd::router
