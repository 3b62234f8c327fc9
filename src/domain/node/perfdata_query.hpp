// The perfdata methods' InfluxDB side that node-perfdata and vm-perfdata share: the durations
// they take, and node_perfdata_query, the one builder of the series queries of a VM.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ndd::domain::node {

// An InfluxQL duration as the perfdata methods take it: one or two ASCII digits and then one of
// `units` ("smh", "smhdw").
bool is_perfdata_duration(std::string_view text, std::string_view units) noexcept;

// The VM series and what "all" stands for, in this order ("balloon" is not part of it).
inline constexpr std::array<std::string_view, 5> kPerfdataSeries{"cpu", "disk", "net", "ram", "balloon"};
inline constexpr std::array<std::string_view, 4> kPerfdataAllSeries{"cpu", "disk", "net", "ram"};

// Whether `selector` is a series name or "all".
bool is_perfdata_selector(std::string_view selector) noexcept;

// A window that ends now, of an InfluxQL duration ("1h").
struct PerfdataWindow {
  std::string_view length;
};

// The statements of one VM's series: `selector` names a series (one statement) or is "all" (the
// statements of kPerfdataAllSeries joined by "; "); another selector gives an empty text. The
// time condition is the range between `start` and `end` (epoch seconds) or the window; the
// values are grouped by `group`. The caller checks its inputs: they are written as they are.
std::string node_perfdata_query(std::int32_t vm_id, std::string_view selector, std::int64_t start, std::int64_t end,
                                std::string_view group);
std::string node_perfdata_query(std::int32_t vm_id, std::string_view selector, PerfdataWindow window,
                                std::string_view group);

}  // namespace ndd::domain::node
