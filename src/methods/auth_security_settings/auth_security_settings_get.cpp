/*
 * Reads the security settings row and turns it into a JSON object whose keys depend on the
 * caller's grants. A failed database step is passed on as method_tx reports it through kArea, and
 * an empty result becomes SettingsNotFound. Nothing is written here.
 */
#include "methods/auth_security_settings/auth_security_settings_get.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/auth_security_settings/settings.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/auth_security.hpp"
#include "frame/route_row.hpp"
#include "methods/auth_security_settings/area.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::auth_security_settings {

namespace {
constexpr std::string_view kLogTarget =
    "nivaro_dedezu_dispatcher::methods::auth_security_settings::auth_security_settings_get";
namespace ent = db::entities::auth_security_settings;
}  // namespace

boost::asio::awaitable<frame::MethodResult> auth_security_settings_get(frame::RouteContext& ctx) {
  NLOG_DEBUG(kLogTarget, "auth-security-settings-get: uid={}", ctx.caller.uid);
  auto row = co_await frame::method_tx(ctx.db, kArea, "auth-security-settings-get",
                                       [](db::Tx& tx) { return ent::fetch_auth_security_settings(tx); },
                                       {.mode = frame::TxMode::Connection});
  // Two layers are unwrapped in order: the outer result says whether the database step worked, the
  // inner optional whether a row was found. Reading *row before this test would be undefined after
  // a failure.
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::unexpected(error::AuthSecurityError::SettingsNotFound());
  const auto& s = **row;
  nlohmann::json out = nlohmann::json::object();
  out["password_min_length"] = s.password_min_length;
  out["password_require_digits"] = s.password_require_digits;
  out["password_require_lowercase"] = s.password_require_lowercase;
  out["password_require_special"] = s.password_require_special;
  out["password_require_uppercase"] = s.password_require_uppercase;
  // Without the privilege the three lockout keys are left out rather than set to null, so a client
  // has to test for their presence.
  if (ctx.grants.has_privilege(kFullSettingsPrivilege)) {
    out["failed_attempts_window_minutes"] = s.failed_attempts_window_minutes;
    out["lockout_duration_minutes"] = s.lockout_duration_minutes;
    out["max_failed_attempts"] = s.max_failed_attempts;
  }
  co_return out;
}

const frame::RouteRow kAuthSecuritySettingsGetRoute = frame::route<&auth_security_settings_get>("auth-security-settings-get", kLogTarget);

}  // namespace ndd::methods::auth_security_settings
