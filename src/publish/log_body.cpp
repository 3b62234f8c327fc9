/*
 * Produces the log form of a JSON body by walking a copy of it. Member names decide whether a
 * value is replaced whole; the remaining strings are searched for inline passwords, and objects
 * and arrays are descended into.
 */
#include "publish/log_body.hpp"

#include <algorithm>
#include <cctype>

namespace ndd::publish {

using nlohmann::json;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "password=value" inside a text, as in a configuration file or a script carried by a command.
std::string mask_inline_passwords(std::string text) {
  constexpr std::string_view key = "password=";
  // Folding works byte by byte and keeps the length, so positions found in `folded` are valid in
  // `text`.
  const std::string folded = lower(text);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = folded.find(key); at != std::string::npos; at = folded.find(key, from)) {
    const std::size_t begin = at + key.size();
    std::size_t end = begin;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' &&
           text[end] != '\'' && text[end] != '\\' && text[end] != '&' && text[end] != ';')
      ++end;
    // Copies up to and including the key. In "x password=ab; y" the key is at 2, the value runs
    // from 11 to 13, and the result is "x password=***; y". An empty value gets no mask.
    out.append(text, from, begin - from);
    if (end > begin) out += kMasked;
    from = end;
  }
  // A match leaves `from` at 9 or more, so 0 means none was found.
  if (from == 0) return text;
  out.append(text, from, std::string::npos);
  return out;
}

void mask(json& v) {
  if (v.is_object()) {
    for (auto& [name, member] : v.items()) {
      if ((is_secret_member(name) && (member.is_string() || member.is_number())) || is_key_member(name))
        member = kMasked;
      else
        mask(member);
    }
  } else if (v.is_array()) {
    for (auto& element : v) mask(element);
  } else if (v.is_string()) {
    v = mask_inline_passwords(v.get<std::string>());
  }
}

}  // namespace

bool is_secret_member(std::string_view name) noexcept {
  const std::string n = lower(name);
  return n.find("password") != std::string::npos || n.find("passwd") != std::string::npos ||
         n.find("secret") != std::string::npos || n.find("token") != std::string::npos || n == "pwd" ||
         n == "cookie";
}

bool is_key_member(std::string_view name) noexcept {
  const std::string n = lower(name);
  return n == "keylocation" || n == "keyformat" || n == "pbkdf2salt";
}

std::string masked_body(const json& body) {
  try {
    // The caller's body stays unmasked, as it may still have to be sent.
    json copy = body;
    mask(copy);
    return copy.dump();
  } catch (const json::exception&) {
    return {};
  }
}

}  // namespace ndd::publish
