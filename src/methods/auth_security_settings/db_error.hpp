// The one way the authentication-settings methods turn a failed database step into their error.
#pragma once

#include <string_view>

#include "error/dispatcher_error.hpp"

namespace ndd::db {
struct DbError;
}

namespace ndd::methods::auth_security_settings {

// Logs "<context>: DB error: <text>" at ERROR and gives AuthSecurityError::DbError carrying the
// text (code -29102; the client sees the database's own words).
error::DispatcherError db_error(std::string_view context, const db::DbError& error);

}  // namespace ndd::methods::auth_security_settings
