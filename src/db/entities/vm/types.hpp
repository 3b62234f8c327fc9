// Values shared by every VM store operation: the VM id, time stamps with their offset, GUID
// texts and the store's log target.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vm {

// `id` of vm.machine.
using VmId = std::int32_t;

// Ids below this belong to service VMs or stand for an id that was not resolved; the status
// writers and the admin-status reverts leave them alone.
inline constexpr VmId kFirstUserVmId = 30;

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::db::entities::vm";

// A PostgreSQL timestamptz as the server wrote it: the instant and the UTC offset it was shown in.
// Read and written with the toolkit's timestamptz text (common.hpp).
struct TimestampTz {
  Timestamp instant{};
  std::int32_t utc_offset_seconds = 0;

  // ISO text in UTC ("2024-01-02 03:04:05.000006+00"), for binding as a parameter.
  std::string to_sql() const;
  std::int64_t unix_seconds() const;
  static TimestampTz from_unix_seconds(std::int64_t seconds);
  // The dispatcher's clock (utc_now), at offset 0.
  static TimestampTz now();
  // The server's ISO output ("2024-01-02 03:04:05.5+01:30"; "infinity" the extreme instant, "... BC"
  // excluded); nullopt otherwise.
  static std::optional<TimestampTz> parse(std::string_view text);

  friend bool operator==(const TimestampTz& a, const TimestampTz& b) noexcept {
    return a.instant == b.instant;
  }
  friend auto operator<=>(const TimestampTz& a, const TimestampTz& b) noexcept {
    return a.instant <=> b.instant;
  }
};

// A ZFS GUID (or any numeric column) as decimal text, the form the statements bind and read back.
// A text that is no decimal number gives "0", as the snapshot and rollback writers require.
std::string decimal_or_zero(std::string_view text);
bool is_decimal_number(std::string_view text) noexcept;

}  // namespace ndd::db::entities::vm

namespace ndd::db::detail {
template <>
bool decode<entities::vm::TimestampTz>(std::string_view text, entities::vm::TimestampTz& out);
}  // namespace ndd::db::detail
