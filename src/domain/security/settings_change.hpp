// What the two key-value settings changes share: the writes of one call in one transaction, with
// the values they replace, and the security event that records the change.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "frame/route_context.hpp"

namespace ndd::domain::security {

enum class SettingsTable { Archive, Email };

struct SettingWrite {
  std::string key;
  std::string value;
};

// Upserts every entry in order in one transaction (all or none) and returns the change:
// {"<key>": {"old": <stored text or null>, "new": <text>}, ...}; {} for no entries, with no
// statement run.
boost::asio::awaitable<Result<nlohmann::json, db::DbError>> write_settings(frame::RequestDb pool, SettingsTable table,
                                                                           std::vector<SettingWrite> writes);

// Hands "config.security_settings_changed" (success, the caller, the request) to the security log,
// with the change under "changes" in the details when anything was written.
void record_settings_change(const frame::RouteContext& ctx, std::string_view object_type,
                            nlohmann::json changes);

}  // namespace ndd::domain::security
