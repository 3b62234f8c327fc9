// The login-lockout and password-policy settings, the one row of
// management.auth_security_settings (id 1).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/entities/common.hpp"

namespace ndd::db {
class PgPool;
}

namespace ndd::db::entities::auth_security_settings {

struct ManagementAuthSecuritySettingsRow {
  static constexpr std::string_view kSchema = "management";
  static constexpr std::string_view kTable = "auth_security_settings";

  std::int32_t id = 1;
  std::int32_t max_failed_attempts = 0;
  std::int32_t failed_attempts_window_minutes = 0;
  std::int32_t lockout_duration_minutes = 0;
  std::int32_t password_min_length = 0;
  bool password_require_uppercase = false;
  bool password_require_lowercase = false;
  bool password_require_digits = false;
  bool password_require_special = false;

  static Result<ManagementAuthSecuritySettingsRow, DbError> decode(const Row& row, std::string_view prefix);
  friend bool operator==(const ManagementAuthSecuritySettingsRow&,
                         const ManagementAuthSecuritySettingsRow&) = default;
};

// The settings: the first row the table yields; nullopt when it is empty.
Result<std::optional<ManagementAuthSecuritySettingsRow>, DbError> fetch_auth_security_settings(
    Tx& tx);

// The columns one change sets; an unset member is left as it is.
struct AuthSecuritySettingsChanges {
  std::optional<std::int32_t> max_failed_attempts;
  std::optional<std::int32_t> failed_attempts_window_minutes;
  std::optional<std::int32_t> lockout_duration_minutes;
  std::optional<std::int32_t> password_min_length;
  std::optional<bool> password_require_uppercase;
  std::optional<bool> password_require_lowercase;
  std::optional<bool> password_require_digits;
  std::optional<bool> password_require_special;
};

// Updates row id 1 with the supplied columns; the rows changed (0: there is no such row). With
// nothing supplied the row is matched all the same, so 0 still means it is missing.
Result<std::uint64_t, DbError> update_auth_security_settings(
    Tx& tx, const AuthSecuritySettingsChanges& changes);

// What the login falls back to when the settings cannot be read: lockout on (5 failures within
// 15 minutes lock for 30), the migrations' initial policy.
ManagementAuthSecuritySettingsRow built_in_auth_security_settings() noexcept;

// The settings the login applies: those read, or the built-in ones, logged at ERROR, when the row
// is missing or the read failed. The brute-force checks are never skipped.
ManagementAuthSecuritySettingsRow login_security_settings(
    const Result<std::optional<ManagementAuthSecuritySettingsRow>, DbError>& read);

// Reads the settings on `pool` and applies login_security_settings.
boost::asio::awaitable<ManagementAuthSecuritySettingsRow> load_login_security_settings(PgPool& pool);

}  // namespace ndd::db::entities::auth_security_settings
