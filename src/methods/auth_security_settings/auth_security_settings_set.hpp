// auth-security-settings-set: changes the given columns of the login lockout and password policy
// row, for a caller whose grant is unrestricted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"
#include "params/record.hpp"

namespace ndd::methods::auth_security_settings {

struct AuthSecuritySettingsSetParams {
  std::optional<std::int32_t> max_failed_attempts;             // >= 1
  std::optional<std::int32_t> failed_attempts_window_minutes;  // >= 1
  std::optional<std::int32_t> lockout_duration_minutes;        // >= 0 (0: permanent lock)
  std::optional<std::int32_t> password_min_length;             // >= 1
  std::optional<bool> password_require_uppercase;
  std::optional<bool> password_require_lowercase;
  std::optional<bool> password_require_digits;
  std::optional<bool> password_require_special;

  using P = AuthSecuritySettingsSetParams;
  static constexpr auto kFields = params::record<P>(
      "Params", params::field("max_failed_attempts", &P::max_failed_attempts),
      params::field("failed_attempts_window_minutes", &P::failed_attempts_window_minutes),
      params::field("lockout_duration_minutes", &P::lockout_duration_minutes),
      params::field("password_min_length", &P::password_min_length),
      params::field("password_require_uppercase", &P::password_require_uppercase),
      params::field("password_require_lowercase", &P::password_require_lowercase),
      params::field("password_require_digits", &P::password_require_digits),
      params::field("password_require_special", &P::password_require_special)).positional_in_full();
  // Every number below its bound, one line each.
  std::optional<std::string> validate() const;
};

// {} once row 1 holds the given values; -29101 when there is no row 1; -403 for a caller whose
// grants are all scoped.
boost::asio::awaitable<frame::MethodResult> auth_security_settings_set(frame::RouteContext& ctx,
                                                                            AuthSecuritySettingsSetParams params);
// Its route row, "auth-security-settings-set".
extern const frame::RouteRow kAuthSecuritySettingsSetRoute;

}  // namespace ndd::methods::auth_security_settings
