/*
 * Makes random tokens, digests them for storage, cookies and log lines, and picks a client's IPv4
 * address out of free text. The digests share one helper, which returns lower-case hex. A failure
 * of the digest or of the random source ends the process, so callers have no error to handle.
 */
#include "auth/tokens.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

namespace ndd::auth {

namespace {

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string digest(const EVP_MD* md, std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), out.data(), &len, md, nullptr) != 1) std::abort();
  return hex(std::span(out.data(), len));
}

}  // namespace

std::string token_hash(std::string_view text) { return digest(EVP_sha384(), text); }

std::string session_cookie_digest(std::string_view cookie) { return digest(EVP_sha256(), cookie); }

std::string new_random_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop asks
    // for the remainder until all 32 are filled.
    const auto n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secure randomness: never hand out a guessable credential
    }
    filled += static_cast<std::size_t>(n);
  }
  return hex(bytes);
}

std::string masked_secret(std::string_view secret) {
  return digest(EVP_sha256(), secret).substr(0, 8) + "\u2026";
}

std::optional<std::string> extract_remote_address(std::string_view remote) {
  // Walk back over the trailing run of digits and dots.
  std::size_t start = remote.size();
  while (start > 0) {
    const char c = remote[start - 1];
    if ((c >= '0' && c <= '9') || c == '.') {
      --start;
    } else {
      break;
    }
  }
  const auto token = remote.substr(start);
  int parts = 0;
  std::size_t i = 0;
  // The bound includes the end so that a trailing dot is seen as an empty part: "1.2.3.4." is
  // refused here instead of counting as four parts. An empty token fails the same way.
  while (i <= token.size()) {
    std::size_t j = i;
    int value = 0;
    while (j < token.size() && token[j] != '.') {
      value = value * 10 + (token[j] - '0');
      // A fourth digit or a value above 255 stops the scan at once, which also keeps value from
      // overflowing on a long run of digits.
      if (j - i >= 3 || value > 255) return std::nullopt;
      ++j;
    }
    if (j == i) return std::nullopt;  // an empty part
    ++parts;
    if (j == token.size()) break;
    i = j + 1;
  }
  if (parts != 4) return std::nullopt;
  return std::string(token);
}

}  // namespace ndd::auth
