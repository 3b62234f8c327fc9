#include "methods/auth_security_settings/auth_security_settings_set.hpp"

#include <string_view>

#include <fmt/format.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/auth/grants.hpp"
#include "db/entities/auth_security_settings/settings.hpp"
#include "db/pool.hpp"
#include "dispatcher/caller.hpp"
#include "error/auth_security.hpp"
#include "methods/auth_security_settings/db_error.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::auth_security_settings {

namespace {
constexpr std::string_view kLogTarget =
    "nivaro_dedezu_dispatcher::methods::auth_security_settings::auth_security_settings_set";
namespace ent = db::entities::auth_security_settings;
}  // namespace

std::optional<std::string> AuthSecuritySettingsSetParams::validate() const {
  std::vector<std::string> failures;
  const auto check = [&](std::string_view field, const std::optional<std::int32_t>& value, std::int32_t min) {
    if (value && *value < min) failures.push_back(params::range_failure(field, min, *value));
  };
  check("max_failed_attempts", max_failed_attempts, 1);
  check("failed_attempts_window_minutes", failed_attempts_window_minutes, 1);
  check("lockout_duration_minutes", lockout_duration_minutes, 0);
  check("password_min_length", password_min_length, 1);
  if (failures.empty()) return std::nullopt;
  std::string text = failures.front();
  for (std::size_t i = 1; i < failures.size(); ++i) text += "\n" + failures[i];
  return text;
}

Result<AuthSecuritySettingsSetParams, error::DispatcherError> parse_auth_security_settings_set_params(
    const jsonrpc::JsonRpcRequest& request) {
  // By position the record takes all 8 elements.
  if (request.params && request.params->is_array() && request.params->size() < 8)
    return unexpected(error::DispatcherError::JsonRpcValidationError(
        fmt::format("invalid length {}, expected struct Params with 8 elements", request.params->size())));
  return params::parse_params<AuthSecuritySettingsSetParams>(request);
}

boost::asio::awaitable<dispatcher::MethodResult> auth_security_settings_set(dispatcher::RouteContext& ctx,
                                                                            AuthSecuritySettingsSetParams params) {
  NLOG_DEBUG(kLogTarget, "auth-security-settings-set: uid={}", ctx.caller.uid);
  if (!ctx.grants.is_global) co_return std::unexpected(error::DispatcherError(error::AccessDenied{}));
  const ent::AuthSecuritySettingsChanges changes{
      params.max_failed_attempts,        params.failed_attempts_window_minutes, params.lockout_duration_minutes,
      params.password_min_length,        params.password_require_uppercase,     params.password_require_lowercase,
      params.password_require_digits,    params.password_require_special,
  };
  // One statement by itself; with nothing given it still matches the row, so a missing row is
  // never answered as a success.
  auto updated = co_await ctx.db.with_connection(
      [&](db::Tx& tx) { return ent::update_auth_security_settings(tx, changes); });
  if (!updated) co_return std::unexpected(db_error("auth-security-settings-set", updated.error()));
  if (*updated == 0) co_return std::unexpected(error::AuthSecurityError::SettingsNotFound());
  co_return nlohmann::json::object();
}

}  // namespace ndd::methods::auth_security_settings
