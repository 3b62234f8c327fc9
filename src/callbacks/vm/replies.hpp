// The client replies built from a VM agent's reply, and the readers of its members. Pure; members
// come out in name order ("error","id","jsonrpc" / "id","jsonrpc","result"; "code" before
// "data"/"message").
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ndd::callbacks::vm {

// /error/code when an integer within the signed 64-bit range, else 0.
std::int64_t agent_error_code(const nlohmann::json& reply);
// /error/message when a text, else "There is some error".
std::string_view agent_error_message(const nlohmann::json& reply);
// /result/code when an integer within the signed 64-bit range, else 1.
std::int64_t agent_result_code(const nlohmann::json& reply);

// Whether the reply is an object with a member "error" (whatever its value).
bool has_error_member(const nlohmann::json& reply);

// Error form {"error":{"code","message"},"id","jsonrpc"} with the agent's error code and message;
// result form {"id","jsonrpc","result":{"code": the agent's result code,"data":{}}}.
nlohmann::json build_vi_reply(std::string_view rpc_id, const nlohmann::json& reply, bool is_error);

// A rate limit's answer: after an agent error a result all the same (code 11 for
// "vm-ratelimit-disk", else 10, with data {"message":"Rate limit has been set, but running
// instance update failed."}); else the result form of build_vi_reply.
nlohmann::json build_ratelimit_reply(std::string_view rpc_id, std::string_view method, const nlohmann::json& reply,
                                     bool is_error);

// What an agent's suspend or resume error means: "vms-resume" -15152 → 102, -15157 → 103, other
// → 3; "vms-suspend" -15053 → 102, other → 11; any other method → 104. 102: the client gets a
// success; below 102: the wanted status the method wrote, to be put back.
std::int32_t classify_suspend_resume_error(std::string_view method, std::int64_t code);

}  // namespace ndd::callbacks::vm
