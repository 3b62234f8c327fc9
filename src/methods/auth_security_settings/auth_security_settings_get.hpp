// auth-security-settings-get: the login lockout and password policy; the lockout part only for a
// caller holding privilege 9001.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/route_context.hpp"

namespace ndd::methods::auth_security_settings {

// The privilege that shows the lockout policy as well.
inline constexpr std::int32_t kFullSettingsPrivilege = 9001;

// The eight settings (or the five of the password policy); -29101 when the table is empty.
boost::asio::awaitable<frame::MethodResult> auth_security_settings_get(frame::RouteContext& ctx);
// Its route row, "auth-security-settings-get".
extern const frame::RouteRow kAuthSecuritySettingsGetRoute;

}  // namespace ndd::methods::auth_security_settings
