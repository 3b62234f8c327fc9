// Readers the VM agents' replies and events share: the exit block of a VM that went offline, the
// time a correlation id carries, the observation barrier check of a status event, and whether a
// migration owns a VM's status.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/entities/vm/types.hpp"

namespace ndd::stores {
class RequestStores;
}

namespace ndd::callbacks::vi {

// Who ended a VM, as its agent reports it: exactly "none", "command", "timeout"; anything else
// (another text, another type, missing) is Other.
enum class ExitInitiator : std::uint8_t { None, Command, Timeout, Other };

struct ExitInfo {
  std::optional<std::int64_t> code;
  std::optional<std::int64_t> signal;
  ExitInitiator initiator = ExitInitiator::Other;
  std::optional<std::string> initiator_raw;  // when a text
  std::optional<std::string> method;         // when a text

  friend bool operator==(const ExitInfo&, const ExitInfo&) = default;
};

// The event's /data/exit block; none when /data or /data/exit is not an object. `code` and
// `signal` are integers or texts of one optional sign and decimal digits, within 64 bits.
std::optional<ExitInfo> parse_exit_info(const nlohmann::json& event);

// The time a correlation id carries: none without one, not usable for a text that is no UUID, a
// UUID version without time (v4 …) or a time outside the clock's range; else the UTC time of
// v1 and v6 (100 ns ticks since 1582-10-15) and v7 (Unix milliseconds).
struct CorrelationTime {
  enum class Kind : std::uint8_t { Absent, NotUsable, Usable };
  Kind kind = Kind::Absent;
  std::chrono::sys_time<std::chrono::nanoseconds> time{};

  friend bool operator==(const CorrelationTime&, const CorrelationTime&) = default;
};

CorrelationTime correlation_id_time(const std::optional<std::string>& correlation_id);

// Whether a status event is older than what the VM's observation barrier already holds:
// unguarded ("missing_correlation_id", "not_uuid_v1", "barrier_absent"), stale (the barrier lies
// more than `tolerance_secs` whole seconds after the event; the lags in whole seconds, truncated),
// or fresh.
struct BarrierCheck {
  enum class Kind : std::uint8_t { Unguarded, Stale, Fresh };
  Kind kind = Kind::Fresh;
  std::string_view reason;  // Unguarded
  std::int64_t lag_vs_barrier_secs = 0;  // Stale
  std::int64_t lag_vs_now_secs = 0;      // Stale

  friend bool operator==(const BarrierCheck&, const BarrierCheck&) = default;
};

BarrierCheck check_status_barrier(const CorrelationTime& event, const std::optional<db::entities::vm::TimestampTz>& barrier,
                                  const db::entities::vm::TimestampTz& now, std::int64_t tolerance_secs);

// Whether a migration moves the VM (its status then belongs to the migration).
bool vm_in_migration(const stores::RequestStores& stores, std::int32_t vm_id);

}  // namespace ndd::callbacks::vi
