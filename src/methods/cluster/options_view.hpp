// The cluster options as the status map shows them: the rows the caller may see (all for a
// gi_account, else those whose name begins with a lower-case letter), numbers as numbers, the
// clock figure `hz`, and whether the table differs from what the dispatcher read at start-up
// (options only take effect after a restart). A difference is warned about once; while it stays
// the same, only a debug line repeats it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/types/cluster_options.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::methods::cluster {

using core::types::OptionRows;

struct OptionsView {
  nlohmann::json options = nlohmann::json::object();
  bool restart_required = false;
};

// The names whose rows differ between start-up and now: changed or gone since, and new ones;
// ascending, each once.
std::vector<std::string> changed_option_keys(const OptionRows& startup, const OptionRows& now);

// One member per row: a value of ASCII digits only that fits a signed 64-bit integer as that
// integer ("0042" is 42), any other as its text; then `hz`, TSC_FREQ in GHz with one decimal ("2.4").
nlohmann::json options_object(const OptionRows& visible, std::uint64_t tsc_freq);

// The last difference warned about, shared by every status map request of the process.
class OptionDriftReport {
 public:
  enum class Outcome : std::uint8_t { Clear, Warned, Repeated };
  // Clear (nothing logged) for no difference, Repeated (a debug line) for the one warned about
  // last, Warned (a WARN naming the first 20) for any other. Serialised: of two calls finding the
  // same new difference, one warns.
  Outcome report(const std::vector<std::string>& changed);

 private:
  std::mutex mutex_;
  std::optional<std::vector<std::string>> reported_;
};

OptionDriftReport& process_option_drift();

// Reads the visible rows (and, for a caller who is no gi_account, every row), compares every row
// with `startup` and reports the difference to `drift`. A failed read is DatabaseError
// "load_cluster_options: <text>", with the drift report left as it was.
Result<OptionsView, error::DispatcherError> build_options_view(db::Tx& tx, bool gi_account, const OptionRows& startup,
                                                               std::uint64_t tsc_freq, OptionDriftReport& drift);

}  // namespace ndd::methods::cluster
