// What the VM-creating methods need of an OS profile: its OS type, minimal first-disk size, guest
// NIC naming rule, default shell, OS name and guest customisation kind, the profile's own values
// winning over its OS name's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
class Row;
}  // namespace ndd::db

namespace ndd::db::entities::vm {

// Every field is required: a NULL in any column fails the decode.
struct OsProfileDetailsRow {
  core::Uuid id;
  std::int32_t type_id = 0;
  std::int64_t min_size = 0;  // bytes; 0 when the profile has none
  std::string net_link_pattern;
  std::int32_t zero_based_link = 0;  // 0 false, 1 true
  std::string default_shell;
  std::string os_name;
  std::int32_t gc_id = 0;
  std::string gc_name;

  static OsProfileDetailsRow from_query_result(const Row& row);
};

// The statement, $1 the profile id.
std::string_view os_profile_details_sql() noexcept;

// The profile's details; none when no profile has the id or its OS type or guest customisation
// row is missing. A profile without an OS name is found (the profile's own values stand). A row
// that does not decode is a database error.
Result<std::optional<OsProfileDetailsRow>, DbError> fetch_os_profile_details(Tx& tx, const core::Uuid& profile_id);

}  // namespace ndd::db::entities::vm
