// The password policy a new password must meet, and the shape of a password the API accepts at
// all. Pure checks: the policy's values are read by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error/user.hpp"

namespace ndd::auth {

// The policy columns of the authentication settings.
struct PasswordPolicy {
  std::int32_t min_length = 0;  // in characters (Unicode scalar values)
  bool require_uppercase = false;
  bool require_lowercase = false;
  bool require_digits = false;
  bool require_special = false;
};

// The first rule the password breaks, in this order: too short, no ASCII capital, no ASCII small
// letter, no ASCII digit, no character other than an ASCII letter or digit, equal to the account
// name with ASCII case ignored (whatever the settings). None when it passes.
std::optional<error::UserError> check_password_policy(std::string_view password, std::string_view user_name,
                                                      const PasswordPolicy& policy);

// One or more characters, none of them Unicode white space.
bool is_password_shaped(std::string_view password);

}  // namespace ndd::auth
