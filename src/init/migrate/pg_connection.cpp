/*
 * Carries out migration SQL over one PostgreSQL connection, with each blocking call sent to a
 * worker pool and its exceptions returned as DbError values. The open transaction, work_, is the
 * state the calls share: begin creates it and takes the advisory lock, the calls that follow run
 * inside it, and commit or rollback removes it. With none open, statements take effect on their
 * own. The bookkeeping table is created in a transaction of its own, so that call belongs outside
 * begin and commit.
 */
#include "init/migrate/pg_connection.hpp"

#include <pqxx/pqxx>

#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/run_blocking.hpp"
#include "db/pool.hpp"
#include "init/migrate/runner.hpp"

namespace ndd::init::migrate {

namespace {

using boost::asio::awaitable;
using core::runtime::run_blocking;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS seaql_migrations (version varchar NOT NULL PRIMARY KEY, applied_at bigint NOT NULL)";

// Runs fn, turning a libpqxx exception into a DbError.
template <class T, class F>
Result<T, db::DbError> guarded(F&& fn) {
  try {
    if constexpr (std::is_void_v<T>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (const std::exception& e) {
    return unexpected(db::from_pqxx(e));
  }
}

// The lambdas given to the worker capture the SQL text and this object by reference, so both must
// outlive the blocking call; awaiting it in the same coroutine keeps the text in the frame.
class PgMigrationConnection final : public MigrationConnection {
 public:
  PgMigrationConnection(std::shared_ptr<core::runtime::BlockingPool> blocking, std::unique_ptr<pqxx::connection> conn)
      : blocking_(std::move(blocking)), conn_(std::move(conn)) {}

  ~PgMigrationConnection() override {
    // Runs on the destroying thread; nothing else uses the connection any more.
    if (work_) {
      // An exception that left a destructor would end the process, so a failed abort is swallowed.
      try {
        work_->abort();
      } catch (...) {
      }
    }
    // The transaction refers to the connection and has to go first.
    work_.reset();
    conn_.reset();
  }

  Backend backend() const noexcept override { return Backend::Postgres; }

  // The text goes out without parameters, which lets PostgreSQL accept several statements in one
  // call.
  awaitable<Result<void, db::DbError>> execute_unprepared(std::string sql) override {
    co_return co_await run_blocking(*blocking_, [&] {
      return guarded<void>([&] { with_tx([&](pqxx::transaction_base& t) { t.exec(sql); }); });
    });
  }

  awaitable<Result<void, db::DbError>> execute(std::string sql) override {
    co_return co_await execute_unprepared(std::move(sql));
  }

  // Only the first row is returned, and no row gives an empty optional rather than an error. A
  // NULL column becomes nullopt, distinct from an empty string: the row (7, NULL) yields "7" and
  // nullopt. Values are copied because the result set ends with the lambda.
  awaitable<Result<std::optional<MigrationRow>, db::DbError>> query_one(std::string sql) override {
    co_return co_await run_blocking(*blocking_, [&] {
      return guarded<std::optional<MigrationRow>>([&] {
        std::optional<MigrationRow> out;
        with_tx([&](pqxx::transaction_base& t) {
          auto r = t.exec(sql);
          if (r.empty()) return;
          std::vector<std::pair<std::string, std::optional<std::string>>> cols;
          for (pqxx::row::size_type i = 0; i < r.columns(); ++i) {
            const auto f = r[0][i];
            cols.emplace_back(r.column_name(i),
                              f.is_null() ? std::nullopt : std::optional<std::string>(f.c_str()));
          }
          out.emplace(std::move(cols));
        });
        return out;
      });
    });
  }

  awaitable<Result<void, db::DbError>> ensure_bookkeeping_table() override {
    co_return co_await run_blocking(*blocking_, [&] {
      return guarded<void>([&] {
        // Two instances creating the table at once would collide in the catalogue.
        pqxx::work w(*conn_);
        // The lock belongs to the transaction, so the commit frees it, and so does the rollback
        // when a statement throws.
        w.exec_params("SELECT pg_advisory_xact_lock($1)", kMigrationAdvisoryLockKey);
        w.exec(kCreateTable);
        w.commit();
      });
    });
  }

  awaitable<Result<std::vector<std::string>, db::DbError>> applied_versions() override {
    co_return co_await run_blocking(*blocking_, [&] {
      return guarded<std::vector<std::string>>([&] {
        std::vector<std::string> out;
        with_tx([&](pqxx::transaction_base& t) {
          // No order is asked for, so callers must not rely on one.
          for (const auto& row : t.exec("SELECT version FROM seaql_migrations")) out.emplace_back(row[0].c_str());
        });
        return out;
      });
    });
  }

  // Must be called with no transaction open, as libpqxx allows one at a time on a connection.
  // Taking the lock waits until another instance that holds it ends its transaction, so migration
  // runs follow one another.
  awaitable<Result<void, db::DbError>> begin() override {
    co_return co_await run_blocking(*blocking_, [&] {
      return guarded<void>([&] {
        work_ = std::make_unique<pqxx::work>(*conn_);
        try {
          work_->exec_params("SELECT pg_advisory_xact_lock($1)", kMigrationAdvisoryLockKey);
        } catch (...) {
          // Without this, work_ would stay set and later calls would run inside a transaction that
          // holds no lock.
          drop_work();
          throw;
        }
      });
    });
  }

  awaitable<Result<void, db::DbError>> commit() override {
    co_return co_await run_blocking(*blocking_, [&] {
      return guarded<void>([&] {
        if (!work_) return;
        // Moved out first, so work_ is empty even if the commit throws; a rollback after that
        // finds nothing to do. A commit with no open transaction succeeds.
        auto work = std::move(work_);
        work->commit();
      });
    });
  }

  awaitable<void> rollback() override {
    co_await run_blocking(*blocking_, [&] { drop_work(); });
  }

  awaitable<Result<void, db::DbError>> record_version(std::string version, std::int64_t applied_at) override {
    co_return co_await run_blocking(*blocking_, [&] {
      return guarded<void>([&] {
        // Inside a run, the version row shares the transaction of the migration's statements, so
        // both are kept or both are lost.
        with_tx([&](pqxx::transaction_base& t) {
          t.exec_params("INSERT INTO seaql_migrations (version, applied_at) VALUES ($1, $2)", version, applied_at);
        });
      });
    });
  }

 private:
  // Inside the run's transaction when one is open; otherwise each call stands alone.
  template <class F>
  void with_tx(F&& fn) {
    if (work_) {
      fn(*work_);
      return;
    }
    // Statements here commit as they run. The object ends with this call, leaving the connection
    // free for the next begin.
    pqxx::nontransaction n(*conn_);
    fn(n);
  }

  // Harmless to repeat: the second call finds work_ empty. It is cleared even when the abort
  // fails, for example on a lost connection.
  void drop_work() {
    if (!work_) return;
    try {
      work_->abort();
    } catch (...) {
    }
    work_.reset();
  }

  std::shared_ptr<core::runtime::BlockingPool> blocking_;
  std::unique_ptr<pqxx::connection> conn_;
  std::unique_ptr<pqxx::work> work_;
};

}  // namespace

awaitable<Result<std::unique_ptr<MigrationConnection>, db::DbError>> open_pg_migration_connection(
    const db::PgPool& pool) {
  // One thread: every call on the connection runs on it, one after the other.
  auto blocking = core::runtime::make_blocking_pool(1);
  const std::string url = pool.settings().url;
  // Connecting blocks too, so it also runs on the worker, and a refused connection comes back as a
  // DbError.
  auto conn = co_await run_blocking(*blocking, [&]() -> Result<std::unique_ptr<pqxx::connection>, db::DbError> {
    return guarded<std::unique_ptr<pqxx::connection>>([&] { return std::make_unique<pqxx::connection>(url); });
  });
  if (!conn) co_return unexpected(conn.error());
  co_return std::unique_ptr<MigrationConnection>(
      std::make_unique<PgMigrationConnection>(std::move(blocking), std::move(*conn)));
}

}  // namespace ndd::init::migrate
