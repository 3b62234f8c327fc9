#include "request/helpers.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "auth/grants.hpp"
#include "core/integer.hpp"
#include "core/ip_address.hpp"
#include "core/types/text.hpp"
#include "db/error.hpp"

namespace ndd::request {

namespace {

// A dotted quad at the very end of the text (RE2's `$` does not match before a final line
// feed), as a whole token. The shape is loose (any decimal digit); the octet check follows.
const re2::RE2& trailing_ipv4_pattern() {
  static const re2::RE2& re =
      *new re2::RE2(R"((?:^|[^\p{Nd}.])(\p{Nd}{1,3}\.\p{Nd}{1,3}\.\p{Nd}{1,3}\.\p{Nd}{1,3})$)");
  return re;
}

// Four ASCII-decimal octets 0-255 without leading zeros.
bool is_ipv4_text(std::string_view text) { return core::parse_ipv4_address(text).has_value(); }

// The IPv6 forms of RFC 4291 2.2 (full, "::", trailing dotted quad); no zone index, no prefix length.
bool is_ipv6_text(std::string_view piece) { return core::parse_ipv6_address(piece).has_value(); }

bool is_int64(const nlohmann::json& v) { return core::json_integer<std::int64_t>(v).has_value(); }

}  // namespace

std::optional<std::string> extract_client_ipv4(std::string_view remote) {
  std::string quad;
  if (!re2::RE2::PartialMatch(re2::StringPiece(remote.data(), remote.size()),
                              trailing_ipv4_pattern(), &quad))
    return std::nullopt;
  if (!is_ipv4_text(quad)) return std::nullopt;
  return quad;
}

std::optional<std::string> extract_client_ip(std::string_view remote) {
  if (auto v4 = extract_client_ipv4(remote)) return v4;
  const auto pieces = core::types::split_unicode_white_space(remote);
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    std::string_view piece = *it;
    while (!piece.empty() && (piece.front() == '[' || piece.front() == ']')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == '[' || piece.back() == ']')) piece.remove_suffix(1);
    if (is_ipv6_text(piece)) return std::string(piece);
  }
  return std::nullopt;
}

const nlohmann::json* json_get_id_or_vm_id(const nlohmann::json* params) {
  if (!params || !params->is_object()) return nullptr;
  const auto id = params->find("id");
  if (id != params->end() && is_int64(*id)) return &*id;
  const auto vm_id = params->find("vm_id");
  if (vm_id != params->end()) return &*vm_id;
  return nullptr;
}

std::optional<std::int64_t> json_vm_id(const nlohmann::json* params) {
  if (!params || !params->is_object()) return std::nullopt;
  for (const char* key : {"id", "vm_id"}) {
    const auto it = params->find(key);
    if (it != params->end() && is_int64(*it)) return it->get<std::int64_t>();
  }
  return std::nullopt;
}

bool is_duplicate_key_error(const db::DbError& error) {
  return error.is_unique_violation() || error.constraint == kAuthGroupVdcNameKey;
}

bool allows_any_vdc(const ndd::auth::CallerGrants& grants, std::span<const std::int32_t> vdc_ids) {
  const auto granted = ndd::auth::granted_vdc_ids(grants);
  if (!granted) return true;
  return std::any_of(vdc_ids.begin(), vdc_ids.end(), [&](std::int32_t id) {
    return std::binary_search(granted->begin(), granted->end(), id);
  });
}

}  // namespace ndd::request
