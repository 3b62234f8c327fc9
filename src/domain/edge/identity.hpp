// Who an edge router's message comes from. An edge names itself by its id (lower-case UUID text)
// or by its host name, the id followed by ".local". The broker validates a message's user_id
// against the publishing connection. An edge made by edge-create logs in under a broker user of
// its own, named by its id, and must name it; edges made before such users existed share the
// common edge account (or name no user) and are taken by what they name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace ndd::amqp {
class BrokerAccounts;
}

namespace ndd::domain::edge {

// The broker account edge routers share when they have none of their own.
inline constexpr std::string_view kSharedEdgeUser = "edge_ctrl";

// Whether `text` is an edge id: a UUID in lower-case hexadecimal with its four dashes, nothing
// before or after.
bool is_edge_id(std::string_view text) noexcept;

// The edge id of a host name "<edge id>.local"; none for any other text (upper-case digits,
// anything after the suffix).
std::optional<std::string_view> edge_of_hostname(std::string_view hostname) noexcept;

// Whether the broker-validated `user_id` may speak for the edge `edge_id`: its own id always; no
// user or the shared edge account only when the edge has no broker user of its own
// (`own_account` false). The refusal when not.
std::optional<std::string> edge_user_mismatch(const std::optional<std::string>& user_id, std::string_view edge_id,
                                              bool own_account);

// The same, asking the broker (`accounts`) whether the edge has a user of its own only when
// `user_id` leaves it open (none, or the shared account). Without accounts no edge can have been
// given one here, and the shared forms are taken; a broker that cannot be asked refuses.
boost::asio::awaitable<std::optional<std::string>> edge_sender_refusal(amqp::BrokerAccounts* accounts,
                                                                       std::optional<std::string> user_id,
                                                                       std::string edge_id);

}  // namespace ndd::domain::edge
