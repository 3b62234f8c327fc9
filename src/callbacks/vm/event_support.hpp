// What the VM agent event handling shares with the migration pipeline and the reply side: the
// validated event, the time a correlation id carries, the status barrier decision, the exit
// record of a termination, and the reach into the request stores' migration watch, through which
// a running migration receives its VM's events and owns its observed status.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "callbacks/vm/log_targets.hpp"
#include "stores/migrations.hpp"

namespace ndd::stores {
class RequestStores;
}

namespace ndd::callbacks::vm {

// The tolerance of the barrier pre-check and of the guarded status write, in seconds.
inline constexpr std::int64_t kStatusBarrierToleranceSecs = 60;

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The VM part of an agent event after validation (ids and counts read leniently).
using VmAgentEvent = stores::VmStatusEvent;

// The creation time a correlation id carries: none without a correlation id, not usable for a
// text that is no UUID, a UUID version without a time (only 1, 6 and 7 carry one) or a time
// outside the representable range.
struct CorrelationTime {
  enum class Kind : std::uint8_t { Absent, NotUsable, At } kind = Kind::Absent;
  UtcTime at{};

  friend bool operator==(const CorrelationTime&, const CorrelationTime&) = default;
};
CorrelationTime correlation_id_time(const std::optional<std::string>& correlation_id);

// Whether an event may overwrite the VM's observed status.
struct BarrierCheck {
  enum class Kind : std::uint8_t { Unguarded, Fresh, Stale } kind = Kind::Unguarded;
  // Unguarded: "missing_correlation_id", "not_uuid_v1" or "barrier_absent".
  std::string_view reason;
  // Stale: whole seconds (truncated toward zero) behind the barrier and behind `now`.
  std::int64_t lag_vs_barrier_secs = 0;
  std::int64_t lag_vs_now_secs = 0;

  friend bool operator==(const BarrierCheck&, const BarrierCheck&) = default;
};
// Stale when the barrier lies more than `tolerance_secs` whole seconds after the event's time.
BarrierCheck check_status_barrier(const CorrelationTime& time, std::optional<UtcTime> barrier, UtcTime now,
                                  std::int64_t tolerance_secs);

enum class ExitInitiator : std::uint8_t { None, Command, Timeout, Other };
// "none", "command", "timeout", "unknown".
std::string_view exit_initiator_text(ExitInitiator initiator) noexcept;

// How a VM ended, as its agent reports it under /data/exit.
struct ExitInfo {
  std::optional<std::int64_t> code;
  std::optional<std::int64_t> signal;
  std::optional<std::string> initiator;  // the text, when it is one
  ExitInitiator kind = ExitInitiator::Other;
  std::optional<std::string> method;

  friend bool operator==(const ExitInfo&, const ExitInfo&) = default;
};
// None when the event has no /data member or its "exit" is no object.
std::optional<ExitInfo> parse_exit_info(const nlohmann::json& event);

// Hands the event to the migration that watches the VM (stores' MigrationWatch): true when one does.
bool forward_vm_event_to_migration(const stores::RequestStores& stores, const VmAgentEvent& event);
// The VM's quiet period after a migration has not ended.
bool vm_in_migration_quiet_period(const stores::RequestStores& stores, std::int32_t vm_id);

}  // namespace ndd::callbacks::vm
