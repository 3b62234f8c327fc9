#include "request/helpers.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "auth/grants.hpp"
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
bool is_ipv4_text(std::string_view text) {
  int octets = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    const std::size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return false;
    ++octets;
    if (octets == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

bool is_ipv6_text(std::string_view piece) {
  // inet_pton takes the forms of RFC 4291 2.2 (full, "::", trailing dotted quad) and refuses
  // zone indexes and prefix lengths.
  if (piece.find(':') == std::string_view::npos) return false;
  const std::string owned(piece);
  in6_addr addr{};
  return inet_pton(AF_INET6, owned.c_str(), &addr) == 1;
}

bool is_int64(const nlohmann::json& v) {
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return v.is_number_integer();
}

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
