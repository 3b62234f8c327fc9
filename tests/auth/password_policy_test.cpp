// The character count and white space of the password rules over text that is not UTF-8.
#include <gtest/gtest.h>

#include <string_view>

#include "auth/password_policy.hpp"

namespace {

TEST(PasswordPolicy, CountsAndBlanksOverBrokenText) {
  struct Case {
    std::string_view password;
    std::int32_t chars;
    bool shaped;
  };
  const Case cases[] = {
      {"h\xc3\xa9llo", 5, true},
      {"a\xe3\x80\x80" "b", 3, false},  // IDEOGRAPHIC SPACE
      {"a\xc0\xa0" "b", 3, false},      // an overlong blank still counts as one
      {"a\xa0" "b", 3, false},          // a stray byte stands for itself: U+00A0
      {"\xc3\x41", 2, true},            // a lead byte without its continuation stands alone
      {"\xed\xa0\x80", 1, true},        // a surrogate is one character
      {"\xe2\x80", 2, true},            // cut short: each byte alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.password)));
    EXPECT_EQ(ndd::auth::is_password_shaped(c.password), c.shaped);
    EXPECT_FALSE(ndd::auth::check_password_policy(c.password, "", {.min_length = c.chars}).has_value());
    EXPECT_TRUE(ndd::auth::check_password_policy(c.password, "", {.min_length = c.chars + 1}).has_value());
  }
}

}  // namespace
