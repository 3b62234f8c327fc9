// The local SQLite store database: its directory, its connection pool and its migrations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/result.hpp"
#include "db/sqlite/pool.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::init {

// Opens the store pool (SQLITE_DATABASE_URL, SQLITE_MAX_CONNECTIONS, SQLITE_BUSY_TIMEOUT), creating
// the file's directory when the file is missing, and runs the SQLite migrations.
boost::asio::awaitable<Result<db::sqlite::SqlitePool, error::DispatcherError>> init_sqlite(const config::Config& cfg);

// The file path in a configured value: after "sqlite://" or "sqlite:" (each stripped as often as
// it repeats), without a query part; nothing for another scheme's URL; a bare value is the path.
std::optional<std::string> sqlite_path_from_url(std::string_view value);

// Creates the parent directory of `path` (and its missing ancestors) with mode 0750 when it
// does not exist.
Result<void, error::DispatcherError> ensure_sqlite_parent_dir(const std::string& path);

// A "sqlite:" value unchanged; anything else as "sqlite://{}?mode=rwc".
std::string normalize_sqlite_url(std::string_view value);

}  // namespace ndd::init
