/*
 * Builds the InfluxQL text for a VM's metrics by filling a constant table of statement templates;
 * it sends nothing itself. The two node_perfdata_query overloads differ only in the time condition
 * they format, which they hand to series_query to fill one template or several. The two
 * is_perfdata_ predicates stand apart: the builder does not call them, so a caller runs them
 * beforehand.
 */
#include "domain/node/perfdata_query.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ndd::domain::node {

namespace {

// The VM series: {0} the VM id, {1} the time condition, {2} the group width.
struct SeriesStatement {
  std::string_view series;
  std::string_view statement;
};
// The braces are fmt placeholders, read only when a statement is built, so a literal brace in a
// template would have to be doubled. Grouping by "slot" as well as time gives one result series
// per slot, and fill(none) leaves out intervals without points.
constexpr std::array<SeriesStatement, 5> kSeriesStatements{{
    {"cpu",
     R"(SELECT mean("pcpu") AS "cpu", mode("vm_cpus") AS "vm_cpus" FROM "bhyve_cpu" WHERE ("vm_id" = '{0}') AND {1} GROUP BY time({2}) fill(none))"},
    {"disk",
     R"(SELECT non_negative_derivative(mean("read_bytes"), 1s) AS "read_bytes", non_negative_derivative(mean("write_bytes"), 1s) AS "write_bytes", non_negative_derivative(mean("read_iops"), 1s) AS "read_iops", non_negative_derivative(mean("write_iops"), 1s) AS "write_iops" FROM "virtio_blk" WHERE ("vm_id" = '{0}' ) AND {1} GROUP BY time({2}), "slot" fill(none))"},
    {"net",
     R"(SELECT non_negative_derivative(mean("rx_bytes"), 10s) AS "rx_bytes", non_negative_derivative(mean("tx_bytes"), 10s) AS "tx_bytes", non_negative_derivative(mean("rx_pps"), 10s) AS "rx_pps", non_negative_derivative(mean("tx_pps"), 10s) AS "tx_pps" FROM "virtio_net" WHERE ("vm_id" = '{0}' ) AND {1} GROUP BY time({2}), "slot" fill(none))"},
    {"ram",
     R"(SELECT mean("memoryuse") AS "guest_mem", mean("vmemoryuse") AS "VM_mem", mean("vm_rss") AS "hv_mem" FROM "bhyve_cpu" WHERE ("vm_id" = '{0}') AND {1} GROUP BY time({2}) fill(none))"},
    {"balloon",
     R"(SELECT mean("free_memory") AS "free", mean("total_memory") AS "total", mean("avail_memory") AS "avail", mean("disk_caches") AS "disk_cache", mean("pages") AS "pages", mean("actual") AS "actual" FROM "virtio_balloon" WHERE ("vm_id" = '{0}') AND {1} GROUP BY time({2}) fill(none))"},
}};

// An unknown series gives an empty view, which series_query tests for before it formats.
std::string_view series_statement(std::string_view series) {
  for (const auto& s : kSeriesStatements)
    if (s.series == series) return s.statement;
  return {};
}

std::string series_query(std::int32_t vm_id, std::string_view selector, std::string_view condition,
                         std::string_view group) {
  // The template is picked at run time, so fmt::runtime is needed to get past fmt's compile-time
  // check of format strings.
  const auto one = [&](std::string_view series) {
    return fmt::format(fmt::runtime(series_statement(series)), vm_id, condition, group);
  };
  if (selector != "all") return series_statement(selector).empty() ? std::string() : one(selector);
  std::string text;
  for (const auto series : kPerfdataAllSeries) {
    // The separator goes before each statement but the first, so the text neither starts nor ends
    // with "; ".
    if (!text.empty()) text += "; ";
    text += one(series);
  }
  return text;
}

}  // namespace

bool is_perfdata_duration(std::string_view text, std::string_view units) noexcept {
  // The lower bound also keeps text.back() valid and leaves at least one digit to check: with
  // units "smh", "1h" and "15m" pass, while "h" and "100s" do not.
  if (text.size() < 2 || text.size() > 3) return false;
  if (units.find(text.back()) == std::string_view::npos) return false;
  return std::ranges::all_of(text.substr(0, text.size() - 1), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_perfdata_selector(std::string_view selector) noexcept {
  return selector == "all" || std::ranges::find(kPerfdataSeries, selector) != kPerfdataSeries.end();
}

std::string node_perfdata_query(std::int32_t vm_id, std::string_view selector, std::int64_t start, std::int64_t end,
                                std::string_view group) {
  // Both bounds are strict, so a point exactly at start or end is left out.
  return series_query(vm_id, selector, fmt::format("(time > {}s) AND (time < {}s)", start, end), group);
}

std::string node_perfdata_query(std::int32_t vm_id, std::string_view selector, PerfdataWindow window,
                                std::string_view group) {
  return series_query(vm_id, selector, fmt::format("(time > now() - {})", window.length), group);
}

}  // namespace ndd::domain::node
