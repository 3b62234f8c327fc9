/*
 * Keeps one process-wide atomic count, raised while each RoadLoad lives; relaxed ordering is
 * enough because the count publishes no other data.
 */
#include "road/road_load.hpp"

#include <atomic>

namespace ndd::road {

namespace {
std::atomic<std::size_t> g_on_the_road{0};
}  // namespace

RoadLoad::RoadLoad() noexcept { g_on_the_road.fetch_add(1, std::memory_order_relaxed); }
RoadLoad::~RoadLoad() { g_on_the_road.fetch_sub(1, std::memory_order_relaxed); }
std::size_t RoadLoad::in_flight() noexcept { return g_on_the_road.load(std::memory_order_relaxed); }

}  // namespace ndd::road
