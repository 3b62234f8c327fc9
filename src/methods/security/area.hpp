// How the security event log methods report a failed database step (frame::area_db_error, method_tx).
#pragma once

#include "frame/route_context.hpp"
#include "error/security_log.hpp"

namespace ndd::methods::security {

inline constexpr frame::MethodArea kArea{
    "nivaro_dedezu_dispatcher::methods::security",
    [](std::string text) -> error::DispatcherError { return error::SecurityLogError::DbError(std::move(text)); }};

}  // namespace ndd::methods::security
