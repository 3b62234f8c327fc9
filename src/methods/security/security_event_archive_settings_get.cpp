/*
 * Reads the stored archive settings and shapes them into a view in which no setting is missing.
 * The handler checks the caller, fetches the rows over a pooled connection and hands them to the
 * view builder. The builder touches no database, so the method that changes these settings can
 * answer with the same view.
 */
#include "methods/security/security_event_archive_settings_get.hpp"

#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "frame/route_row.hpp"
#include "security_log/security_archive.hpp"
#include "frame/caller.hpp"
#include "error/security_log.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::security {

namespace {
constexpr std::string_view kLogTarget =
    "nivaro_dedezu_dispatcher::methods::security::security_event_archive_settings_get";
namespace ent = db::entities::security;
}  // namespace

nlohmann::json build_archive_settings_view(const ent::SettingsMap& rows) {
  // Gives a pointer into rows, or null without a row, so a stored empty text stays distinct from a
  // missing one. The pointer is good only as long as rows is.
  const auto find = [&](std::string_view key) -> const std::string* {
    auto it = rows.find(std::string(key));
    return it == rows.end() ? nullptr : &it->second;
  };
  // Missing and unparsable texts end in the same default: no row gives nullopt directly, and a
  // text the parser rejects gives it too.
  const auto size = [&](std::string_view key) {
    const std::string* text = find(key);
    std::optional<std::int64_t> value = text ? security_log::parse_archive_target_size(*text) : std::nullopt;
    return value.value_or(security_log::kDefaultArchiveTargetSize);
  };
  nlohmann::json view = nlohmann::json::object();
  const std::string* enabled = find(ent::kArchiveEnabledKey);
  // Any other stored text, such as "True" or "1", reads as disabled.
  view[ent::kArchiveEnabledKey] = enabled ? *enabled == "true" : true;
  const std::string* path = find(ent::kArchivePathKey);
  view[ent::kArchivePathKey] = path ? *path : std::string(security_log::kDefaultArchiveDir);
  view[ent::kArchiveTargetSizeKey] = size(ent::kArchiveTargetSizeKey);
  // The alert threshold shares the parser and the default of the target size.
  view[ent::kDiskAlertThresholdKey] = size(ent::kDiskAlertThresholdKey);
  return view;
}

boost::asio::awaitable<frame::MethodResult> security_event_archive_settings_get(frame::RouteContext& ctx) {
  NLOG_DEBUG(kLogTarget, "security-event-archive-settings-get: uid={}", ctx.caller.uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto pool = ctx.security_db();
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  // A failed read is an error, not a view of defaults, which would pass for real settings.
  auto rows = co_await pool->with_connection([](db::Tx& tx) { return ent::fetch_archive_settings(tx); });
  if (!rows) co_return std::unexpected(error::SecurityLogError::DbError(rows.error().text()));
  co_return build_archive_settings_view(*rows);
}

const frame::RouteRow kSecurityEventArchiveSettingsGetRoute = frame::route<&security_event_archive_settings_get>("security-event-archive-settings-get", kLogTarget);

}  // namespace ndd::methods::security
