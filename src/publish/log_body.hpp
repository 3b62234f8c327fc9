// Bodies as log lines show them: secrets never reach a log, at any level.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ndd::publish {

inline constexpr std::string_view kMasked = "***";

// Whether a member of this name holds a credential: names containing "password", "passwd",
// "secret" or "token", and "pwd", "cookie" (any case).
bool is_secret_member(std::string_view name) noexcept;

// Whether a member of this name describes a dataset's encryption key: "keylocation",
// "keyformat", "pbkdf2salt" (any case). Its whole value is masked, whatever it holds.
bool is_key_member(std::string_view name) noexcept;

// `body` serialised compactly for a log line, with every text or number held by a secret member
// replaced by "***" (objects and arrays under such a member are searched, so a CHAP user next to
// its secret stays readable), and "password=<value>" inside any text masked up to the next blank,
// quote, backslash, '&' or ';'. Empty when the body cannot be serialised.
std::string masked_body(const nlohmann::json& body);

}  // namespace ndd::publish
