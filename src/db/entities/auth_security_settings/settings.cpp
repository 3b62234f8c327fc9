/*
 * Reads and updates the single settings row and makes sure a login has values to work with. On the
 * login path, load_login_security_settings runs the fetch on a pool connection and hands its
 * result to login_security_settings, which replaces a failed or empty read with built-in values,
 * so its caller gets a plain row and no error to handle. The update path is separate: it assembles
 * one statement from just the members that are set and reports how many rows it changed.
 */
#include "db/entities/auth_security_settings/settings.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::db::entities::auth_security_settings {

namespace {

constexpr std::string_view kLogTarget =
    "nivaro_dedezu_dispatcher::db::entities::auth_security_settings";

}  // namespace

// The lambda yields a plain row while decode returns a Result, so decoding is what wraps the value
// and reports a column that cannot be read.
Result<ManagementAuthSecuritySettingsRow, DbError> ManagementAuthSecuritySettingsRow::decode(const Row& row,
                                                                                            std::string_view p) {
  return decoding([&] {
    ManagementAuthSecuritySettingsRow r;
    r.id = field<std::int32_t>(row, p, "id");
    r.max_failed_attempts = field<std::int32_t>(row, p, "max_failed_attempts");
    r.failed_attempts_window_minutes = field<std::int32_t>(row, p, "failed_attempts_window_minutes");
    r.lockout_duration_minutes = field<std::int32_t>(row, p, "lockout_duration_minutes");
    r.password_min_length = field<std::int32_t>(row, p, "password_min_length");
    r.password_require_uppercase = field<bool>(row, p, "password_require_uppercase");
    r.password_require_lowercase = field<bool>(row, p, "password_require_lowercase");
    r.password_require_digits = field<bool>(row, p, "password_require_digits");
    r.password_require_special = field<bool>(row, p, "password_require_special");
    return r;
  });
}

// Has no WHERE or ORDER BY, so it relies on the table holding one row. The column names must stay
// those that decode looks up.
constexpr std::string_view kFetchAuthSecuritySettings =
    "SELECT id, max_failed_attempts, failed_attempts_window_minutes, lockout_duration_minutes, "
    "password_min_length, password_require_uppercase, password_require_lowercase, "
    "password_require_digits, password_require_special "
    "FROM management.auth_security_settings LIMIT 1";

Result<std::optional<ManagementAuthSecuritySettingsRow>, DbError> fetch_auth_security_settings(Tx& tx) {
  return read_one<ManagementAuthSecuritySettingsRow>(tx, kFetchAuthSecuritySettings);
}

constexpr std::string_view kUpdateSettingsHead = "UPDATE management.auth_security_settings SET ";
constexpr std::string_view kUpdateSettingsTail = " WHERE id = 1";

// With max_failed_attempts 3 and password_require_digits false set, the text becomes "SET
// max_failed_attempts = $1, password_require_digits = $2 WHERE id = 1" with the parameters 3 and
// false.
Result<std::uint64_t, DbError> update_auth_security_settings(
    Tx& tx, const AuthSecuritySettingsChanges& c) {
  std::string sql(kUpdateSettingsHead);
  std::vector<Param> params;
  const auto set = [&](std::string_view column, Param value) {
    // The comma is decided before the push and the placeholder number taken after it, so the first
    // column gets no comma and $1. Swapping these steps would break the list or shift the numbers.
    if (!params.empty()) sql += ", ";
    params.push_back(std::move(value));
    sql += fmt::format("{} = ${}", column, params.size());
  };
  // Each test asks whether the member is present, not whether it is true or non-zero, so an
  // explicit false or 0 is written.
  if (c.max_failed_attempts) set("max_failed_attempts", *c.max_failed_attempts);
  if (c.failed_attempts_window_minutes)
    set("failed_attempts_window_minutes", *c.failed_attempts_window_minutes);
  if (c.lockout_duration_minutes) set("lockout_duration_minutes", *c.lockout_duration_minutes);
  if (c.password_min_length) set("password_min_length", *c.password_min_length);
  if (c.password_require_uppercase) set("password_require_uppercase", *c.password_require_uppercase);
  if (c.password_require_lowercase) set("password_require_lowercase", *c.password_require_lowercase);
  if (c.password_require_digits) set("password_require_digits", *c.password_require_digits);
  if (c.password_require_special) set("password_require_special", *c.password_require_special);
  // SQL does not allow an empty SET list; assigning id to itself keeps the statement valid and
  // changes no value.
  if (params.empty()) sql += "id = id";
  sql += kUpdateSettingsTail;
  auto rows = tx.exec_params(sql, params);
  if (!rows) return unexpected(rows.error().as(DbErrorKind::Execution));
  return static_cast<std::uint64_t>(rows->affected_rows());
}

// Fills in every field, because the struct's own defaults are zeros and false and would not
// describe a usable policy.
ManagementAuthSecuritySettingsRow built_in_auth_security_settings() noexcept {
  ManagementAuthSecuritySettingsRow r;
  r.id = 1;
  r.max_failed_attempts = 5;
  r.failed_attempts_window_minutes = 15;
  r.lockout_duration_minutes = 30;
  r.password_min_length = 8;
  r.password_require_uppercase = true;
  r.password_require_lowercase = true;
  r.password_require_digits = true;
  r.password_require_special = false;
  return r;
}

ManagementAuthSecuritySettingsRow login_security_settings(
    const Result<std::optional<ManagementAuthSecuritySettingsRow>, DbError>& read) {
  // The outer Result must be tested first: the optional inside exists only when the read
  // succeeded.
  if (!read) {
    NLOG_ERROR(kLogTarget,
               "auth_security_settings could not be read, using built-in lockout defaults: {}",
               read.error());
    return built_in_auth_security_settings();
  }
  if (!*read) {
    NLOG_ERROR(kLogTarget, "auth_security_settings not found, using built-in lockout defaults");
    return built_in_auth_security_settings();
  }
  return **read;
}

boost::asio::awaitable<ManagementAuthSecuritySettingsRow> load_login_security_settings(
    PgPool& pool) {
  auto read = co_await pool.with_connection(
      [](Tx& tx) { return fetch_auth_security_settings(tx); });
  co_return login_security_settings(read);
}

}  // namespace ndd::db::entities::auth_security_settings
