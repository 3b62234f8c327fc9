/*
 * Changes the settings that the request names and answers the whole view as read back from the
 * database. Nothing is written until the severity code has passed both of its checks and the
 * caller has been let through. The write returns the changes it made, which are handed on to be
 * recorded before the settings are read again.
 */
#include "methods/security/security_event_notify_settings_set.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "frame/route_row.hpp"
#include "security_log/security_notify.hpp"
#include "db/entities/security/events.hpp"
#include "db/entities/security/settings.hpp"
#include "frame/caller.hpp"
#include "error/security_log.hpp"
#include "methods/security/security_event_notify_settings_get.hpp"
#include "domain/security/settings_change.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::security {

namespace {
constexpr std::string_view kLogTarget =
    "nivaro_dedezu_dispatcher::methods::security::security_event_notify_settings_set";
namespace ent = db::entities::security;
}  // namespace

// Stops at the first bad address. An absent list passes, and so does an empty one, which the
// handler then stores as [] and so clears the recipients.
std::optional<std::string> SecurityEventNotifySettingsSetParams::validate() const {
  if (!recipients) return std::nullopt;
  for (const auto& address : *recipients)
    if (!security_log::is_valid_email(address)) return fmt::format("recipients: invalid email address: {}", address);
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> security_event_notify_settings_set(
    frame::RouteContext& ctx, SecurityEventNotifySettingsSetParams params) {
  using E = error::SecurityLogError;
  // This check needs no database and runs first, even ahead of the caller's rights.
  if (params.min_severity && !security_log::is_severity_code(*params.min_severity))
    co_return std::unexpected(E::InvalidSettingValue(fmt::format("unknown severity code: {}", *params.min_severity)));
  NLOG_DEBUG(kLogTarget, "security-event-notify-settings-set: uid={}", ctx.caller.uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto pool = ctx.security_db();
  if (!pool) co_return std::unexpected(std::move(pool.error()));

  // A code known to the program must also exist as a row in the database. Only its existence
  // matters; the row itself is not used.
  if (params.min_severity) {
    auto row = co_await pool->with_connection(
        [&](db::Tx& tx) { return ent::find_event_severity_by_code(tx, *params.min_severity); });
    if (!row) co_return std::unexpected(E::DbError(row.error().text()));
    if (!*row)
      co_return std::unexpected(
          E::InvalidSettingValue(fmt::format("severity code not found in DB: {}", *params.min_severity)));
  }

  // Each field present adds one write, so an absent field keeps its stored value. With no fields
  // at all the list is empty, and the steps below still run.
  std::vector<domain::security::SettingWrite> writes;
  // Stored as the texts the view builder reads back: "true" for the flag and a JSON array for the
  // recipients.
  if (params.enabled) writes.push_back({std::string(kEmailEnabledKey), *params.enabled ? "true" : "false"});
  if (params.recipients)
    writes.push_back({std::string(kEmailRecipientsKey), nlohmann::json(*params.recipients).dump()});
  if (params.min_severity) writes.push_back({std::string(kEmailMinSeverityKey), *params.min_severity});

  auto changes = co_await domain::security::write_settings(*pool, domain::security::SettingsTable::Email, std::move(writes));
  if (!changes) co_return std::unexpected(E::DbError(changes.error().text()));
  // Comes after the write, so a failed write records nothing, and before the read back, so a
  // failure there does not lose the record.
  domain::security::record_settings_change(ctx, "email_settings", std::move(*changes));

  // Read anew instead of built from params, because the view also needs the settings that the
  // request left out.
  auto rows = co_await pool->with_connection([](db::Tx& tx) { return ent::fetch_email_settings(tx); });
  if (!rows) co_return std::unexpected(E::DbError(rows.error().text()));
  co_return build_notify_settings_view(*rows);
}

const frame::RouteRow kSecurityEventNotifySettingsSetRoute = frame::route<&security_event_notify_settings_set>("security-event-notify-settings-set", kLogTarget);

}  // namespace ndd::methods::security
