/*
 * Hashes a text with SHA-256 through OpenSSL's one-shot digest call and spells the result in hex.
 */
#include "core/sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

namespace ndd::core {

std::string sha256_hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) std::abort();
  std::string out;
  out.reserve(std::size_t{len} * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high nibble goes first, so the byte 0x3a becomes "3a".
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 0x0f]);
  }
  return out;
}

}  // namespace ndd::core
