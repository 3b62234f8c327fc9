// The security audit of the requests that change the cluster: the event is derived from the
// method name, the request's params, the caller and whether the request succeeded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/security/event_types.hpp"
#include "core/security/security_event.hpp"
#include "core/uuid.hpp"
#include "road/request_core.hpp"

namespace ndd::error {
class DispatcherError;
}

namespace ndd::db {
class PgPool;
}

namespace ndd::frame {
struct AuthenticatedCaller;
}

namespace ndd::road {

struct RequestCore;

// The audited event type of `method` for the outcome; none for a method that is not audited, or
// not for this outcome.
std::optional<security_log::SecurityEventType> audit_event_type(std::string_view method, bool success);

// The event with its object fields (by method family, when params is an object) and details.
core::security::SecurityEvent build_audit_event(std::string_view method, const nlohmann::json& params,
                                                security_log::SecurityEventType event_type, std::int32_t uid,
                                                const std::optional<std::string>& username,
                                                const std::optional<std::string>& remote, const core::Uuid& request_id,
                                                bool success);

// The audit of one finished request: nothing for a method without an event for the outcome;
// otherwise the event, enriched from `pool`, handed to the writer. The callbacks that complete a
// relayed request audit its outcome through this too.
boost::asio::awaitable<void> audit_request(const SecurityEventSink& sink,
                                           db::PgPool pool, std::string_view method, const nlohmann::json& params,
                                           bool success, std::int32_t uid, const std::optional<std::string>& username,
                                           const std::optional<std::string>& remote, const core::Uuid& request_id);

// The image and OS library methods whose refusal for lack of privilege is audited.
bool is_image_library_method(std::string_view method) noexcept;

core::security::SecurityEvent build_image_library_denial_event(std::string_view method, const nlohmann::json& params,
                                                               const frame::AuthenticatedCaller& caller,
                                                               const std::optional<std::string>& remote,
                                                               const core::Uuid& request_id);

// Audits the refusals the core audits before answering them: an Authz refusal of an image or
// library method, a Cluster EdgeDisabled refusal. Nothing for any other error.
boost::asio::awaitable<void> audit_refusal(RequestCore& core, std::string_view method, const nlohmann::json& params,
                                           const frame::AuthenticatedCaller& caller, const std::optional<std::string>& remote,
                                           const core::Uuid& request_id, const error::DispatcherError& error);

}  // namespace ndd::road
