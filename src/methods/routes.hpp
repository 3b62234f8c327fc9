// The route list of each method area, one `routes.cpp` per area folder: a method is added with
// its own two files and one row in its area's list. The router merges the lists (route_table.hpp).
#pragma once

#include <span>

namespace ndd::dispatcher {
struct RouteRow;
}

namespace ndd::methods {

std::span<const dispatcher::RouteRow> vm_routes() noexcept;
std::span<const dispatcher::RouteRow> user_routes() noexcept;
std::span<const dispatcher::RouteRow> security_routes() noexcept;
std::span<const dispatcher::RouteRow> auth_routes() noexcept;
std::span<const dispatcher::RouteRow> auth_security_settings_routes() noexcept;
std::span<const dispatcher::RouteRow> storage_routes() noexcept;
std::span<const dispatcher::RouteRow> node_routes() noexcept;
std::span<const dispatcher::RouteRow> vdc_routes() noexcept;
std::span<const dispatcher::RouteRow> unified_storage_routes() noexcept;
std::span<const dispatcher::RouteRow> cluster_routes() noexcept;
std::span<const dispatcher::RouteRow> misc_routes() noexcept;

}  // namespace ndd::methods
