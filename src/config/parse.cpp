#include "config/parse.hpp"

#include "core/utf8.hpp"

namespace ndd::config {

bool is_valid_utf8(std::string_view bytes) noexcept { return core::utf8::is_valid(bytes); }

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto s = core::utf8::read(bytes, i);
    if (s.valid) out.append(bytes.substr(i, s.length));
    else out += "\xEF\xBF\xBD";
    i += s.length;
  }
  return out;
}

std::string_view trim(std::string_view s) noexcept {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace ndd::config
