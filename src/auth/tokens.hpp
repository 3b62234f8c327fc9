// The credentials of the login and the gate: random tokens, their digests, and the client's
// IPv4 address taken from the remote text the AMQP front end reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ndd::auth {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::core::auth::auth";

// A presented token that begins with this is a temporary token.
inline constexpr std::string_view kTempTokenPrefix = "tmp:";

// SHA-384 of the text's bytes as 96 lower-case hex digits: the session cookie made from a token,
// and the stored form of a temporary token.
std::string token_hash(std::string_view text);

// The form a session cookie is stored and looked up in: SHA-256 of the presented cookie as 64
// lower-case hex digits. A copy of the sessions table holds no usable credential.
std::string session_cookie_digest(std::string_view cookie);

// 32 bytes from the system's secure random source as 64 lower-case hex digits.
std::string new_random_token();

// A secret as it may appear in a log line: "<first 8 hex digits of its SHA-256>…", never the text.
std::string masked_secret(std::string_view secret);

// The dotted IPv4 address that ends the text: a whole trailing token (the text's start, or a
// character other than a digit or '.', before it) whose four parts are 0 to 255. "192.0.2.7:5672",
// "1234.5.6.7" and "300.1.1.1" give none; "::ffff:192.0.2.7" gives 192.0.2.7.
std::optional<std::string> extract_remote_address(std::string_view remote);

}  // namespace ndd::auth
