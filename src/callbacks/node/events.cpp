/*
 * Takes one unsolicited node event from raw bytes to the handler of its method. The body is
 * checked and parsed, its id and method are read out, a journal row is attempted, and then the
 * first route with that method is awaited. Journal and handler are independent: a failed or
 * repeated journal write is only logged, and the handler receives no transaction from here.
 * Handlers see the event through NsEvent, whose references point into the running handle_ns_event
 * call.
 */
#include "callbacks/node/events.hpp"

#include <vector>

#include "amqp/message_context.hpp"
#include "callbacks/node/handlers/disk_events.hpp"
#include "callbacks/node/system_events.hpp"
#include "callbacks/shared/reply_area.hpp"
#include "config/parse.hpp"
#include "core/uuid.hpp"
#include "db/entities/common.hpp"
#include "db/entities/node/node.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/log_body.hpp"

namespace ndd::callbacks::node {

using error::DispatcherError;
using nlohmann::json;
using Outcome = Result<void, DispatcherError>;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::nodeside";

// A missing member, one that is not text and an event that is not an object all give "". An event
// with "id": 7 therefore counts as having no usable id, and one without a method matches no row of
// the table.
std::string text_member(const json& event, std::string_view key) {
  if (!event.is_object()) return {};
  auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The static null gives the reference something to point to when there are no params. Otherwise it
// points into the event itself, so it must not be kept after the handler returns.
const json& NsEvent::params() const {
  static const json kNull;
  if (!event.is_object()) return kNull;
  const auto it = event.find("params");
  return it == event.end() ? kNull : *it;
}

// The table is built on the first call and lives until the program ends, which keeps the returned
// span valid, also as the default argument of handle_ns_event.
std::span<const NsEventRoute> ns_event_routes() {
  // One row per event method, first match wins; each family keeps its rows under its line.
  static const std::vector<NsEventRoute> kRoutes = {
      // Links, LACP ports and ZFS pools.
      ns_event_route("devd-ifnet-event", &apply_link_state_event),
      ns_event_route("devd-lacp-event", &apply_lacp_port_event),
      ns_event_route("devd-zfs-event", &apply_zfs_pool_event),
      // Operating-system events of the nodes, recorded in the security event log.
      ns_event_route("os.boot", &record_os_event),
      ns_event_route("os.shutdown", &record_os_event),
      ns_event_route("os.shutdown_unclean", &record_os_event),
      ns_event_route("os.kernel_panic", &record_os_event),
      ns_event_route("os.sysctl_changed", &record_os_event),
      ns_event_route("os.ssh_login_success", &record_os_event),
      ns_event_route("os.ssh_login_failure", &record_os_event),
      ns_event_route("os.user_local_created", &record_os_event),
      ns_event_route("os.user_local_deleted", &record_os_event),
      // Integrity checks of the nodes, recorded in the security event log.
      ns_event_route("integrity.check_passed", &record_integrity_event),
      ns_event_route("integrity.file_violation", &record_integrity_event),
      ns_event_route("integrity.config_violation", &record_integrity_event),
      ns_event_route("integrity.manifest_invalid", &record_integrity_event),
      ns_event_route("integrity.vm_config_violation", &record_integrity_event),
      // Disks ("disk-create-event", "disk-replace-event", "device_status").
      ns_event_route("disk-create-event", &handlers::apply_disk_create_event),
      ns_event_route("disk-replace-event", &handlers::apply_disk_replace_event),
      ns_event_route("device_status", &handlers::apply_device_status),
  };
  return kRoutes;
}

// Only a closed pool makes this return an error. Unreadable bodies, journal failures and unknown
// methods all end as a success, and a handler has no result to pass on.
boost::asio::awaitable<Outcome> handle_ns_event(const NsEventContext& ctx, const amqp::MessageContext& message,
                                                std::span<const NsEventRoute> routes) {
  const std::string_view bytes(reinterpret_cast<const char*>(message.body.data()), message.body.size());
  if (!config::is_valid_utf8(bytes)) {
    NLOG_ERROR(kLogTarget, "NS_EVENT: invalid UTF-8 payload");
    co_return Outcome{};
  }
  const std::string text(bytes);
  // As deep as an agent's reply may be: a deeper event would bring down whatever writes it back.
  auto parsed = parse_reply(message.body);
  if (!parsed) {
    NLOG_ERROR(kLogTarget, "NS_EVENT: Bad JSON");
    co_return Outcome{};
  }
  // The event, id, method and text are locals because NsEvent borrows them; they have to outlive
  // the awaited handler.
  const json event = std::move(*parsed);
  const std::string id = text_member(event, "id");
  const std::string method = text_member(event, "method");
  NLOG_DEBUG(kLogTarget, "nodeside event");
  NLOG_TRACE(kLogTarget, "NS_EVENT id={} method={} body: {}", id, method, publish::masked_body(event));

  db::PgPool pool = ctx.postgres;
  // This comes before the journal and the handler, so without a pool an event leaves no partial
  // effect.
  if (!pool.is_open()) co_return unexpected(DispatcherError::DatabaseError("PostgreSQL pool not initialized"));

  // The journal keeps what arrived; it never stops an event from being applied, and an event
  // that comes twice is applied twice.
  if (const auto key = core::Uuid::parse(id); !key) {
    NLOG_WARN(kLogTarget, "NS_EVENT: event without a usable id, method={}, not journaled", method);
  } else {
    // The lambda captures by reference, which holds because the call is awaited while those locals
    // exist. It is finished before the handler starts, so a handler that fails does not take the
    // journal row back.
    auto journaled = co_await pool.with_connection([&](db::Tx& tx) {
      return db::entities::node::insert_devd_event(tx, *key, method, event, db::entities::utc_now());
    });
    // A second delivery with the same id ends here at DEBUG, as a repeat is expected, and still
    // goes on to the routes below.
    if (!journaled && journaled.error().is_unique_violation())
      NLOG_DEBUG(kLogTarget, "NS_EVENT: devd event already journaled, id={} method={}", id, method);
    else if (!journaled)
      NLOG_WARN(kLogTarget, "NS_EVENT: devd journal write failed, id={} method={}: {}", id, method,
                journaled.error().text());
  }

  for (const auto& route : routes) {
    // The whole method must be equal: "os.boot" finds its row, "os.boot2" finds none, and a
    // pattern such as "pd-*" would not work in this table.
    if (route.method != method) continue;
    const NsEvent in{ctx, event, id, method, text, message.user_id};
    co_await route.handler(in);
    // Stopping at the first match means that a second row for the same method would not run.
    break;
  }
  co_return Outcome{};
}

}  // namespace ndd::callbacks::node
