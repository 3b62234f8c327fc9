/*
 * Validates a partial change of the archive settings, writes the given ones, records the change
 * and answers with the stored state. Values are checked before the caller's rights and before the
 * database is touched, so a bad value leaves everything as it was. The record is made only after
 * the write has succeeded, and the reply is read from the database rather than built from the
 * parameters.
 */
#include "methods/security/security_event_archive_settings_set.hpp"

#include <string_view>

#include <fmt/format.h>
#include <utility>
#include <vector>

#include "db/pool.hpp"
#include "frame/route_row.hpp"
#include "security_log/security_archive.hpp"
#include "db/entities/security/settings.hpp"
#include "frame/caller.hpp"
#include "error/security_log.hpp"
#include "methods/security/security_event_archive_settings_get.hpp"
#include "domain/security/settings_change.hpp"
#include "methods/security/text_length.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::security {

namespace {
constexpr std::string_view kLogTarget =
    "nivaro_dedezu_dispatcher::methods::security::security_event_archive_settings_set";
namespace ent = db::entities::security;
}  // namespace

// Covers the length of the path only, and an absent path passes. The ranges of the two sizes are
// checked in the handler, where they get their own error kind.
std::optional<std::string> SecurityEventArchiveSettingsSetParams::validate() const {
  if (!security_log_archive_path) return std::nullopt;
  return length_failure("security_log_archive_path", *security_log_archive_path, 1, 256);
}

boost::asio::awaitable<frame::MethodResult> security_event_archive_settings_set(
    frame::RouteContext& ctx, SecurityEventArchiveSettingsSetParams params) {
  using E = error::SecurityLogError;
  // Both limits are allowed values: 10485760 passes and 10485759 is refused. An absent size skips
  // the check.
  if (params.security_log_archive_target_size && (*params.security_log_archive_target_size < kMinArchiveTargetSize ||
                                                  *params.security_log_archive_target_size > kMaxArchiveTargetSize))
    co_return std::unexpected(E::InvalidSettingValue("security_log_archive_target_size must be between 10 MB and 16 GB"));
  // There is a lower limit only; 104857600 itself is accepted.
  if (params.security_log_disk_alert_threshold && *params.security_log_disk_alert_threshold < kMinDiskAlertThreshold)
    co_return std::unexpected(E::InvalidSettingValue("security_log_disk_alert_threshold must be at least 100 MB"));
  if (params.security_log_archive_path) {
    if (auto dir = security_log::validate_archive_dir(*params.security_log_archive_path); !dir)
      co_return std::unexpected(std::move(dir.error()));
  }
  NLOG_DEBUG(kLogTarget, "security-event-archive-settings-set: uid={}", ctx.caller.uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto pool = ctx.security_db();
  if (!pool) co_return std::unexpected(std::move(pool.error()));

  // Holds one entry for each setting the caller gave. An absent one adds no entry, so its stored
  // value or default stays in force.
  std::vector<domain::security::SettingWrite> writes;
  if (params.security_log_archive_target_size)
    writes.push_back({std::string(ent::kArchiveTargetSizeKey), std::to_string(*params.security_log_archive_target_size)});
  if (params.security_log_archive_path)
    writes.push_back({std::string(ent::kArchivePathKey), *params.security_log_archive_path});
  // Stored as text, and "true" must be spelled exactly so, because the settings view compares with
  // that word. The optional is tested first and its value second, so an explicit false is written
  // and not taken for absent.
  if (params.security_log_archive_enabled)
    writes.push_back({std::string(ent::kArchiveEnabledKey), *params.security_log_archive_enabled ? "true" : "false"});
  if (params.security_log_disk_alert_threshold)
    writes.push_back(
        {std::string(ent::kDiskAlertThresholdKey), std::to_string(*params.security_log_disk_alert_threshold)});

  // All writes go in one call, so they succeed or fail together; writes is given away here and
  // must not be used afterwards.
  auto changes = co_await domain::security::write_settings(*pool, domain::security::SettingsTable::Archive, std::move(writes));
  if (!changes) co_return std::unexpected(E::DbError(changes.error().text()));
  domain::security::record_settings_change(ctx, "archive_settings", std::move(*changes));

  // Reading back fills in the settings this call did not touch. If this read fails the caller gets
  // an error although the change is already stored and recorded.
  auto rows = co_await pool->with_connection([](db::Tx& tx) { return ent::fetch_archive_settings(tx); });
  if (!rows) co_return std::unexpected(E::DbError(rows.error().text()));
  co_return build_archive_settings_view(*rows);
}

const frame::RouteRow kSecurityEventArchiveSettingsSetRoute = frame::route<&security_event_archive_settings_set>("security-event-archive-settings-set", kLogTarget);

}  // namespace ndd::methods::security
