// SHA-256 digests as text.
#pragma once

#include <string>
#include <string_view>

namespace ndd::core {

// SHA-256 of the bytes of `text`, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view text);

}  // namespace ndd::core
