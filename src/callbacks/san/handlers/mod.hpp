// What every SAN reply flow shares: the controller's verdict, the replies a flow sends (success,
// error, forwarded), the pending-context reader, the completion step (journal, client reply, job
// removal) and the relay of the controller's own creation commands.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/san/context.hpp"
#include "core/result.hpp"
#include "db/pool.hpp"
#include "stores/job.hpp"
#include "error/dispatcher_error.hpp"
#include "error/target.hpp"

namespace ndd::callbacks::san::handlers {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::san::handlers";

using stores::JobRecord;
using FlowResult = Result<void, error::DispatcherError>;

// An absent value as "-"; the completion lines write absent ids so.
std::string string_or_dash(const std::optional<std::string>& text);
std::string string_or_dash(const std::optional<std::int32_t>& value);

// The reply as compact JSON text; empty when it cannot be written.
std::string compact_json(const nlohmann::json& reply);

// The integer at /result/code, else at /error/code (each only when it is an integer within the
// signed 64-bit range), else 0; kept as its low 32 bits.
std::int32_t reply_code(const nlohmann::json& reply);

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

// The members of a pending context, by name from an object or by position from an array (the
// record's field order); an absent member is null. Nothing when the text is absent, is not
// exactly one JSON object or array (whitespace around it aside), names a member twice in any
// object, or is an array longer than the record.
std::optional<std::vector<nlohmann::json>> read_context(const std::optional<std::string>& text,
                                                        std::initializer_list<std::string_view> fields);
// Typed readers of one member; nothing when it has another type or does not fit.
std::optional<std::int32_t> context_i32(const nlohmann::json& value);
std::optional<std::string> context_text(const nlohmann::json& value);
std::optional<std::vector<std::string>> context_text_list(const nlohmann::json& value);
// A decimal number in text: digits with an optional sign, fraction and exponent.
bool is_decimal_text(std::string_view text);

// The common end of a flow: completes the journal row with the reply and its code (a failure is
// logged under `tag` and passed over), publishes the reply to the job's reply_to when the job is
// sync (a failure is returned and the job stays), removes the job (a failure is returned).
// Gives the completion code.
boost::asio::awaitable<Result<std::int32_t, error::DispatcherError>> san_complete_and_reply(
    const SanReplyContext& ctx, nlohmann::json reply, db::PgPool pool, std::string_view tag,
    const std::string& rpc_id, const JobRecord& job);

// A flow's finishing step: san_complete_and_reply under `tag`, then, when it succeeded, the
// flow's completed line (`log_completed` with the completion code).
boost::asio::awaitable<FlowResult> finish_flow(const SanReplyContext& ctx, nlohmann::json reply, db::PgPool pool,
                                               std::string_view tag, const std::string& rpc_id, const JobRecord& job,
                                               std::function<void(std::int32_t completion)> log_completed);

// The controller's own creation commands: its reply, without "method", is journalled with its
// code and forwarded as it is, success or not.
boost::asio::awaitable<FlowResult> handle_san_relay_reply(const SanReplyContext& ctx, const std::string& rpc_id,
                                                          const nlohmann::json& reply, const JobRecord& job);

}  // namespace ndd::callbacks::san::handlers
