#include "core/debug_text.hpp"

#include <fmt/format.h>

namespace ndd::core {

void append_escaped_debug(std::string& out, std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(ch);
    }
  }
}

std::string escape_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_debug(out, text);
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  append_escaped_debug(out, text);
  out.push_back('"');
  return out;
}

}  // namespace ndd::core
