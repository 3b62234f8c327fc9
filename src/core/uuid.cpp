#include "core/uuid.hpp"

#include <cstring>

#include <openssl/rand.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include "nivaro_observability/observability.hpp"

namespace ndd::core {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, hyphens allowed only at 8, 13, 18 and 23 when `hyphenated`.
std::optional<Uuid> parse_core(std::string_view s, bool hyphenated) noexcept {
  Uuid::Bytes out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(s[i]);
    if (v < 0) return std::nullopt;
    out[digit / 2] = static_cast<std::uint8_t>(digit % 2 == 0 ? v << 4 : out[digit / 2] | v);
    ++digit;
  }
  if (digit != 32) return std::nullopt;
  return Uuid(out);
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept {
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return parse_core(text, false);
    case 36:
      return parse_core(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_core(text.substr(1, 36), true);
    case 45:
      if (!text.starts_with(kUrn)) return std::nullopt;
      return parse_core(text.substr(kUrn.size()), true);
    default:
      return std::nullopt;
  }
}

Uuid Uuid::random_v4() {
  Bytes b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // OpenSSL could not seed itself; ask the kernel directly before giving up.
    std::size_t got = 0;
    while (got < b.size()) {
      const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
      if (n <= 0) nivaro_observability::fatal_fault("no random source for UUID generation");
      got += static_cast<std::size_t>(n);
    }
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

Uuid Uuid::name_based_v5(const Uuid& ns, std::string_view name) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  const bool done = sha != nullptr && EVP_DigestInit_ex(sha, EVP_sha1(), nullptr) == 1 &&
                    EVP_DigestUpdate(sha, ns.bytes().data(), ns.bytes().size()) == 1 &&
                    EVP_DigestUpdate(sha, name.data(), name.size()) == 1 &&
                    EVP_DigestFinal_ex(sha, digest.data(), &size) == 1;
  EVP_MD_CTX_free(sha);
  if (!done || size < 16) nivaro_observability::fatal_fault("SHA-1 unavailable for name-based UUID generation");
  Bytes b{};
  std::memcpy(b.data(), digest.data(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x50);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0x0F]);
  }
  return out;
}

}  // namespace ndd::core

std::size_t std::hash<ndd::core::Uuid>::operator()(const ndd::core::Uuid& id) const noexcept {
  std::uint64_t hi = 0, lo = 0;
  std::memcpy(&hi, id.bytes().data(), 8);
  std::memcpy(&lo, id.bytes().data() + 8, 8);
  return static_cast<std::size_t>(hi ^ (lo * 0x9E3779B97F4A7C15ULL));
}
