// Who an edge router's message comes from. An edge names itself by its id (lower-case UUID text)
// or by its host name, the id followed by ".local". The broker validates a message's user_id
// against the publishing connection; an edge that logs in under its own id is told apart by it,
// while edges that share the common edge account (or name no user) are taken by what they name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ndd::domain::edge {

// The broker account edge routers share when they have none of their own.
inline constexpr std::string_view kSharedEdgeUser = "edge_ctrl";

// Whether `text` is an edge id: a UUID in lower-case hexadecimal with its four dashes, nothing
// before or after.
bool is_edge_id(std::string_view text) noexcept;

// The edge id of a host name "<edge id>.local"; none for any other text (upper-case digits,
// anything after the suffix).
std::optional<std::string_view> edge_of_hostname(std::string_view hostname) noexcept;

// Whether the broker-validated `user_id` may speak for the edge `edge_id` (none: a message about
// no edge): no user given, the shared edge account, or the edge's own id. The refusal when not.
std::optional<std::string> edge_user_mismatch(const std::optional<std::string>& user_id,
                                              std::optional<std::string_view> edge_id);

}  // namespace ndd::domain::edge
