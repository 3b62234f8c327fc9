/*
 * Builds the options part of the status map and tracks whether the options table has moved away
 * from the start-up copy. build_options_view loads the rows, changed_option_keys compares the full
 * set with start-up, the drift report settles how the result is logged, and options_object turns
 * the visible rows into JSON. The comparison uses the full set for every caller, so
 * restart_required does not depend on who asks.
 */
#include "methods/cluster/options_view.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/integer.hpp"
#include "db/entities/cluster_options.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::cluster {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::cluster::get_statusmap";
constexpr std::size_t kNamesShown = 20;

// Signs, spaces and the empty string fail the test, so "-5" stays text in options_object.
bool all_digits(const std::string& text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<std::string> changed_option_keys(const OptionRows& startup, const OptionRows& now) {
  std::vector<std::string> out;
  for (const auto& [name, value] : startup) {
    const auto it = now.find(name);
    if (it == now.end() || it->second != value) out.push_back(name);
  }
  // Names present on both sides were settled by the first loop; skipping them here keeps each name
  // single.
  for (const auto& [name, _] : now)
    if (!startup.contains(name)) out.push_back(name);
  // OptionDriftReport compares whole lists with ==, so the same difference has to come out in the
  // same order.
  std::ranges::sort(out);
  return out;
}

nlohmann::json options_object(const OptionRows& visible, std::uint64_t tsc_freq) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, value] : visible) {
    if (all_digits(value)) {
      // A digit string too large for 64 bits, such as "99999999999999999999", gives no number and
      // falls through to the text form.
      if (auto number = core::parse_int<std::int64_t>(value)) {
        out[name] = *number;
        continue;
      }
    }
    out[name] = value;
  }
  // Written last, so it replaces an option row that is itself named hz; 2400000000 becomes the
  // string "2.4".
  out["hz"] = fmt::format("{:.1f}", static_cast<double>(tsc_freq) / 1e9);
  return out;
}

OptionDriftReport::Outcome OptionDriftReport::report(const std::vector<std::string>& changed) {
  std::lock_guard lock(mutex_);
  if (changed.empty()) {
    // Once the difference has gone, the same one coming back later is warned about again.
    reported_.reset();
    return Outcome::Clear;
  }
  if (reported_ && *reported_ == changed) {
    NLOG_DEBUG(kLogTarget, "GET_STATUSMAP: cluster options still drifted ({} keys), already reported", changed.size());
    return Outcome::Repeated;
  }
  reported_ = changed;
  // With 25 changed names, 20 are listed and the suffix reads " (+5 more not shown)".
  const std::size_t shown = std::min(changed.size(), kNamesShown);
  const std::string more =
      changed.size() > kNamesShown ? fmt::format(" (+{} more not shown)", changed.size() - kNamesShown) : "";
  NLOG_WARN(kLogTarget, "GET_STATUSMAP: cluster options changed since startup, restart required: {} key(s): {}{}",
            changed.size(), fmt::join(changed.begin(), changed.begin() + static_cast<std::ptrdiff_t>(shown), ", "),
            more);
  return Outcome::Warned;
}

OptionDriftReport& process_option_drift() {
  static OptionDriftReport report;
  return report;
}

Result<OptionsView, error::DispatcherError> build_options_view(db::Tx& tx, bool gi_account, const OptionRows& startup,
                                                               std::uint64_t tsc_freq, OptionDriftReport& drift) {
  auto failed = [](const db::DbError& e) {
    return error::DispatcherError::DatabaseError(fmt::format("load_cluster_options: {}", e.text()));
  };
  auto visible = db::entities::load_cluster_options(tx, !gi_account);
  if (!visible) return unexpected(failed(visible.error()));
  OptionRows full;
  // A gi_account's visible rows are already the full set, which saves the second read.
  if (gi_account) {
    full = *visible;
  } else {
    auto all = db::entities::load_cluster_options(tx, false);
    if (!all) return unexpected(failed(all.error()));
    full = std::move(*all);
  }
  const auto changed = changed_option_keys(startup, full);
  drift.report(changed);
  return OptionsView{.options = options_object(*visible, tsc_freq), .restart_required = !changed.empty()};
}

}  // namespace ndd::methods::cluster
