/*
 * Decides whether a VM agent's event is recent enough to replace a stored status, and reads how a
 * VM ended. The time inside a correlation id's UUID becomes a CorrelationTime, which
 * check_status_barrier weighs against the stored barrier; the functions only return a verdict and
 * change nothing themselves. The exit reader works on the raw event JSON and tolerates missing or
 * oddly typed members. The last two functions pass straight through to the migration watch of the
 * request stores.
 */
#include "callbacks/vm/event_support.hpp"

#include <limits>

#include "core/integer.hpp"
#include "core/uuid.hpp"
#include "stores/request_stores.hpp"

namespace ndd::callbacks::vm {

namespace {

using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;  // 100 ns
// From the start of the Gregorian calendar (1582-10-15) to the Unix epoch, in 100 ns.
constexpr std::int64_t kGregorianToUnixTicks = 0x01B21DD213814000LL;

// Reads `count` bytes as one big-endian number, the byte order of UUID fields, so bytes 01 B2 give
// 0x01B2. More than 8 bytes would shift the first ones out.
std::uint64_t bits(const core::Uuid::Bytes& b, std::size_t from, std::size_t count) {
  std::uint64_t v = 0;
  for (std::size_t i = from; i < from + count; ++i) v = (v << 8) | b[i];
  return v;
}

// 100 ns ticks since the Unix epoch of a time-based UUID (versions 1 and 6), or Unix
// milliseconds as ticks (version 7).
std::optional<Ticks> uuid_ticks(const core::Uuid& id) {
  const auto& b = id.bytes();
  switch (id.version()) {
    case 1: {
      // Version 1 keeps the low 32 bits first, then the middle 16, then the top 12 next to the
      // version nibble, which the mask removes.
      const std::uint64_t t = ((bits(b, 6, 2) & 0x0FFF) << 48) | (bits(b, 4, 2) << 32) | bits(b, 0, 4);
      return Ticks(static_cast<std::int64_t>(t) - kGregorianToUnixTicks);
    }
    case 6: {
      // Version 6 holds the same 60-bit count with its highest bits first, so here the lowest 12
      // bits sit beside the version nibble.
      const std::uint64_t t = (bits(b, 0, 4) << 28) | (bits(b, 4, 2) << 12) | (bits(b, 6, 2) & 0x0FFF);
      return Ticks(static_cast<std::int64_t>(t) - kGregorianToUnixTicks);
    }
    // 48 bits of milliseconds times 10,000 still fit in a signed 64-bit tick count; dates too late
    // for nanoseconds are refused by the caller.
    case 7: return std::chrono::duration_cast<Ticks>(std::chrono::milliseconds(bits(b, 0, 6)));
    default: return std::nullopt;
  }
}

std::int64_t whole_seconds(UtcTime::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

CorrelationTime correlation_id_time(const std::optional<std::string>& correlation_id) {
  if (!correlation_id) return {};
  const auto id = core::Uuid::parse(*correlation_id);
  if (!id) return {CorrelationTime::Kind::NotUsable};
  const auto ticks = uuid_ticks(*id);
  // Nanoseconds since 1970 in 64 bits reach the year 2262.
  constexpr std::int64_t kMaxTicks = std::numeric_limits<std::int64_t>::max() / 100;
  // Must come before the conversion below, which multiplies by 100 and would overflow for ticks
  // outside this range.
  if (!ticks || ticks->count() > kMaxTicks || ticks->count() < -kMaxTicks) return {CorrelationTime::Kind::NotUsable};
  return {CorrelationTime::Kind::At, UtcTime(std::chrono::duration_cast<std::chrono::nanoseconds>(*ticks))};
}

BarrierCheck check_status_barrier(const CorrelationTime& time, std::optional<UtcTime> barrier, UtcTime now,
                                  std::int64_t tolerance_secs) {
  if (time.kind == CorrelationTime::Kind::Absent) return {BarrierCheck::Kind::Unguarded, "missing_correlation_id"};
  // The reason covers every unusable id, whether unparsable, without a time or out of range;
  // usable version 6 and 7 ids do not end here.
  if (time.kind == CorrelationTime::Kind::NotUsable) return {BarrierCheck::Kind::Unguarded, "not_uuid_v1"};
  if (!barrier) return {BarrierCheck::Kind::Unguarded, "barrier_absent"};
  const std::int64_t lag = whole_seconds(*barrier - time.at);
  // With a tolerance of 60, a lag of 60.9 s truncates to 60 and is fresh, while 61 s is stale. An
  // event later than the barrier has a negative or zero lag and is fresh.
  if (lag > tolerance_secs) return {BarrierCheck::Kind::Stale, {}, lag, whole_seconds(now - time.at)};
  return {BarrierCheck::Kind::Fresh};
}

std::string_view exit_initiator_text(ExitInitiator initiator) noexcept {
  switch (initiator) {
    case ExitInitiator::None: return "none";
    case ExitInitiator::Command: return "command";
    case ExitInitiator::Timeout: return "timeout";
    case ExitInitiator::Other: return "unknown";
  }
  return "unknown";
}

std::optional<ExitInfo> parse_exit_info(const nlohmann::json& event) {
  if (!event.is_object()) return std::nullopt;
  const auto data = event.find("data");
  if (data == event.end() || !data->is_object()) return std::nullopt;
  const auto exit = data->find("exit");
  if (exit == data->end() || !exit->is_object()) return std::nullopt;
  ExitInfo info;
  auto integer = [&](const char* key) -> std::optional<std::int64_t> {
    const auto it = exit->find(key);
    return it == exit->end() ? std::nullopt : core::json_value_as_i64(*it);
  };
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = exit->find(key);
    if (it == exit->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  info.code = integer("code");
  info.signal = integer("signal");
  info.initiator = text("initiator");
  info.method = text("method");
  // An absent initiator equals none of these texts, so it keeps the default kind Other, as an
  // unfamiliar text does.
  if (info.initiator == "none")
    info.kind = ExitInitiator::None;
  else if (info.initiator == "command")
    info.kind = ExitInitiator::Command;
  else if (info.initiator == "timeout")
    info.kind = ExitInitiator::Timeout;
  return info;
}

bool forward_vm_event_to_migration(const stores::RequestStores& stores, const VmAgentEvent& event) {
  return stores.migration_watch().forward(event);
}

bool vm_in_migration_quiet_period(const stores::RequestStores& stores, std::int32_t vm_id) {
  return stores.migration_watch().in_quiet_period(vm_id);
}

}  // namespace ndd::callbacks::vm
