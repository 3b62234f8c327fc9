/*
 * Reads the stored e-mail settings, which are plain texts under keys, and turns them into a typed
 * JSON view. The view builder is separate from the handler and needs no database, so the method
 * that changes the settings answers in the same shape.
 */
#include "methods/security/security_event_notify_settings_get.hpp"

#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/security_log.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::security {

namespace {
constexpr std::string_view kLogTarget =
    "nivaro_dedezu_dispatcher::methods::security::security_event_notify_settings_get";
namespace ent = db::entities::security;

// The false argument makes the parser return a discarded value for bad text instead of throwing.
// One item that is not a string rejects the whole list: ["a", 5] gives [], not ["a"].
nlohmann::json recipients_of(const std::string& text) {
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return nlohmann::json::array();
  for (const auto& item : parsed)
    if (!item.is_string()) return nlohmann::json::array();
  return parsed;
}
}  // namespace

nlohmann::json build_notify_settings_view(const ent::SettingsMap& rows) {
  // Gives a pointer into rows, or null for a missing key, so that a missing setting and an empty
  // text stay distinct.
  const auto find = [&](std::string_view key) -> const std::string* {
    auto it = rows.find(std::string(key));
    return it == rows.end() ? nullptr : &it->second;
  };
  nlohmann::json view = nlohmann::json::object();
  const std::string* enabled = find(kEmailEnabledKey);
  view["enabled"] = enabled != nullptr && *enabled == "true";
  const std::string* severity = find(kEmailMinSeverityKey);
  // The stored text is passed on without a check against the known codes; the default applies only
  // when the key is missing, not when its text is empty.
  view["min_severity"] = severity ? *severity : std::string("alert");
  const std::string* recipients = find(kEmailRecipientsKey);
  view["recipients"] = recipients ? recipients_of(*recipients) : nlohmann::json::array();
  return view;
}

boost::asio::awaitable<frame::MethodResult> security_event_notify_settings_get(frame::RouteContext& ctx) {
  NLOG_DEBUG(kLogTarget, "security-event-notify-settings-get: uid={}", ctx.caller.uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto pool = ctx.security_db();
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  auto rows = co_await pool->with_connection([](db::Tx& tx) { return ent::fetch_email_settings(tx); });
  if (!rows) co_return std::unexpected(error::SecurityLogError::DbError(rows.error().text()));
  co_return build_notify_settings_view(*rows);
}

const frame::RouteRow kSecurityEventNotifySettingsGetRoute = frame::route<&security_event_notify_settings_get>("security-event-notify-settings-get", kLogTarget);

}  // namespace ndd::methods::security
