/*
 * Decodes SQLite columns strictly and converts between JSON and column text. The column readers
 * test the stored type before they fetch the value, because SQLite would otherwise convert
 * silently, for example NULL or the text "abc" to the integer 0. The optional and the "or none"
 * variants build on the strict ones and differ in which failures they turn into an absent value.
 * Errors carry the column's name, so that the text alone shows where decoding failed.
 */
#include "stores/detail/sqlite_support.hpp"

#include <sqlite3.h>

#include <limits>

#include <fmt/format.h>

namespace ndd::stores::detail {

namespace {

std::string_view type_name(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    case SQLITE_NULL:
      return "NULL";
    default:
      return "unknown";
  }
}

// Shared by the readers by name and by position; the column argument serves only the error texts.
Result<std::int32_t, db::DbError> as_i32(const SQLite::Column& c, std::string_view column) {
  const int type = c.getType();
  if (type == SQLITE_NULL) return unexpected(null_column(column));
  if (type != SQLITE_INTEGER) return unexpected(mistyped_column(column, type, "a 32-bit integer"));
  const std::int64_t v = c.getInt64();
  // SQLite integers have up to 64 bits. 2147483648 is refused here, where the plain cast below
  // would make it -2147483648.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return unexpected(
        db::DbError::other(fmt::format("error occurred while decoding column \"{}\": {} is out of range for a "
                                       "32-bit integer",
                                       column, v))
            .as(db::DbErrorKind::Query));
  }
  return static_cast<std::int32_t>(v);
}

}  // namespace

db::DbError null_column(std::string_view column) {
  return db::DbError::type_error(fmt::format("A null value was encountered while decoding \"{}\"", column));
}

db::DbError mistyped_column(std::string_view column, int sqlite_type, std::string_view wanted) {
  return db::DbError::other(fmt::format("error occurred while decoding column \"{}\": cannot read {} as {}", column,
                                        type_name(sqlite_type), wanted))
      .as(db::DbErrorKind::Query);
}

Result<std::string, db::DbError> text_col(const SQLite::Statement& q, const char* column) {
  const auto c = q.getColumn(column);
  const int type = c.getType();
  if (type == SQLITE_NULL) return unexpected(null_column(column));
  // A stored integer 42 is refused as well, although SQLite could deliver it as the text "42".
  if (type != SQLITE_TEXT) return unexpected(mistyped_column(column, type, "text"));
  return c.getString();
}

Result<std::int32_t, db::DbError> i32_col(const SQLite::Statement& q, const char* column) {
  return as_i32(q.getColumn(column), column);
}

Result<std::int64_t, db::DbError> i64_col(const SQLite::Statement& q, const char* column) {
  const auto c = q.getColumn(column);
  const int type = c.getType();
  if (type == SQLITE_NULL) return unexpected(null_column(column));
  if (type != SQLITE_INTEGER) return unexpected(mistyped_column(column, type, "a 64-bit integer"));
  // No range test is needed, as an SQLite integer is at most a signed 64-bit value.
  return c.getInt64();
}

Result<std::optional<std::string>, db::DbError> opt_text_col(const SQLite::Statement& q, const char* column) {
  // NULL has to be caught first, since text_col() reports it as an error.
  if (q.getColumn(column).isNull()) return std::optional<std::string>{};
  auto v = text_col(q, column);
  if (!v) return unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

Result<std::optional<std::int32_t>, db::DbError> opt_i32_col(const SQLite::Statement& q, const char* column) {
  if (q.getColumn(column).isNull()) return std::optional<std::int32_t>{};
  auto v = i32_col(q, column);
  if (!v) return unexpected(v.error());
  return std::optional<std::int32_t>(*v);
}

std::optional<std::string> text_col_or_none(const SQLite::Statement& q, const char* column) {
  auto v = text_col(q, column);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// An integer outside the 32-bit range, such as 3000000000, is absent too, because each error of
// i32_col() is dropped.
std::optional<std::int32_t> i32_col_or_none(const SQLite::Statement& q, const char* column) {
  auto v = i32_col(q, column);
  if (!v) return std::nullopt;
  return *v;
}

// Columns count from 0, whereas the parameters of bind() count from 1. The name for error texts
// comes from the result column itself.
Result<std::int32_t, db::DbError> i32_at(const SQLite::Statement& q, int index) {
  const auto c = q.getColumn(index);
  return as_i32(c, c.getName());
}

Result<std::string, error::DispatcherError> to_json_text(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return unexpected(error::DispatcherError::SerializationError(e.what()));
  }
}

Result<std::string, error::DispatcherError> string_list_json(const std::vector<std::string>& list) {
  // The parentheses convert the vector itself into the array; an empty list gives "[]".
  return to_json_text(nlohmann::json(list));
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
  // With exceptions off, bad text gives a discarded value instead of a throw. The text "null" does
  // parse, so it returns a JSON null and not none.
  auto v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::vector<std::string> parse_string_list(std::string_view text) {
  auto v = parse_json(text);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    // One element of another type voids the whole list: ["a",1] gives an empty list, not ["a"].
    // The caller cannot tell this from a stored "[]".
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace ndd::stores::detail
