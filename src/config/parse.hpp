// The value conversions of the configuration readers.
#pragma once

#include <string>
#include <string_view>

namespace ndd::config {

bool is_valid_utf8(std::string_view bytes) noexcept;
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);

// Trims ASCII white space at both ends.
std::string_view trim(std::string_view s) noexcept;

}  // namespace ndd::config
