// The route table: every method area's rows (methods/routes.hpp) merged into one table, ordered
// once for the lookup by exact name. A row is made in its area's list (frame/route_row.hpp).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "frame/route_row.hpp"

namespace ndd::router {

using frame::MethodResult;
using frame::RouteContext;
using frame::RouteDecoder;
using frame::RouteRow;
using frame::RouteRunner;
using frame::route;

// Orders rows by name length, then by content, for the lookup.
constexpr bool route_before(const RouteRow& a, const RouteRow& b) {
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.name < b.name;
}

template <std::size_t N>
constexpr std::array<RouteRow, N> sorted_routes(std::array<RouteRow, N> rows) {
  std::ranges::sort(rows, route_before);
  return rows;
}

// The rows of every list in one table ordered for the lookup; a wire name in two rows fails with
// "route '<name>' is listed twice".
Result<std::vector<RouteRow>, std::string> merge_routes(std::span<const std::span<const RouteRow>> lists);

// The row of `table` whose wire name equals `name` byte for byte, or nullptr. Compares content
// only with names of the same length; allocates nothing.
const RouteRow* find_route(std::span<const RouteRow> table, std::string_view name) noexcept;
// The same in the built route table.
const RouteRow* find_route(std::string_view name) noexcept;
// The waits for agents the row of `method` declares (RouteRow::agent_waits); none for a name
// without row.
std::chrono::milliseconds agent_waits_of(std::string_view method) noexcept;

// The lists of the method areas, as the built table merges them.
std::span<const std::span<const RouteRow>> area_routes() noexcept;

// Every row, ordered as the lookup searches them. Built once, when the program starts; a name two
// areas route stops the program there with "route table: route '<name>' is listed twice".
std::span<const RouteRow> route_rows() noexcept;

}  // namespace ndd::router
