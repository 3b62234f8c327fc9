/*
 * Decides whether a message may speak for an edge. The host name form is reduced to an id by the
 * same check that accepts bare ids, and the sender rule is a plain function that the coroutine
 * wraps, adding the broker query for the one fact the message cannot settle. In the sender checks
 * an empty result means accepted and a text is the reason for refusal.
 */
#include "domain/edge/identity.hpp"

#include <fmt/format.h>

#include "amqp/broker_accounts.hpp"

namespace ndd::domain::edge {

// The length test comes first, so the dash positions 8, 13, 18 and 23 exist and split the text
// 8-4-4-4-12. Version and variant digits are not examined.
bool is_edge_id(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The result is a view into `hostname`, so it must not outlive that text. A match is 42 bytes
// long, 36 of id and 6 of suffix; ".local" alone leaves an empty id, which is_edge_id rejects.
std::optional<std::string_view> edge_of_hostname(std::string_view hostname) noexcept {
  constexpr std::string_view kSuffix = ".local";
  if (!hostname.ends_with(kSuffix)) return std::nullopt;
  const auto id = hostname.substr(0, hostname.size() - kSuffix.size());
  if (!is_edge_id(id)) return std::nullopt;
  return id;
}

std::optional<std::string> edge_user_mismatch(const std::optional<std::string>& user_id, std::string_view edge_id,
                                              bool own_account) {
  if (user_id && *user_id == edge_id) return std::nullopt;
  if (user_id && *user_id != kSharedEdgeUser) return fmt::format("user {} is not edge {}", *user_id, edge_id);
  // Here the user is either absent or the shared account.
  if (!own_account) return std::nullopt;
  return fmt::format("edge {} has a broker user of its own, and the message {}", edge_id,
                     user_id ? fmt::format("names {}", *user_id) : std::string("names no user"));
}

// The strings are taken by value because the coroutine can suspend while the broker is asked;
// `accounts` is a bare pointer and must stay valid until it finishes.
boost::asio::awaitable<std::optional<std::string>> edge_sender_refusal(amqp::BrokerAccounts* accounts,
                                                                       std::optional<std::string> user_id,
                                                                       std::string edge_id) {
  // The edge's own user, or another's: the broker's word settles it.
  if (user_id && (*user_id == edge_id || *user_id != kSharedEdgeUser))
    co_return edge_user_mismatch(user_id, edge_id, true);
  if (accounts == nullptr) co_return std::nullopt;
  auto own = co_await accounts->has_user(edge_id);
  // A failed query is a refusal, since accepting would let the shared account speak for an edge
  // that may have its own user.
  if (!own) co_return fmt::format("whether edge {} has a broker user of its own is unknown: {}", edge_id, own.error());
  co_return edge_user_mismatch(user_id, edge_id, *own);
}

}  // namespace ndd::domain::edge
