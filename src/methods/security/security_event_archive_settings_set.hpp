// security-event-archive-settings-set: changes any of the four archive settings in one
// transaction, records the change (old and new values) in the security log and answers the
// settings view read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::security {

struct SecurityEventArchiveSettingsSetParams {
  std::optional<std::int64_t> security_log_archive_target_size;
  std::optional<std::string> security_log_archive_path;  // 1 to 256 characters
  std::optional<bool> security_log_archive_enabled;
  std::optional<std::int64_t> security_log_disk_alert_threshold;

  static constexpr auto kFields = params::record<SecurityEventArchiveSettingsSetParams>(
      "Params",
      params::field("security_log_archive_target_size",
                    &SecurityEventArchiveSettingsSetParams::security_log_archive_target_size),
      params::field("security_log_archive_path", &SecurityEventArchiveSettingsSetParams::security_log_archive_path),
      params::field("security_log_archive_enabled",
                    &SecurityEventArchiveSettingsSetParams::security_log_archive_enabled),
      params::field("security_log_disk_alert_threshold",
                    &SecurityEventArchiveSettingsSetParams::security_log_disk_alert_threshold)).positional_in_full();
  std::optional<std::string> validate() const;
};

inline constexpr std::int64_t kMinArchiveTargetSize = 10485760;      // 10 MiB
inline constexpr std::int64_t kMaxArchiveTargetSize = 17179869184;   // 16 GiB
inline constexpr std::int64_t kMinDiskAlertThreshold = 104857600;    // 100 MiB

// For unrestricted callers only. The path must be absolute and free of ".." components: the
// archive writes and the archive methods read below it.
boost::asio::awaitable<frame::MethodResult> security_event_archive_settings_set(
    frame::RouteContext& ctx, SecurityEventArchiveSettingsSetParams params);
// Its route row, "security-event-archive-settings-set".
extern const frame::RouteRow kSecurityEventArchiveSettingsSetRoute;

}  // namespace ndd::methods::security
