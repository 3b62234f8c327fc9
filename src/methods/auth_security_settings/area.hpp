// How the authentication security settings methods report a failed database step
// (frame::area_db_error, method_tx).
#pragma once

#include "frame/route_context.hpp"
#include "error/auth_security.hpp"

namespace ndd::methods::auth_security_settings {

inline constexpr frame::MethodArea kArea{
    "nivaro_dedezu_dispatcher::methods::auth_security_settings",
    [](std::string text) -> error::DispatcherError { return error::AuthSecurityError::DbError(std::move(text)); }};

}  // namespace ndd::methods::auth_security_settings
