#include "dispatcher/router/route_table.hpp"

#include "methods/vm/vm_list.hpp"
#include "methods/vm/vm_statuses.hpp"

namespace ndd::dispatcher::router {

namespace {

namespace vm = methods::vm;

// One line per built method; a catalogued method without a line answers "Method '{}' not found".
constexpr auto kRoutes = sorted_routes(std::array{
    // VM methods
    route<&vm::parse_vm_list_params, &vm::vm_list>("vm-list"),
    route<&vm::parse_vm_statuses_params, &vm::vm_statuses>("vm-statuses"),
    // Tenant, storage and network methods
    // Edge, node and cluster methods
    // Image, user, role and security methods
});

}  // namespace

const RouteRow* find_route(std::span<const RouteRow> table, std::string_view name) noexcept {
  const RouteRow probe{name};
  const auto it = std::lower_bound(table.begin(), table.end(), probe, route_before);
  if (it == table.end() || it->name.size() != name.size() || it->name != name) return nullptr;
  return &*it;
}

const RouteRow* find_route(std::string_view name) noexcept { return find_route(kRoutes, name); }

std::span<const RouteRow> route_rows() noexcept { return kRoutes; }

}  // namespace ndd::dispatcher::router
