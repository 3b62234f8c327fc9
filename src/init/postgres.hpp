// The two PostgreSQL pools of the service.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/result.hpp"
#include "db/pool.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::init {

// Opens the main pool (DATABASE_URL, POSTGRES_MAX/MIN_CONNECTIONS).
boost::asio::awaitable<Result<db::PgPool, error::DispatcherError>> init_postgres(const config::Config& cfg);
// Opens the security pool (SECURITY_DATABASE_URL, fixed 1-5 connections).
boost::asio::awaitable<Result<db::PgPool, error::DispatcherError>> init_security_postgres(const config::Config& cfg);

// Whether two pools reach the same database, judged by what the servers report
// (current_database(), inet_server_addr(), inet_server_port()), never by the URL text.
boost::asio::awaitable<Result<bool, error::DispatcherError>> same_database(db::PgPool a, db::PgPool b);

}  // namespace ndd::init
