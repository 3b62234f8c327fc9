// The PostgreSQL connection of a migration run: one connection of its own, opened with the
// pool's settings, so that multi-statement SQL goes out as one simple query and the run's
// transaction spans every step.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/error.hpp"
#include "init/migrate/step.hpp"

namespace ndd::db {
class PgPool;
}

namespace ndd::init::migrate {

// begin() takes the transaction-level advisory lock kMigrationAdvisoryLockKey first, so two
// instances never migrate one database at once.
boost::asio::awaitable<Result<std::unique_ptr<MigrationConnection>, db::DbError>> open_pg_migration_connection(
    const db::PgPool& pool);

}  // namespace ndd::init::migrate
