// What a migration step and the migration runner need of a database: the step interface, the
// statement handle a step works through, and the connection a run owns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/error.hpp"

namespace ndd::init::migrate {

// The SQL dialect a connection speaks.
enum class Backend { Postgres, Sqlite };

// One result row, every column kept as the text the database gave (NULL as nothing).
class MigrationRow {
 public:
  MigrationRow() = default;
  explicit MigrationRow(std::vector<std::pair<std::string, std::optional<std::string>>> columns)
      : columns_(std::move(columns)) {}

  // The column read as a boolean ("t"/"true"/"1", "f"/"false"/"0"); an unknown column, NULL or
  // other text is an error of the read.
  Result<bool, db::DbError> get_bool(std::string_view column) const;
  // The column read as a 64-bit signed integer; unknown column, NULL or other text is an error.
  Result<std::int64_t, db::DbError> get_i64(std::string_view column) const;
  Result<std::optional<std::string>, db::DbError> get_text(std::string_view column) const;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> columns_;
};

// The statement handle a step works through. During a run it is bound to the run's transaction,
// so everything a step does commits or rolls back with the run. No statement takes parameters:
// migration SQL is fixed text.
class SchemaManager {
 public:
  virtual ~SchemaManager() = default;
  virtual Backend backend() const noexcept = 0;
  // One text, possibly several statements, sent unchanged (a PostgreSQL simple query).
  virtual boost::asio::awaitable<Result<void, db::DbError>> execute_unprepared(std::string sql) = 0;
  // One statement.
  virtual boost::asio::awaitable<Result<void, db::DbError>> execute(std::string sql) = 0;
  // The first row of a query, or nothing when it gives none.
  virtual boost::asio::awaitable<Result<std::optional<MigrationRow>, db::DbError>> query_one(std::string sql) = 0;
};

// The connection of one migration run: the statement handle plus bookkeeping and the run's
// transaction. begin() also serialises the run against other instances migrating the same
// database (an advisory lock on PostgreSQL, BEGIN IMMEDIATE on SQLite).
class MigrationConnection : public SchemaManager {
 public:
  // Creates seaql_migrations when missing; an existing table is left as it is.
  virtual boost::asio::awaitable<Result<void, db::DbError>> ensure_bookkeeping_table() = 0;
  virtual boost::asio::awaitable<Result<std::vector<std::string>, db::DbError>> applied_versions() = 0;
  virtual boost::asio::awaitable<Result<void, db::DbError>> begin() = 0;
  virtual boost::asio::awaitable<Result<void, db::DbError>> commit() = 0;
  // Undoes everything since begin(); a no-op without an open transaction.
  virtual boost::asio::awaitable<void> rollback() = 0;
  virtual boost::asio::awaitable<Result<void, db::DbError>> record_version(std::string version,
                                                                          std::int64_t applied_at) = 0;
};

// One migration. Steps hold no state; the runner records a step under name() once up() has
// succeeded. down() is never called at start-up.
class MigrationStep {
 public:
  virtual ~MigrationStep() = default;
  virtual std::string_view name() const noexcept = 0;
  virtual boost::asio::awaitable<Result<void, db::DbError>> up(SchemaManager& manager) const = 0;
  virtual boost::asio::awaitable<Result<void, db::DbError>> down(SchemaManager& manager) const = 0;
};

using MigrationList = std::vector<std::unique_ptr<MigrationStep>>;

}  // namespace ndd::init::migrate
