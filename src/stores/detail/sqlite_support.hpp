// What the SQLite stores share: running a body on SQLITE_CONN (alone or inside BEGIN IMMEDIATE),
// binding optional values, decoding columns by name, and the JSON text of their columns. Included
// by the stores' sources only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "db/error.hpp"
#include "stores/sqlite_context.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::stores::detail {

// The error side of a store body: a DbError of the pool or of a statement becomes DatabaseError
// with the error's text; a body may also fail with a DispatcherError of its own.
struct StoreFailure {
  error::DispatcherError error;
  StoreFailure(error::DispatcherError e) : error(std::move(e)) {}  // NOLINT: implicit by design
  StoreFailure(const db::DbError& e) : error(error::DispatcherError::DatabaseError(e.text())) {}  // NOLINT
};

template <class T>
using BodyResult = Result<T, StoreFailure>;

template <class F>
using BodyValue = typename std::invoke_result_t<F&, SQLite::Database&>::value_type;

template <class T>
Result<T, error::DispatcherError> unwrap(BodyResult<T> r) {
  if (!r) return unexpected(std::move(r.error().error));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Runs body(SQLite::Database&) -> BodyResult<T> on a connection of SQLITE_CONN; every statement
// of the body commits by itself. Fails with "SQLite connection not initialized" before anything
// else while the slot is empty.
template <class F>
boost::asio::awaitable<Result<BodyValue<F>, error::DispatcherError>> with_db(std::shared_ptr<const SqliteContext> ctx,
                                                                             F body) {
  auto pool = ctx->connection();
  if (!pool) co_return unexpected(std::move(pool.error()));
  co_return unwrap(co_await pool->with_connection(std::move(body)));
}

// The same inside one BEGIN IMMEDIATE transaction: the body's statements commit together when it
// succeeds and roll back when it fails, throws or its caller is cancelled. The write lock is
// taken first, so two such bodies on one row run one after the other.
template <class F>
boost::asio::awaitable<Result<BodyValue<F>, error::DispatcherError>> in_tx(std::shared_ptr<const SqliteContext> ctx,
                                                                           F body) {
  auto pool = ctx->connection();
  if (!pool) co_return unexpected(std::move(pool.error()));
  co_return unwrap(co_await pool->tx(std::move(body)));
}

// --- binding ---------------------------------------------------------------------------------

inline void bind_opt(SQLite::Statement& q, int index, const std::optional<std::string>& v) {
  if (v) {
    q.bind(index, *v);
  } else {
    q.bind(index);
  }
}
inline void bind_opt(SQLite::Statement& q, int index, const std::optional<std::int32_t>& v) {
  if (v) {
    q.bind(index, *v);
  } else {
    q.bind(index);
  }
}

// --- decoding by column name -------------------------------------------------------------------
// A required column that is NULL or of another type is a DbError whose text the stores carry in
// DatabaseError; an unknown column name throws the driver's error (turned into a DbError by the
// pool).

db::DbError null_column(std::string_view column);
db::DbError mistyped_column(std::string_view column, int sqlite_type, std::string_view wanted);

Result<std::string, db::DbError> text_col(const SQLite::Statement& q, const char* column);
Result<std::int32_t, db::DbError> i32_col(const SQLite::Statement& q, const char* column);
Result<std::int64_t, db::DbError> i64_col(const SQLite::Statement& q, const char* column);
// NULL is absent; a value of another type is an error.
Result<std::optional<std::string>, db::DbError> opt_text_col(const SQLite::Statement& q, const char* column);
Result<std::optional<std::int32_t>, db::DbError> opt_i32_col(const SQLite::Statement& q, const char* column);
// NULL and a value of another type are both absent.
std::optional<std::string> text_col_or_none(const SQLite::Statement& q, const char* column);
std::optional<std::int32_t> i32_col_or_none(const SQLite::Statement& q, const char* column);
// The same by position, for RETURNING lists read by index.
Result<std::int32_t, db::DbError> i32_at(const SQLite::Statement& q, int index);

// --- JSON columns ------------------------------------------------------------------------------

// Compact JSON text; a value that cannot be written (a string that is not UTF-8) is a
// SerializationError with the serialiser's message.
Result<std::string, error::DispatcherError> to_json_text(const nlohmann::json& value);
// Compact JSON array of strings.
Result<std::string, error::DispatcherError> string_list_json(const std::vector<std::string>& list);
// One JSON value, or none when the text does not parse.
std::optional<nlohmann::json> parse_json(std::string_view text);
// A JSON array of strings; anything else (bad JSON, another type, trailing text) is an empty list.
std::vector<std::string> parse_string_list(std::string_view text);

}  // namespace ndd::stores::detail
