// bcrypt password hashes ("$2b$", libcrypt). Blocking and deliberately slow: callers on the event
// loop run these on a blocking pool.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace ndd::auth {

// bcrypt reads at most this many bytes of a password; longer ones are refused rather than cut.
inline constexpr std::size_t kMaxPasswordBytes = 72;
// The least work factor a new hash is made with.
inline constexpr int kMinBcryptCost = 10;
inline constexpr int kDefaultBcryptCost = 12;

// A new "$2b$" hash of the password with a fresh salt. Refuses a password longer than 72 bytes
// or holding a NUL byte, and a cost below 10 or above 31; the error text names the reason only.
Result<std::string, std::string> hash_password(std::string_view password, int cost = kDefaultBcryptCost);

// Whether the password matches the stored bcrypt hash (compared in constant time). A password
// that could not have been hashed (too long, NUL byte) and a hash libcrypt cannot read never match;
// every call costs one bcrypt computation all the same.
bool verify_password(std::string_view password, std::string_view stored_hash);

// A valid hash of no known password, at the default cost: unknown users are checked against it so
// that their answer takes as long as a wrong password's.
const std::string& decoy_password_hash();

}  // namespace ndd::auth
