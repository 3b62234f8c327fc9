/*
 * Decides whether a new password meets the policy and whether a text can be a password at all.
 * Length and white space are judged by code point, through one lenient UTF-8 walk that accepts
 * malformed text, while the letter, digit and special rules look at single bytes. Nothing is
 * stored between calls.
 */
#include "auth/password_policy.hpp"

#include <cstddef>

#include "core/utf8.hpp"

namespace ndd::auth {

namespace {

bool is_ascii_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
unsigned char ascii_fold(unsigned char c) { return is_ascii_upper(c) ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

// The code points of UTF-8 text, overlong forms, surrogates and values past U+10FFFF read for
// what they spell; a byte that starts no complete sequence stands for itself.
template <class F>
void for_each_code_point(std::string_view text, F f) {
  constexpr core::utf8::Lenience kAnyForm{.overlong = true, .surrogates = true, .beyond_unicode = true};
  for (std::size_t i = 0; i < text.size();) {
    const auto read = core::utf8::read(text, i, kAnyForm);
    if (read.valid) {
      f(read.value);
      i += read.length;
    } else {
      // Moving on by one byte keeps the walk going over malformed text. A stray byte 0xA0 is
      // passed on as U+00A0 and so counts as white space.
      f(static_cast<char32_t>(static_cast<unsigned char>(text[i])));
      ++i;
    }
  }
}

// The White_Space property of Unicode.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<error::UserError> check_password_policy(std::string_view password, std::string_view user_name,
                                                      const PasswordPolicy& policy) {
  using error::UserError;
  std::int64_t chars = 0;
  for_each_code_point(password, [&](char32_t) { ++chars; });
  // A minimum of zero or less lets even an empty password past this rule.
  if (chars < policy.min_length) return UserError::SetPasswordTooShort();

  bool upper = false, lower = false, digit = false, special = false;
  for (const char ch : password) {
    const auto c = static_cast<unsigned char>(ch);
    upper = upper || is_ascii_upper(c);
    lower = lower || is_ascii_lower(c);
    digit = digit || is_ascii_digit(c);
    // The bytes of a non-ASCII character are neither ASCII letters nor digits, so "é" counts as
    // special.
    special = special || !(is_ascii_upper(c) || is_ascii_lower(c) || is_ascii_digit(c));
  }
  if (policy.require_uppercase && !upper) return UserError::SetPasswordNoUppercase();
  if (policy.require_lowercase && !lower) return UserError::SetPasswordNoLowercase();
  if (policy.require_digits && !digit) return UserError::SetPasswordNoDigit();
  if (policy.require_special && !special) return UserError::SetPasswordNoSpecial();

  // Folding keeps the byte count, so texts of different sizes cannot be equal. "Admin" matches
  // "aDMIN", while bytes outside ASCII must agree exactly.
  if (password.size() == user_name.size()) {
    bool same = true;
    for (std::size_t i = 0; i < password.size() && same; ++i)
      same = ascii_fold(static_cast<unsigned char>(password[i])) == ascii_fold(static_cast<unsigned char>(user_name[i]));
    if (same) return UserError::SetPasswordMatchesUsername();
  }
  return std::nullopt;
}

bool is_password_shaped(std::string_view password) {
  // Without this an empty text would pass, as the walk finds no blank in it.
  if (password.empty()) return false;
  bool blank = false;
  for_each_code_point(password, [&](char32_t c) { blank = blank || is_white_space(c); });
  return !blank;
}

}  // namespace ndd::auth
