// What the security-log methods share: their database-failure error and the check of the
// security database's pool.
#pragma once

#include <string_view>

#include "core/result.hpp"
#include "db/pool.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::services {
struct Services;
}

namespace ndd::methods::security {

// Logs "<context>: DB error: <text>" at ERROR and gives SecurityLogError::DbError carrying the
// text (code -24000, "Security log DB error: <text>").
error::DispatcherError db_error(std::string_view context, const db::DbError& error);

// The security database's pool; DatabaseError "Security PostgreSQL pool not initialized" (masked
// for the client) when that database was not opened.
Result<db::PgPool, error::DispatcherError> security_pool(const services::Services& services);

}  // namespace ndd::methods::security
