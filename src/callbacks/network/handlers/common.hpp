// What the network agents' reply flows share: who a reply says answered, its result code, and the
// check that it is the node the broker says sent it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "callbacks/shared/reply_area.hpp"

namespace ndd::callbacks::network::handlers {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::network";
inline constexpr std::string_view kInventoryLogTarget =
    "nivaro_dedezu_dispatcher::amqp::callbacks::network::handlers::inventory";
inline constexpr std::string_view kBootstrapLogTarget =
    "nivaro_dedezu_dispatcher::amqp::callbacks::network::handlers::bootstrap";
inline constexpr std::string_view kReplyTag = "NET_REPLY";

// "/result/data/hostname", only when that is missing "/result/error/hostname"; "unknown" when the
// member found is no text or neither exists.
std::string reply_hostname(const nlohmann::json& reply);
// "/result/code" as a signed 64-bit integer; -1 when it is missing or no such integer.
std::int64_t result_code(const nlohmann::json& reply);

// The node a reply counts for: the host it names; when it names none, the node the broker says
// sent it (where the message names its user). None, logged at WARN, when the two are different
// nodes; "unknown" when neither says.
std::optional<std::string> replying_host(const AgentReply& in);

boost::asio::awaitable<Completion> nets_reply(const AgentReply& in);
boost::asio::awaitable<Completion> inventory_reply(const AgentReply& in);
boost::asio::awaitable<Completion> bootstrap_reply(const AgentReply& in);

}  // namespace ndd::callbacks::network::handlers
