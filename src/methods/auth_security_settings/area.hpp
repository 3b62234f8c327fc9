// How the authentication security settings methods report a failed database step
// (dispatcher::area_db_error, method_tx).
#pragma once

#include "dispatcher/route_context.hpp"
#include "error/auth_security.hpp"

namespace ndd::methods::auth_security_settings {

inline constexpr dispatcher::MethodArea kArea{
    "nivaro_dedezu_dispatcher::methods::auth_security_settings",
    [](std::string text) -> error::DispatcherError { return error::AuthSecurityError::DbError(std::move(text)); }};

}  // namespace ndd::methods::auth_security_settings
