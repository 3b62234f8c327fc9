#include "domain/edge/identity.hpp"

#include <fmt/format.h>

namespace ndd::domain::edge {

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

std::optional<std::string_view> edge_of_hostname(std::string_view hostname) noexcept {
  constexpr std::string_view kSuffix = ".local";
  if (!hostname.ends_with(kSuffix)) return std::nullopt;
  const auto id = hostname.substr(0, hostname.size() - kSuffix.size());
  if (!is_edge_id(id)) return std::nullopt;
  return id;
}

std::optional<std::string> edge_user_mismatch(const std::optional<std::string>& user_id,
                                              std::optional<std::string_view> edge_id) {
  if (!user_id || *user_id == kSharedEdgeUser) return std::nullopt;
  if (edge_id && *user_id == *edge_id) return std::nullopt;
  if (!edge_id) return fmt::format("user {} is no edge router's shared account", *user_id);
  return fmt::format("user {} is not edge {}", *user_id, *edge_id);
}

}  // namespace ndd::domain::edge
