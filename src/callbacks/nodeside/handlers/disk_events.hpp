// The node-side agent's disk events, projected onto disk rows the inventory made: a disk's role
// and online mark ("disk-create-event"), the pool role of the disk that replaced a pool member
// ("disk-replace-event") and a pool member's health ("device_status"). They never create or
// delete a row, send nothing and answer nobody; the last two are recorded as security events.
// Every outcome ends in a log line beginning with the event method and the event's id.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace ndd::db {
class PgPool;
}
namespace ndd::security_log {
class SecurityLog;
}

namespace ndd::callbacks::nodeside::handlers {

inline constexpr std::string_view kDiskEventsLogTarget =
    "nivaro_dedezu_dispatcher::amqp::callbacks::nodeside::handlers::disk_events";

// `id` is the event's "id" text (empty when it has none), `params` its "params" (null when it has
// none); `log` takes the security events (none: they are dropped with a warning).
boost::asio::awaitable<void> handle_disk_create_event(db::PgPool& pool, std::string_view id,
                                                      const nlohmann::json& params);
boost::asio::awaitable<void> handle_disk_replace_event(db::PgPool& pool, security_log::SecurityLog* log,
                                                       std::string_view id, const nlohmann::json& params);
boost::asio::awaitable<void> handle_device_status(db::PgPool& pool, security_log::SecurityLog* log, std::string_view id,
                                                  const nlohmann::json& params);

}  // namespace ndd::callbacks::nodeside::handlers
