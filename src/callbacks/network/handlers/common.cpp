/*
 * Turns an agent's reply into the two facts the network flows act on: which node answered and with
 * what code. The named host is compared with the node the broker vouches for, and a contradiction
 * yields no host at all, which the callers turn into a refusal.
 */
#include "callbacks/network/handlers/common.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::network::handlers {

using nlohmann::json;

namespace {
// What a reply that names no host is taken to name.
constexpr std::string_view kUnknownHost = "unknown";
}  // namespace

std::string reply_hostname(const json& reply) {
  const json* host = json_at(reply, {"result", "data", "hostname"});
  if (host == nullptr) host = json_at(reply, {"result", "error", "hostname"});
  if (host == nullptr || !host->is_string()) return std::string(kUnknownHost);
  return host->get<std::string>();
}

std::int64_t result_code(const json& reply) {
  const json* code = json_at(reply, {"result", "code"});
  if (code == nullptr) return -1;
  if (code->is_number_unsigned()) {
    const auto u = code->get<std::uint64_t>();
    // The cast would turn 9223372036854775808 (2^63) negative, so values above the signed maximum
    // count as no code.
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                     : -1;
  }
  if (code->is_number_integer()) return code->get<std::int64_t>();
  return -1;
}

std::optional<std::string> replying_host(const AgentReply& in) {
  std::string hostname = reply_hostname(in.body);
  if (in.node == nullptr || in.node->hostname == hostname) return hostname;
  // A reply whose text is literally "unknown" lands here too and is credited to the broker's node.
  if (hostname == kUnknownHost) return in.node->hostname;
  NLOG_WARN(kLogTarget, "NET_REPLY: reply refused correlation_id={} hostname={}: sent by node {} ({})", in.rpc_id,
            hostname, in.node->id, in.node->hostname);
  return std::nullopt;
}

}  // namespace ndd::callbacks::network::handlers
