// A database failure as a value: what the PostgreSQL layer hands back instead of throwing.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ndd::db {

// SQLSTATEs the pool and its callers act on.
inline constexpr std::string_view kSqlstateUniqueViolation = "23505";
inline constexpr std::string_view kSqlstateSerializationFailure = "40001";
inline constexpr std::string_view kSqlstateDeadlockDetected = "40P01";
inline constexpr std::string_view kSqlstateLockNotAvailable = "55P03";
inline constexpr std::string_view kSqlstateQueryCanceled = "57014";

// What the store layer makes of a failure, and the text it shows for it (DbError::text()).
enum class DbErrorKind : std::uint8_t {
  Driver,             // as the driver reported it: the text alone
  ConnectionAcquire,  // "Failed to acquire connection from pool: {}"
  Connection,         // "Connection Error: {}"
  Execution,          // a statement run for the rows it changes failed: "Execution Error: {}"
  Query,              // a reading statement failed, or a row could not be read: "Query Error: {}"
  Type,               // a value does not fit its field (NULL in a required column): "Type Error: {}"
  Json,               // "Json Error: {}"
  NotInserted,        // "None of the records are inserted"
  NotUpdated,         // "None of the records are updated"
  RecordNotFound,     // no row where the operation needs one: "RecordNotFound Error: {}"
  Custom,             // a store operation's own failure: "Custom Error: {}"
};

struct DbError {
  // Five-character SQLSTATE from the server; empty when the failure did not come from a statement
  // the server rejected (connection lost, driver failure).
  std::string sqlstate;
  // Name of the violated constraint when the server named one; otherwise empty.
  std::string constraint;
  // The server's primary message, or the driver's text.
  std::string message;
  // The driver's text ("error returned from database: <message>" for a statement the server
  // rejected), or the store operation's own text for the kinds it makes itself.
  std::string display;
  DbErrorKind kind = DbErrorKind::Driver;
  // The connection broke under the statement, or its outcome is unknown (the commit's answer was
  // lost with the connection).
  bool connection_lost = false;

  // The text logs and the area errors that carry database text show: `display` inside the
  // kind's frame.
  std::string text() const;
  // The same failure seen as `k` (a failed read becomes a Query error, a failed write an
  // Execution error); kinds the store made itself keep theirs.
  DbError as(DbErrorKind k) const;

  bool is_unique_violation() const noexcept { return sqlstate == kSqlstateUniqueViolation; }
  // A conflict with a concurrent transaction that running the transaction again may resolve.
  bool is_serialization_failure() const noexcept {
    return sqlstate == kSqlstateSerializationFailure || sqlstate == kSqlstateDeadlockDetected;
  }
  // A lock (row, table or advisory) not granted within lock_timeout.
  bool is_lock_not_available() const noexcept { return sqlstate == kSqlstateLockNotAvailable; }
  // The server cancelled the statement: statement_timeout, or a cancel request for a caller
  // that was cancelled or passed its deadline.
  bool is_query_canceled() const noexcept { return sqlstate == kSqlstateQueryCanceled; }
  // The database could not be reached or went away: no connection to be had, a connection lost,
  // or a server that is starting or shutting down. A later try may succeed.
  bool is_unavailable() const noexcept;

  // A failure of our own, outside any statement (no SQLSTATE).
  static DbError other(std::string text);
  // The store layer's own failures.
  static DbError custom(std::string text);
  static DbError record_not_found(std::string text);
  static DbError type_error(std::string text);
  static DbError json_error(std::string text);
  static DbError not_inserted();
  static DbError not_updated();
};

// A failure raised by libpqxx: a statement the server rejected (pqxx::sql_error, with its
// SQLSTATE and, for constraint violations, the constraint's name; a serialization failure or a
// deadlock, which libpqxx 6 reports without one, with 40001 or 40P01) or a connection failure;
// any other exception keeps its what() text.
DbError from_pqxx(const std::exception& e);

}  // namespace ndd::db

template <>
struct fmt::formatter<ndd::db::DbError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const ndd::db::DbError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
