/*
 * Implements MigrationConnection over a single SQLite connection taken from the pool. Statements
 * go through conn_, either as plain text with execute() or as a function given to run() when rows
 * or bound values are needed. Since every call uses that one connection, whatever happens between
 * begin() and commit() belongs to one transaction. in_tx_ remembers whether such a transaction was
 * started, and commit() and rollback() do nothing without it.
 */
#include "init/migrate/sqlite_connection.hpp"

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/sqlite/pool.hpp"

namespace ndd::init::migrate {

namespace {

using boost::asio::awaitable;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS seaql_migrations (version TEXT NOT NULL PRIMARY KEY, applied_at BIGINT NOT NULL)";

class SqliteMigrationConnection final : public MigrationConnection {
 public:
  explicit SqliteMigrationConnection(db::sqlite::SqliteConnection conn) : conn_(std::move(conn)) {}

  Backend backend() const noexcept override { return Backend::Sqlite; }

  awaitable<Result<void, db::DbError>> execute_unprepared(std::string sql) override {
    co_return co_await conn_.execute(std::move(sql));
  }

  awaitable<Result<void, db::DbError>> execute(std::string sql) override {
    co_return co_await conn_.execute(std::move(sql));
  }

  // Steps the statement once, so further rows are never read. The function captures `sql` by
  // reference, which holds because this coroutine stays suspended until run() is done.
  awaitable<Result<std::optional<MigrationRow>, db::DbError>> query_one(std::string sql) override {
    co_return co_await conn_.run([&](SQLite::Database& db) -> Result<std::optional<MigrationRow>, db::DbError> {
      SQLite::Statement st(db, sql);
      if (!st.executeStep()) return std::optional<MigrationRow>{};
      std::vector<std::pair<std::string, std::optional<std::string>>> cols;
      for (int i = 0; i < st.getColumnCount(); ++i) {
        auto col = st.getColumn(i);
        // NULL is kept apart from an empty string, which the getters of MigrationRow rely on.
        cols.emplace_back(st.getColumnName(i),
                          col.isNull() ? std::nullopt : std::optional<std::string>(col.getString()));
      }
      return std::optional<MigrationRow>(MigrationRow(std::move(cols)));
    });
  }

  awaitable<Result<void, db::DbError>> ensure_bookkeeping_table() override {
    co_return co_await conn_.execute(kCreateTable);
  }

  // The query sets no order; callers must not read the order of application from the result.
  awaitable<Result<std::vector<std::string>, db::DbError>> applied_versions() override {
    co_return co_await conn_.run([&](SQLite::Database& db) -> Result<std::vector<std::string>, db::DbError> {
      std::vector<std::string> out;
      SQLite::Statement st(db, "SELECT version FROM seaql_migrations");
      while (st.executeStep()) out.push_back(st.getColumn(0).getString());
      return out;
    });
  }

  awaitable<Result<void, db::DbError>> begin() override {
    // IMMEDIATE takes the write lock at once rather than at the first write, so a read made after
    // it cannot be outdated by another writer before the commit.
    auto r = co_await conn_.execute("BEGIN IMMEDIATE");
    if (r) in_tx_ = true;
    co_return r;
  }

  awaitable<Result<void, db::DbError>> commit() override {
    if (!in_tx_) co_return Result<void, db::DbError>{};
    auto r = co_await conn_.execute("COMMIT");
    // Cleared only on success: after a failed COMMIT the flag stays set, so the rollback() that
    // follows still acts.
    if (r) in_tx_ = false;
    co_return r;
  }

  awaitable<void> rollback() override {
    if (!in_tx_) co_return;
    in_tx_ = false;
    // A failed statement may already have ended the transaction; nothing more to undo then.
    co_await conn_.run([](SQLite::Database& db) -> Result<void, db::DbError> {
      // Autocommit is off only while a transaction is open. Without this check, ROLLBACK would
      // itself fail when SQLite has already ended the transaction.
      if (!sqlite3_get_autocommit(db.getHandle())) db.exec("ROLLBACK");
      return {};
    });
  }

  awaitable<Result<void, db::DbError>> record_version(std::string version, std::int64_t applied_at) override {
    co_return co_await conn_.run([&](SQLite::Database& db) -> Result<void, db::DbError> {
      // version is the primary key, so recording the same name twice fails instead of adding a
      // second row.
      SQLite::Statement st(db, "INSERT INTO seaql_migrations (version, applied_at) VALUES (?1, ?2)");
      st.bind(1, version);
      st.bind(2, static_cast<std::int64_t>(applied_at));
      st.exec();
      return {};
    });
  }

 private:
  db::sqlite::SqliteConnection conn_;
  bool in_tx_ = false;
};

}  // namespace

awaitable<Result<std::unique_ptr<MigrationConnection>, db::DbError>> open_sqlite_migration_connection(
    const db::sqlite::SqlitePool& pool) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return unexpected(conn.error());
  // The lease moves into the returned object and is held as long as that object lives.
  co_return std::unique_ptr<MigrationConnection>(std::make_unique<SqliteMigrationConnection>(std::move(*conn)));
}

}  // namespace ndd::init::migrate
