#include "callbacks/network/handlers/common.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::network::handlers {

using nlohmann::json;

std::string reply_hostname(const json& reply) {
  const json* host = json_at(reply, {"result", "data", "hostname"});
  if (host == nullptr) host = json_at(reply, {"result", "error", "hostname"});
  if (host == nullptr || !host->is_string()) return "unknown";
  return host->get<std::string>();
}

std::int64_t result_code(const json& reply) {
  const json* code = json_at(reply, {"result", "code"});
  if (code == nullptr) return -1;
  if (code->is_number_unsigned()) {
    const auto u = code->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                     : -1;
  }
  if (code->is_number_integer()) return code->get<std::int64_t>();
  return -1;
}

bool sender_is(const AgentReply& in, std::string_view hostname) {
  if (in.node == nullptr || in.node->hostname == hostname) return true;
  NLOG_WARN(kLogTarget, "NET_REPLY: reply refused correlation_id={} hostname={}: sent by node {} ({})", in.rpc_id,
            hostname, in.node->id, in.node->hostname);
  return false;
}

}  // namespace ndd::callbacks::network::handlers
