/*
 * Applies a partial change to the security settings and hands the replaced values to the audit
 * record. The handler does not call validate() itself, so the numeric bounds have to be checked
 * before it is entered. It first checks the caller's grant, then reads and updates the row in one
 * database step, and records the change only once that step has succeeded.
 */
#include "methods/auth_security_settings/auth_security_settings_set.hpp"

#include <string_view>

#include <fmt/format.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/auth_security_settings/settings.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/auth_security.hpp"
#include "frame/route_row.hpp"
#include "methods/auth_security_settings/area.hpp"
#include "domain/security/settings_change.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::auth_security_settings {

namespace {
constexpr std::string_view kLogTarget =
    "nivaro_dedezu_dispatcher::methods::auth_security_settings::auth_security_settings_set";
namespace ent = db::entities::auth_security_settings;

// {"<column>": {"old": <before>, "new": <given>}} for each column the change sets.
nlohmann::json changed_values(const ent::ManagementAuthSecuritySettingsRow& before,
                              const ent::AuthSecuritySettingsChanges& change) {
  nlohmann::json out = nlohmann::json::object();
  // Generic over the value type because the columns are both integers and booleans. An absent
  // value leaves its column out, but a given value equal to the old one is still listed: 5 over 5
  // yields {"old": 5, "new": 5}.
  const auto add = [&](const char* column, const auto& old_value, const auto& given) {
    if (given) out[column] = {{"old", old_value}, {"new", *given}};
  };
  add("max_failed_attempts", before.max_failed_attempts, change.max_failed_attempts);
  add("failed_attempts_window_minutes", before.failed_attempts_window_minutes, change.failed_attempts_window_minutes);
  add("lockout_duration_minutes", before.lockout_duration_minutes, change.lockout_duration_minutes);
  add("password_min_length", before.password_min_length, change.password_min_length);
  add("password_require_uppercase", before.password_require_uppercase, change.password_require_uppercase);
  add("password_require_lowercase", before.password_require_lowercase, change.password_require_lowercase);
  add("password_require_digits", before.password_require_digits, change.password_require_digits);
  add("password_require_special", before.password_require_special, change.password_require_special);
  return out;
}
}  // namespace

// Gathers every failure before answering, so a client can correct all of them at once; nullopt
// means the numbers are acceptable. With max_failed_attempts 0 and password_min_length 0 the text
// has two lines, while lockout_duration_minutes 0 passes because its minimum is 0.
std::optional<std::string> AuthSecuritySettingsSetParams::validate() const {
  std::vector<std::string> failures;
  // An absent value passes, since it leaves the column alone. Only a lower bound is tested.
  const auto check = [&](std::string_view field, const std::optional<std::int32_t>& value, std::int32_t min) {
    if (value && *value < min) failures.push_back(params::range_failure(field, min, *value));
  };
  check("max_failed_attempts", max_failed_attempts, 1);
  check("failed_attempts_window_minutes", failed_attempts_window_minutes, 1);
  check("lockout_duration_minutes", lockout_duration_minutes, 0);
  check("password_min_length", password_min_length, 1);
  if (failures.empty()) return std::nullopt;
  std::string text = failures.front();
  // The first failure already seeds the text, so the loop starts at 1 and the newline falls
  // between entries, never at the end.
  for (std::size_t i = 1; i < failures.size(); ++i) text += "\n" + failures[i];
  return text;
}

boost::asio::awaitable<frame::MethodResult> auth_security_settings_set(frame::RouteContext& ctx,
                                                                            AuthSecuritySettingsSetParams params) {
  NLOG_DEBUG(kLogTarget, "auth-security-settings-set: uid={}", ctx.caller.uid);
  // Runs before any database access, so a refused caller neither reads nor changes the row.
  if (auto allowed = frame::require_unrestricted(ctx, error::DispatcherError(error::AccessDenied{})); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // The values are matched by position, so their order must follow the member order of
  // AuthSecuritySettingsChanges. Swapping two of the same type would still compile and put one
  // setting into another's column.
  const ent::AuthSecuritySettingsChanges changes{
      params.max_failed_attempts,        params.failed_attempts_window_minutes, params.lockout_duration_minutes,
      params.password_min_length,        params.password_require_uppercase,     params.password_require_lowercase,
      params.password_require_digits,    params.password_require_special,
  };
  // The row as it was and the change, in one transaction; with nothing given the update still
  // matches the row, so a missing row is never answered as a success.
  using Changed = std::optional<nlohmann::json>;
  // The result has three states: an error when a database step failed, an empty optional when
  // there is no row, and otherwise the JSON of old and new values.
  auto updated = co_await frame::method_tx(ctx.db, kArea, "auth-security-settings-set",
                                           [&](db::Tx& tx) -> Result<Changed, db::DbError> {
                                             // The read has to come before the update, otherwise
                                             // the audit would show the new values as the old
                                             // ones.
                                             auto before = ent::fetch_auth_security_settings(tx);
                                             if (!before) return unexpected(std::move(before.error()));
                                             auto count = ent::update_auth_security_settings(tx, changes);
                                             if (!count) return unexpected(std::move(count.error()));
                                             // A missing row leaves the lambda as an empty value,
                                             // not as a database error, and becomes
                                             // SettingsNotFound below. The test of *before also
                                             // protects the double dereference on the next line.
                                             if (*count == 0 || !*before) return Changed{};
                                             return Changed(changed_values(**before, changes));
                                           });
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  if (!*updated) co_return std::unexpected(error::AuthSecurityError::SettingsNotFound());
  // The change is audited here, where the values it replaced are known.
  domain::security::record_settings_change(ctx, "auth_security_settings", std::move(**updated));
  // A request that gives no field gets this answer too when the row exists; its audit record then
  // carries an empty object.
  co_return nlohmann::json::object();
}

const frame::RouteRow kAuthSecuritySettingsSetRoute = frame::route<&auth_security_settings_set>("auth-security-settings-set", kLogTarget);

}  // namespace ndd::methods::auth_security_settings
