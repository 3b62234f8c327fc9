/*
 * Reads codes and messages out of an agent's reply and builds the client's JSON-RPC answer from
 * them, with a fixed fallback for each member that is missing or of the wrong type.
 */
#include "callbacks/vm/replies.hpp"

#include <string>

#include "callbacks/shared/reply_area.hpp"
#include "core/integer.hpp"

namespace ndd::callbacks::vm {

using nlohmann::json;

namespace {

// A missing path and a value that is not a fitting integer both come back as none, so each caller
// sets its own default.
std::optional<std::int64_t> integer_at(const json& reply, std::string_view outer, std::string_view inner) {
  const json* at = json_at(reply, {outer, inner});
  return at ? core::json_integer<std::int64_t>(*at) : std::nullopt;
}

}  // namespace

std::int64_t agent_error_code(const json& reply) { return integer_at(reply, "error", "code").value_or(0); }

// The view points into `reply` unless the fallback literal is used, so `reply` must outlive it.
std::string_view agent_error_message(const json& reply) {
  const json* at = json_at(reply, {"error", "message"});
  return at && at->is_string() ? std::string_view(at->get_ref<const std::string&>())
                               : std::string_view("There is some error");
}

std::int64_t agent_result_code(const json& reply) { return integer_at(reply, "result", "code").value_or(1); }

bool has_error_member(const json& reply) { return reply.is_object() && reply.contains("error"); }

json build_vi_reply(std::string_view rpc_id, const json& reply, bool is_error) {
  // The caller's flag picks the form, not the reply's content: with the flag set and no "error"
  // member, the client gets code 0 and the fallback message.
  if (is_error)
    return {{"error", {{"code", agent_error_code(reply)}, {"message", agent_error_message(reply)}}},
            {"id", rpc_id},
            {"jsonrpc", "2.0"}};
  return {{"id", rpc_id}, {"jsonrpc", "2.0"}, {"result", {{"code", agent_result_code(reply)}, {"data", json::object()}}}};
}

json build_ratelimit_reply(std::string_view rpc_id, std::string_view method, const json& reply, bool is_error) {
  if (!is_error) return build_vi_reply(rpc_id, reply, false);
  return {{"id", rpc_id},
          {"jsonrpc", "2.0"},
          {"result",
           {{"code", method == "vm-ratelimit-disk" ? 11 : 10},
            {"data", {{"message", "Rate limit has been set, but running instance update failed."}}}}}};
}

std::int32_t classify_suspend_resume_error(std::string_view method, std::int64_t code) {
  // Codes are matched per method: -15152 gives 102 for "vms-resume" but 11 for "vms-suspend".
  if (method == "vms-resume") return code == -15152 ? 102 : code == -15157 ? 103 : 3;
  if (method == "vms-suspend") return code == -15053 ? 102 : 11;
  return 104;
}

}  // namespace ndd::callbacks::vm
