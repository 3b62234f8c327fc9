#include "callbacks/vi/dispatch_helpers.hpp"

#include <limits>

#include "callbacks/shared/reply_area.hpp"
#include "core/integer.hpp"
#include "core/uuid.hpp"
#include "stores/request_stores.hpp"

namespace ndd::callbacks::vi {

using nlohmann::json;

namespace {

std::optional<std::string> text_at(const json& object, std::string_view name) {
  const json* at = json_at(object, {name});
  return at && at->is_string() ? std::optional<std::string>(at->get<std::string>()) : std::nullopt;
}

std::optional<std::int64_t> lenient_at(const json& object, std::string_view name) {
  const json* at = json_at(object, {name});
  return at ? core::json_value_as_i64(*at) : std::nullopt;
}

// 100 ns ticks from 1582-10-15 to 1970-01-01.
constexpr std::uint64_t kGregorianToUnixTicks = 0x01B21DD213814000ULL;

std::uint64_t big_endian(const core::Uuid::Bytes& b, std::size_t from, std::size_t count) {
  std::uint64_t v = 0;
  for (std::size_t i = from; i < from + count; ++i) v = (v << 8) | b[i];
  return v;
}

CorrelationTime usable_ticks(std::uint64_t gregorian_ticks) {
  const auto unix_ticks = static_cast<std::int64_t>(gregorian_ticks) - static_cast<std::int64_t>(kGregorianToUnixTicks);
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 100;
  if (unix_ticks > kLimit || unix_ticks < -kLimit) return {CorrelationTime::Kind::NotUsable};
  return {CorrelationTime::Kind::Usable,
          std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(unix_ticks * 100))};
}

}  // namespace

std::optional<ExitInfo> parse_exit_info(const json& event) {
  const json* exit = json_at(event, {"data", "exit"});
  if (!exit || !exit->is_object()) return std::nullopt;
  ExitInfo info{.code = lenient_at(*exit, "code"),
                .signal = lenient_at(*exit, "signal"),
                .initiator_raw = text_at(*exit, "initiator"),
                .method = text_at(*exit, "method")};
  if (info.initiator_raw) {
    const std::string& raw = *info.initiator_raw;
    info.initiator = raw == "none"      ? ExitInitiator::None
                     : raw == "command" ? ExitInitiator::Command
                     : raw == "timeout" ? ExitInitiator::Timeout
                                        : ExitInitiator::Other;
  }
  return info;
}

CorrelationTime correlation_id_time(const std::optional<std::string>& correlation_id) {
  if (!correlation_id) return {};
  const auto id = core::Uuid::parse(*correlation_id);
  if (!id) return {CorrelationTime::Kind::NotUsable};
  const auto& b = id->bytes();
  switch (id->version()) {
    case 1:
      return usable_ticks(((big_endian(b, 6, 2) & 0x0FFF) << 48) | (big_endian(b, 4, 2) << 32) | big_endian(b, 0, 4));
    case 6:
      return usable_ticks((big_endian(b, 0, 4) << 28) | (big_endian(b, 4, 2) << 12) | (big_endian(b, 6, 2) & 0x0FFF));
    case 7:
      return {CorrelationTime::Kind::Usable, std::chrono::sys_time<std::chrono::nanoseconds>(
                                                 std::chrono::milliseconds(big_endian(b, 0, 6)))};
    default:
      return {CorrelationTime::Kind::NotUsable};
  }
}

BarrierCheck check_status_barrier(const CorrelationTime& event, const std::optional<db::entities::vm::TimestampTz>& barrier,
                                  const db::entities::vm::TimestampTz& now, std::int64_t tolerance_secs) {
  using Kind = BarrierCheck::Kind;
  if (event.kind == CorrelationTime::Kind::Absent) return {Kind::Unguarded, "missing_correlation_id"};
  if (event.kind == CorrelationTime::Kind::NotUsable) return {Kind::Unguarded, "not_uuid_v1"};
  if (!barrier) return {Kind::Unguarded, "barrier_absent"};
  const auto whole_secs = [&](const db::entities::vm::TimestampTz& at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.instant - event.time).count();
  };
  const std::int64_t lag = whole_secs(*barrier);
  if (lag > tolerance_secs) return {Kind::Stale, {}, lag, whole_secs(now)};
  return {Kind::Fresh};
}

bool vm_in_migration(const stores::RequestStores& stores, std::int32_t vm_id) {
  return stores.migration_links().has_migration_link(vm_id);
}

}  // namespace ndd::callbacks::vi
