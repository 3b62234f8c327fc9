// What every SAN reply flow shares: the controller's verdict, the replies a flow sends (success,
// error, forwarded), the completion a flow returns with its completed line, and the relay of the
// controller's own creation commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/shared/reply_area.hpp"
#include "error/target.hpp"
#include "stores/contexts/san.hpp"

namespace ndd::callbacks::unified_storage::handlers {

inline constexpr std::string_view kHandlersLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::san::handlers";

using namespace stores::contexts;

// The controller acted: no top-level member "error" (whatever its value) and /result/code is the
// integer 1.
bool controller_succeeded(const nlohmann::json& reply);

// A copy of the controller reply without its top-level member "method" (when it is an object).
nlohmann::json forwarded_reply(nlohmann::json reply);

// {"jsonrpc": "2.0", "id": rpc_id, "result": {"code": 1, "data": data}}.
nlohmann::json success_reply(const std::string& rpc_id, nlohmann::json data);

// {"error": {"code": the variant's code, "message": its display}, "id": rpc_id, "jsonrpc": "2.0"}.
nlohmann::json san_error_reply(const std::string& rpc_id, const error::TargetError& error);

// The controller's /result/data when it is an object with at least one member (else an empty
// object), with member "id" set to `id`.
nlohmann::json result_data_with_id(const nlohmann::json& reply, std::int32_t id);

// Whether /error/message, /result/message or /result/data/message is a text containing `what`
// (case-sensitive): the controller saying the object it was asked to delete is not there.
bool reply_reports_missing(const nlohmann::json& reply, std::string_view what);
bool reply_reports_portal_group_missing(const nlohmann::json& reply);
bool reply_reports_initiator_group_missing(const nlohmann::json& reply);
bool reply_reports_auth_group_missing(const nlohmann::json& reply);

// A flow's end: the request completed with `answer` (completion failures under `tag`), then
// "{tag}: completed rpc_id={} {fields} completion={} controller_error={}" at INFO under `target`.
Completion completed(const AgentReply& in, std::string_view target, std::string_view tag, nlohmann::json answer,
                     std::string_view fields, bool controller_error);

// The end of a flow whose pending context cannot be read: "{tag}: corrupt or missing pending
// context, rpc_id={}" at ERROR under `target`, and the request completed with
// TargetError::Db(`message`) (`fields` in the completed line name the ids as unknown).
Completion context_lost(const AgentReply& in, std::string_view target, std::string_view tag, std::string_view message,
                        std::string_view fields);

// The controller's own creation commands: its reply, without "method", is journalled with its
// code and forwarded as it is, success or not.
boost::asio::awaitable<Completion> relay(const AgentReply& in);

}  // namespace ndd::callbacks::unified_storage::handlers
