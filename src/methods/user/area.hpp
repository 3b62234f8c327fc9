// How the user and role methods report a failed database step (frame::area_db_error, method_tx).
#pragma once

#include "frame/route_context.hpp"
#include "error/user.hpp"

namespace ndd::methods::user {

inline constexpr frame::MethodArea kArea{
    "nivaro_dedezu_dispatcher::methods::user",
    [](std::string text) -> error::DispatcherError { return error::UserError::DbError(std::move(text)); }};

}  // namespace ndd::methods::user
