// How the security event log methods report a failed database step (dispatcher::area_db_error, method_tx).
#pragma once

#include "dispatcher/route_context.hpp"
#include "error/security_log.hpp"

namespace ndd::methods::security {

inline constexpr dispatcher::MethodArea kArea{
    "nivaro_dedezu_dispatcher::methods::security",
    [](std::string text) -> error::DispatcherError { return error::SecurityLogError::DbError(std::move(text)); }};

}  // namespace ndd::methods::security
