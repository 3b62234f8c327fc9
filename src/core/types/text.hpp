// Unicode white space over UTF-8 text, for the places that trim or split client-supplied text,
// and the character count their length rules take.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace ndd::core::types {

// The Unicode White_Space property (25 code points), not only ASCII blanks.
bool is_unicode_white_space(char32_t c) noexcept;

// Removes leading and trailing white space. Bytes that are not valid UTF-8 are kept as text.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

// The pieces between white space runs, in order; empty pieces are left out.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

// Characters of UTF-8 text: every byte that is not a continuation byte starts one.
std::size_t char_count(std::string_view text) noexcept;

}  // namespace ndd::core::types
