/*
 * Writes a batch of settings to the archive or the email table and reports such a change to the
 * security log. The write pairs each new value with the one stored before the transaction's first
 * upsert, and its JSON result has the shape that the event function takes as its changes. Neither
 * function calls the other, so a caller has to pass the result on itself.
 */
#include "domain/security/settings_change.hpp"

#include "security_log/emit.hpp"
#include "db/entities/security/settings.hpp"
#include "db/tx.hpp"
#include "frame/caller.hpp"
#include "amqp/message_context.hpp"
#include "jsonrpc/jsonrpc.hpp"

namespace ndd::domain::security {

namespace ent = db::entities::security;

boost::asio::awaitable<Result<nlohmann::json, db::DbError>> write_settings(frame::RequestDb pool, SettingsTable table,
                                                                           std::vector<SettingWrite> writes) {
  if (writes.empty()) co_return nlohmann::json::object();
  co_return co_await pool.tx([&](db::Tx& tx) -> Result<nlohmann::json, db::DbError> {
    // Read once, ahead of the loop, so "old" is the value from before the whole call. With a
    // stored as "1" and writes a="2", a="3", the result is {"a": {"old": "1", "new": "3"}}.
    auto before = table == SettingsTable::Archive ? ent::fetch_archive_settings(tx) : ent::fetch_email_settings(tx);
    if (!before) return unexpected(std::move(before.error()));
    nlohmann::json changes = nlohmann::json::object();
    for (const auto& w : writes) {
      auto written = table == SettingsTable::Archive ? ent::upsert_archive_setting(tx, w.key, w.value)
                                                     : ent::upsert_email_setting(tx, w.key, w.value);
      if (!written) return unexpected(std::move(written.error()));
      auto old = before->find(w.key);
      changes[w.key] = {{"old", old == before->end() ? nlohmann::json(nullptr) : nlohmann::json(old->second)},
                        {"new", w.value}};
    }
    return changes;
  });
}

void record_settings_change(const frame::RouteContext& ctx, std::string_view object_type,
                            nlohmann::json changes) {
  core::security::SecurityEvent event;
  event.event_type = core::security::SecurityEventType::ConfigSecuritySettingsChanged;
  event.result = "success";
  event.user_id = ctx.caller.uid;
  event.username = ctx.caller.username;
  event.object_type = std::string(object_type);
  event.remote_ip = ctx.message_context.remote;
  event.request_id = ctx.request.id;
  // An empty object and a JSON null both count as empty here; the event still goes out, just
  // without details.
  if (!changes.empty()) event.details = nlohmann::json{{"changes", std::move(changes)}};
  security_log::emit_or_report(ctx.security_log(), std::move(event),
                               "nivaro_dedezu_dispatcher::domain::security::settings_change");
}

}  // namespace ndd::domain::security
