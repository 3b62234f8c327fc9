// The SQLite connection of a migration run: one leased connection of the store pool for the
// whole run; begin() is BEGIN IMMEDIATE, so a second process waits (busy time-out) instead of
// migrating alongside.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/error.hpp"
#include "init/migrate/step.hpp"

namespace ndd::db::sqlite {
class SqlitePool;
}

namespace ndd::init::migrate {

boost::asio::awaitable<Result<std::unique_ptr<MigrationConnection>, db::DbError>> open_sqlite_migration_connection(
    const db::sqlite::SqlitePool& pool);

}  // namespace ndd::init::migrate
