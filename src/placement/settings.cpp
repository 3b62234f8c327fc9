/*
 * Reads the placement settings row and hands it on only if its four numbers pass a range check;
 * after a query error, a missing row or a bad value it logs a warning and returns a
 * default-constructed row, so callers get usable settings rather than an error result.
 */
#include "placement/settings.hpp"

#include <cmath>

#include <nivaro_observability/log.hpp>

#include "db/pool.hpp"
#include "db/tx.hpp"

namespace ndd::placement {

namespace {
bool in_unit_range(double v) noexcept { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }
}  // namespace

// Each field is checked by itself, so two zero weights pass; the scoring then counts both shares
// half.
bool placement_settings_valid(const ManagementPlacementSettingsRow& row) noexcept {
  return in_unit_range(row.cpu_weight) && in_unit_range(row.ram_weight) && in_unit_range(row.tie_breaker_threshold) &&
         in_unit_range(row.pool_affinity_bonus);
}

boost::asio::awaitable<ManagementPlacementSettingsRow> load_placement_settings(db::PgPool& db) {
  auto row = co_await db.tx([](db::Tx& tx) { return db::entities::node::fetch_placement_settings(tx); });
  if (!row) {
    NLOG_WARN(kSettingsLogTarget, "placement_settings DB error: {}, using defaults", row.error().text());
    co_return ManagementPlacementSettingsRow{};
  }
  // The outer result tells whether the query worked, the inner one whether a row was found.
  if (!*row) {
    NLOG_WARN(kSettingsLogTarget, "placement_settings not found in DB, using defaults");
    co_return ManagementPlacementSettingsRow{};
  }
  const auto& s = **row;
  // One bad value discards the whole row: a bonus of 1.5 also drops valid weights.
  if (!placement_settings_valid(s)) {
    NLOG_WARN(kSettingsLogTarget,
              "placement_settings invalid values from DB (cpu_weight={}, ram_weight={}, threshold={}, affinity={}), "
              "using defaults",
              s.cpu_weight, s.ram_weight, s.tie_breaker_threshold, s.pool_affinity_bonus);
    co_return ManagementPlacementSettingsRow{};
  }
  NLOG_DEBUG(kSettingsLogTarget,
             "placement_settings loaded: cpu_weight={}, ram_weight={}, tie_breaker_threshold={}, "
             "pool_affinity_bonus={}",
             s.cpu_weight, s.ram_weight, s.tie_breaker_threshold, s.pool_affinity_bonus);
  co_return s;
}

}  // namespace ndd::placement
