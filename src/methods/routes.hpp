// The route list of each method area, one `routes.cpp` per area folder: a method is added with
// its own two files and one row in its area's list. The router merges the lists (route_table.hpp).
#pragma once

#include <span>

namespace ndd::frame {
struct RouteRow;
}

namespace ndd::methods {

std::span<const frame::RouteRow> vm_routes() noexcept;
std::span<const frame::RouteRow> user_routes() noexcept;
std::span<const frame::RouteRow> security_routes() noexcept;
std::span<const frame::RouteRow> auth_routes() noexcept;
std::span<const frame::RouteRow> auth_security_settings_routes() noexcept;
std::span<const frame::RouteRow> storage_routes() noexcept;
std::span<const frame::RouteRow> node_routes() noexcept;
std::span<const frame::RouteRow> vdc_routes() noexcept;
std::span<const frame::RouteRow> unified_storage_routes() noexcept;
std::span<const frame::RouteRow> cluster_routes() noexcept;
std::span<const frame::RouteRow> misc_routes() noexcept;
std::span<const frame::RouteRow> os_image_routes() noexcept;
std::span<const frame::RouteRow> os_library_routes() noexcept;
std::span<const frame::RouteRow> backup_routes() noexcept;
std::span<const frame::RouteRow> edge_routes() noexcept;
std::span<const frame::RouteRow> network_routes() noexcept;

}  // namespace ndd::methods
