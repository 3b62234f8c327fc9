/*
 * Reads the controller's JSON replies and builds the answers and completions that the SAN flows
 * return. A flow first asks for the verdict, then picks a forwarded, success or error body, and
 * hands it to completed(), which takes the completion code from that body for the log line. Bodies
 * copied from the controller have their CHAP secrets masked before they are returned.
 */
#include "callbacks/unified_storage/handlers/common.hpp"

#include "domain/unified_storage/san_inputs.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/log_body.hpp"

namespace ndd::callbacks::unified_storage::handlers {

using nlohmann::json;
using nivaro_observability::Level;

// Both conditions are needed: a reply with code 1 that also has an "error" member is a failure,
// and so is one with code 0 or with no code at all.
bool controller_succeeded(const json& reply) {
  if (json_at(reply, {"error"})) return false;
  const json* code = json_at(reply, {"result", "code"});
  const auto value = code ? stores::pending::detail::integer(*code) : std::nullopt;
  return value && *value == 1;
}

// Takes the reply by value, so the caller's body keeps its "method". The object check matters
// because erasing by key throws on any other JSON type.
json forwarded_reply(json reply) {
  if (reply.is_object()) reply.erase("method");
  // A controller echoing a CHAP secret never passes it on to the client or the journal.
  domain::unified_storage::mask_chap_secrets(reply);
  return reply;
}

json success_reply(const std::string& rpc_id, json data) {
  return {{"jsonrpc", "2.0"}, {"id", rpc_id}, {"result", {{"code", 1}, {"data", std::move(data)}}}};
}

json san_error_reply(const std::string& rpc_id, const error::TargetError& error) {
  return {{"jsonrpc", "2.0"}, {"id", rpc_id}, {"error", {{"code", error.code()}, {"message", error.message()}}}};
}

// With id 7, data {"a": 1} gives {"a": 1, "id": 7}, while missing, empty or array data gives
// {"id": 7}. An "id" sent by the controller is overwritten.
json result_data_with_id(const json& reply, std::int32_t id) {
  const json* data = json_at(reply, {"result", "data"});
  json out = data && data->is_object() && !data->empty() ? *data : json::object();
  domain::unified_storage::mask_chap_secrets(out);
  out["id"] = id;
  return out;
}

bool reply_reports_missing(const json& reply, std::string_view what) {
  for (const json* text : {json_at(reply, {"error", "message"}), json_at(reply, {"result", "message"}),
                           json_at(reply, {"result", "data", "message"})}) {
    // The type check must come before get_ref, which throws when the value is not a string.
    if (text && text->is_string() && text->get_ref<const std::string&>().find(what) != std::string::npos) return true;
  }
  return false;
}

// The search text, grammar included, has to match the controller's wording exactly. Changing it
// would make the delete flows treat a missing object as an ordinary failure and keep its record.
bool reply_reports_portal_group_missing(const json& reply) {
  return reply_reports_missing(reply, "portal group does not exists");
}
bool reply_reports_initiator_group_missing(const json& reply) {
  return reply_reports_missing(reply, "initiator group does not exists");
}
bool reply_reports_auth_group_missing(const json& reply) {
  return reply_reports_missing(reply, "auth group does not exists");
}

Completion completed(const AgentReply& in, std::string_view target, std::string_view tag, json answer,
                     std::string_view fields, bool controller_error) {
  // The code has to be read before the answer is moved into the completion.
  const std::int32_t code = reply_code(answer);
  return Completion::complete(
      std::move(answer), tag,
      {Level::Info, target,
       fmt::format("{}: completed rpc_id={} {} completion={} controller_error={}", tag, in.rpc_id, fields, code,
                   controller_error)});
}

Completion context_lost(const AgentReply& in, std::string_view target, std::string_view tag, std::string_view message,
                        std::string_view fields) {
  NLOG_ERROR(target, "{}: corrupt or missing pending context, rpc_id={}", tag, in.rpc_id);
  return completed(in, target, tag, san_error_reply(in.rpc_id, error::TargetError::Db(std::string(message))), fields,
                   false);
}

// The flag follows the presence of "error" alone, so a reply with result code 0 and no "error" is
// logged with controller_error=false. The job must be set, as its method goes into the log line.
boost::asio::awaitable<Completion> relay(const AgentReply& in) {
  json answer = forwarded_reply(in.body);
  const bool controller_error = answer.is_object() && answer.contains("error");
  NLOG_TRACE(kHandlersLogTarget, "SAN_REPLY_RELAY method={} body: {}", in.job->method, publish::masked_body(in.body));
  co_return completed(in, kHandlersLogTarget, "SAN_REPLY_RELAY", std::move(answer), fmt::format("method={}", in.job->method),
                      controller_error);
}

}  // namespace ndd::callbacks::unified_storage::handlers
