// Shape checks shared by the parameter validation of several client methods.
#pragma once

#include <string_view>

namespace re2 {
class RE2;
}

namespace ndd::core::types {

// An IPv4 network in CIDR form, shape only (octets and prefix are not bounded). \p{Nd} is any
// Unicode decimal digit: other scripts' digits pass the shape check and are left to the
// address parse that follows it.
inline constexpr std::string_view CIDR_PATTERN =
    R"(^\p{Nd}{1,3}\.\p{Nd}{1,3}\.\p{Nd}{1,3}\.\p{Nd}{1,3}/\p{Nd}{1,2}$)";
// Canonical lower-case hyphenated UUID.
inline constexpr std::string_view UUID_PATTERN =
    "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$";
// ASCII letters, digits and underscores.
inline constexpr std::string_view IDENT_PATTERN = "^[a-zA-Z0-9_]+$";

// Compiled on first use (once, even under concurrent first calls), then shared read-only.
const re2::RE2& cidr_pattern();
const re2::RE2& uuid_pattern();
const re2::RE2& ident_pattern();

// Whether the whole text matches. `$` is end of text only: a trailing line feed does not match.
bool matches(const re2::RE2& pattern, std::string_view text);

inline bool is_cidr_shaped(std::string_view text) { return matches(cidr_pattern(), text); }
inline bool is_canonical_uuid(std::string_view text) { return matches(uuid_pattern(), text); }
inline bool is_ident(std::string_view text) { return matches(ident_pattern(), text); }

}  // namespace ndd::core::types
