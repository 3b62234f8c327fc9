// The node-side agents' unsolicited events ("event_queue"): each is journalled once in
// node.devd_events and applied by the handler of its method's row, one event at a time in the
// order the broker delivers them. No event is answered.
//
// A handler is one function (`NsEventHandler`) and one row of the table in events.cpp:
//
//   ns_event_route("disk-create-event", &apply_disk_create_event),
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "db/pool.hpp"
#include "core/security/security_event.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::amqp {
struct MessageContext;
}

namespace ndd::callbacks::node {

// What the event handlers are handed besides the event.
struct NsEventContext {
  // The main PostgreSQL pool.
  db::PgPool postgres;
  // Hands a security event to the security event log without waiting; empty: it is dropped.
  std::function<void(core::security::SecurityEvent)> emit;
};

// One event as its handler sees it; everything is borrowed for the duration of the call.
struct NsEvent {
  const NsEventContext& ctx;
  // The whole event as parsed; the handlers read its "params".
  const nlohmann::json& event;
  // The top-level "id" when it is a text, else "" (for log lines).
  const std::string& id;
  const std::string& method;
  // The message body as received, for the handlers' DEBUG lines.
  const std::string& text;
  // The publisher's user as the broker validated it, when the message names one.
  const std::optional<std::string>& user_id;

  // The event's "params"; JSON null when it has none.
  const nlohmann::json& params() const;
};

// Applies one event. Handlers log their own outcome and return nothing.
using NsEventHandler = boost::asio::awaitable<void> (*)(const NsEvent& event);

struct NsEventRoute {
  std::string_view method;  // compared as exact bytes
  NsEventHandler handler = nullptr;
};

constexpr NsEventRoute ns_event_route(std::string_view method, NsEventHandler handler) {
  return NsEventRoute{method, handler};
}

// The table of event methods, in the order it is tried.
std::span<const NsEventRoute> ns_event_routes();

// One event of "event_queue", in this order: the body as UTF-8 (else ERROR "NS_EVENT: invalid
// UTF-8 payload") holding one JSON value (else ERROR "NS_EVENT: Bad JSON"); DEBUG "nodeside event"
// and TRACE "NS_EVENT id={} method={} body: {}"; the main pool (none: its error, nothing journalled
// or applied); the journal row (id, method, the whole event, now) when "id" is a UUID (else WARN
// "NS_EVENT: event without a usable id, method={}, not journaled"; an id journalled before:
// DEBUG "NS_EVENT: devd event already journaled, id={} method={}"; another failure: WARN
// "NS_EVENT: devd journal write failed, id={} method={}: {}"), then the handler of its method's
// row whatever the journal said. A method without a row is dropped without a line.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_ns_event(
    const NsEventContext& ctx, const amqp::MessageContext& message, std::span<const NsEventRoute> routes = ns_event_routes());

}  // namespace ndd::callbacks::node
