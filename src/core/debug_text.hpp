// Text as diagnostic renderings show it: quotes, backslashes and control characters escaped.
#pragma once

#include <string>
#include <string_view>

namespace ndd::core {

// `text` with '"', '\\', NUL, tab, CR and LF backslash-escaped and other control characters
// written as \u{hex}; everything else unchanged.
std::string escape_debug(std::string_view text);
void append_escaped_debug(std::string& out, std::string_view text);
// The same between double quotes.
std::string debug_quote(std::string_view text);

}  // namespace ndd::core
