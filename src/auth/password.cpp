/*
 * Makes and checks bcrypt hashes through libcrypt, with one helper running the computation for
 * both and returning an empty string on failure. Checking recomputes the hash from the password
 * and compares it with the stored one. Input that cannot match is run against a decoy hash
 * instead, which is made on first use and then kept.
 */
#include "auth/password.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <memory>

namespace ndd::auth {

namespace {

bool hashable(std::string_view password) {
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

// crypt_r's work area is large (~32 KiB); one per call, off the stack.
std::string run_crypt(const std::string& phrase, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  // libcrypt reports failure by null or by a text starting with '*', which no real hash does.
  if (out == nullptr || out[0] == '*') return {};
  return std::string(out);
}

}  // namespace

Result<std::string, std::string> hash_password(std::string_view password, int cost) {
  if (password.size() > kMaxPasswordBytes) return unexpected(std::string("password longer than 72 bytes"));
  // libcrypt takes a C string, so the bytes after a NUL would not count towards the hash.
  if (password.find('\0') != std::string_view::npos) return unexpected(std::string("password holds a NUL byte"));
  if (cost < kMinBcryptCost || cost > 31) return unexpected(std::string("bcrypt cost out of range"));
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting.data(),
                       static_cast<int>(setting.size())) == nullptr) {
    return unexpected(std::string("no bcrypt salt"));
  }
  auto hash = run_crypt(std::string(password), std::string(setting.data()));
  if (hash.empty()) return unexpected(std::string("bcrypt failed"));
  return hash;
}

bool verify_password(std::string_view password, std::string_view stored_hash) {
  const bool usable = hashable(password) && stored_hash.starts_with("$2");
  // A stored hash doubles as the setting, since it begins with the prefix, cost and salt. The
  // reference keeps the temporary copy alive to the end of the function.
  const std::string& setting = usable ? std::string(stored_hash) : decoy_password_hash();
  const auto computed = run_crypt(usable ? std::string(password) : std::string(), setting);
  // The sizes must agree before the comparison, which reads the same number of bytes from both.
  if (!usable || computed.empty() || computed.size() != stored_hash.size()) return false;
  return CRYPTO_memcmp(computed.data(), stored_hash.data(), computed.size()) == 0;
}

const std::string& decoy_password_hash() {
  static const std::string hash = [] {
    auto h = hash_password("\x01 no password \x01", kDefaultBcryptCost);
    return h ? *h : std::string();
  }();
  return hash;
}

}  // namespace ndd::auth
