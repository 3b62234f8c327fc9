/*
 * Turns both misuses of the set-once slot into a DatabaseError that stores can pass on: offering a
 * second pool, and asking for the pool before one was set.
 */
#include "stores/sqlite_context.hpp"

namespace ndd::stores {

Result<void, error::DispatcherError> SqliteContext::set_sqlite_connection(db::sqlite::SqlitePool pool) {
  if (!slot_.store(std::move(pool))) {
    return unexpected(error::DispatcherError::DatabaseError("SQLite connection already set"));
  }
  return {};
}

Result<db::sqlite::SqlitePool, error::DispatcherError> SqliteContext::connection() const {
  if (auto pool = slot_.load()) return std::move(*pool);
  return unexpected(error::DispatcherError::DatabaseError("SQLite connection not initialized"));
}

}  // namespace ndd::stores
