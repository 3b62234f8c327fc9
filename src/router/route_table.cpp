/*
 * Merges the method areas' rows into one vector ordered by route_before and answers lookups by
 * binary search over it. built_table owns that vector, and route_rows, the one-argument find_route
 * and, through it, agent_waits_of read from it. The table is const once built, so row pointers
 * into it stay valid while the program runs.
 */
#include "router/route_table.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "methods/routes.hpp"

namespace ndd::router {

namespace {

// One row per built method; a method without a row answers "Method '{}' not found".
const std::vector<RouteRow>& built_table() {
  // A function-local static is built on first use, so a caller running during another file's
  // static initialisation still gets a finished table.
  static const std::vector<RouteRow> table = [] {
    auto merged = merge_routes(area_routes());
    if (!merged) {
      std::fprintf(stderr, "route table: %s\n", merged.error().c_str());
      std::abort();
    }
    return std::move(*merged);
  }();
  return table;
}

// Built with the program's other statics, so that a name listed twice stops it at start.
[[maybe_unused]] const bool kBuiltAtStart = (built_table(), true);

}  // namespace

Result<std::vector<RouteRow>, std::string> merge_routes(std::span<const std::span<const RouteRow>> lists) {
  std::vector<RouteRow> rows;
  std::size_t count = 0;
  for (const auto& list : lists) count += list.size();
  rows.reserve(count);
  for (const auto& list : lists) rows.insert(rows.end(), list.begin(), list.end());
  std::ranges::sort(rows, route_before);
  // Sorting has put equal names side by side, so comparing neighbours finds a duplicate from any
  // two lists, or within one.
  const auto twice =
      std::ranges::adjacent_find(rows, [](const RouteRow& a, const RouteRow& b) { return a.name == b.name; });
  if (twice != rows.end()) return unexpected(fmt::format("route '{}' is listed twice", twice->name));
  return rows;
}

// The table must already be ordered by route_before, or the binary search can miss a row that is
// there.
const RouteRow* find_route(std::span<const RouteRow> table, std::string_view name) noexcept {
  // route_before reads just the name, so the probe's other members can keep their defaults.
  const RouteRow probe{name};
  const auto it = std::lower_bound(table.begin(), table.end(), probe, route_before);
  // lower_bound gives the first row not ordered before the name, which need not be a match: in
  // {"b", "aa"}, "a" lands on "b" and "zz" on the end, and both yield nullptr.
  if (it == table.end() || it->name.size() != name.size() || it->name != name) return nullptr;
  return &*it;
}

const RouteRow* find_route(std::string_view name) noexcept { return find_route(built_table(), name); }

std::chrono::milliseconds agent_waits_of(std::string_view method) noexcept {
  const RouteRow* row = find_route(method);
  return row == nullptr ? std::chrono::milliseconds(0) : row->agent_waits;
}

std::span<const std::span<const RouteRow>> area_routes() noexcept {
  // The size is written out: a further area without raising it does not compile, while a removed
  // one leaves an empty span that merges as no rows.
  static const std::array<std::span<const RouteRow>, 16> areas = {
      methods::vm_routes(),
      methods::user_routes(),
      methods::security_routes(),
      methods::auth_routes(),
      methods::auth_security_settings_routes(),
      methods::storage_routes(),
      methods::node_routes(),
      methods::vdc_routes(),
      methods::unified_storage_routes(),
      methods::cluster_routes(),
      methods::misc_routes(),
      methods::os_image_routes(),
      methods::os_library_routes(),
      methods::backup_routes(),
      methods::edge_routes(),
      methods::network_routes(),
  };
  return areas;
}

std::span<const RouteRow> route_rows() noexcept { return built_table(); }

}  // namespace ndd::router
