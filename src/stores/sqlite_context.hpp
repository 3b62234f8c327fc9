// SQLITE_CONN: the request store database the SQLite stores work on, filled once when the
// dispatcher core starts, together with the clock they take `ts` from. Every store handle shares
// one context.
#pragma once

#include "core/result.hpp"
#include "core/set_once.hpp"
#include "db/sqlite/pool.hpp"
#include "stores/clock.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::stores {

class SqliteContext {
 public:
  explicit SqliteContext(StoreClock clock = {}) : clock_(std::move(clock)) {}

  // Fills the slot once. A second call keeps the first pool, drops the offered one and fails
  // with DatabaseError "SQLite connection already set".
  Result<void, error::DispatcherError> set_sqlite_connection(db::sqlite::SqlitePool pool);
  // The pool, or DatabaseError "SQLite connection not initialized" while the slot is empty.
  Result<db::sqlite::SqlitePool, error::DispatcherError> connection() const;

  const StoreClock& clock() const noexcept { return clock_; }

 private:
  core::SetOnce<db::sqlite::SqlitePool> slot_;
  StoreClock clock_;
};

}  // namespace ndd::stores
