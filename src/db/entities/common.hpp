// What every entity store shares: table declarations and the statements built from them, reading
// a row's columns by name (optionally under a prefix such as "A_"), the three statement kinds
// (read one, read all, rows affected) and the text-valued enumerations.
//
// A record of one row has a decoder `static Result<Record, DbError> decode(const Row&,
// std::string_view prefix)`; read_one and read_all call it with an empty prefix. Inside a
// decoder, `field<T>(row, prefix, "column")` reads one column: a required column that holds NULL
// is a Type error naming the (prefixed) column, an unknown required column a Query error; an
// optional column (T = std::optional<U>) that is NULL or not in the result at all is absent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "db/error.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities {

// Value kinds that db::Row has no decoder of its own for, and how the stores carry them.
using Decimal = std::string;    // numeric, as decimal text (ZFS guids reach 20 digits)
using IpNetwork = std::string;  // inet or cidr, as the server writes it ("10.0.0.1", "10.0.0.0/24")
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;         // timestamptz, in UTC
using LocalTimestamp = std::chrono::local_time<std::chrono::microseconds>;  // timestamp

// ---- Names -------------------------------------------------------------------------------------

// The name a decoder looks for: the column itself, or the prefix directly followed by it.
std::string prefixed_name(std::string_view prefix, std::string_view column);
// The name enclosed in double quotes, a double quote inside it doubled.
std::string quote_identifier(std::string_view name);

// A time stamp as timestamptz input text, in UTC ("2026-01-02 03:04:05.000006+00").
std::string format_timestamptz(Timestamp ts);
// The dispatcher's own clock, to the microsecond; for the columns a store stamps itself instead
// of leaving them to the database's now().
Timestamp utc_now();
// PostgreSQL's ISO text of a timestamptz (any offset) as the instant it names, "infinity" and
// "-infinity" as the extreme time points; none for text of another shape.
std::optional<Timestamp> parse_timestamptz(std::string_view text);

// ---- Reading columns by name ------------------------------------------------------------------

namespace detail {
// PostgreSQL's ISO text of a timestamptz ("2026-01-02 03:04:05.123456+00", any offset) or of a
// timestamp without time zone; "infinity" and "-infinity" read as the extreme time points.
bool parse_timestamptz(std::string_view text, Timestamp& out);
// The same, also giving the offset the text was written in (0 for the infinities).
bool parse_timestamptz(std::string_view text, Timestamp& out, std::int32_t& utc_offset_seconds);
bool parse_timestamp(std::string_view text, LocalTimestamp& out);
[[noreturn]] void throw_bad_value(std::string_view column, std::string_view text);

template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};

template <class T>
T convert(const Row& row, const std::string& name, std::string_view text) {
  if constexpr (std::is_same_v<T, Timestamp>) {
    Timestamp out{};
    if (!parse_timestamptz(text, out)) throw_bad_value(name, text);
    return out;
  } else if constexpr (std::is_same_v<T, LocalTimestamp>) {
    LocalTimestamp out{};
    if (!parse_timestamp(text, out)) throw_bad_value(name, text);
    return out;
  } else {
    return row.get<T>(name);  // the row's own decoders; NULL was ruled out by the caller
  }
}
}  // namespace detail

// One column of `row` under `prefix` (see the top of this file). Throws db::DecodeError; wrap the
// decoder's body in `decoding`.
template <class T>
T field(const Row& row, std::string_view prefix, std::string_view column) {
  const std::string name = prefixed_name(prefix, column);
  if constexpr (detail::is_optional<T>::value) {
    if (!row.has_column(name)) return std::nullopt;
    const auto text = row.raw(name);
    if (!text) return std::nullopt;
    return detail::convert<typename T::value_type>(row, name, *text);
  } else {
    const auto text = row.raw(name);  // an unknown column throws the Query error
    if (!text) {
      throw DecodeError(DbError::type_error(
          fmt::format("A null value was encountered while decoding \"{}\"", name)));
    }
    return detail::convert<T>(row, name, *text);
  }
}

namespace detail {
template <class T>
struct is_db_result : std::false_type {};
template <class T>
struct is_db_result<Result<T, DbError>> : std::true_type {};
// What `decoding` returns for a body that returns R: R itself when it is already a Result.
template <class R>
using decoded_t = std::conditional_t<is_db_result<R>::value, R, Result<R, DbError>>;
}  // namespace detail

// Runs a decoder's body; a DecodeError it throws becomes the decoder's DbError. A body that
// returns a Result<T, DbError> of its own (a read that can also fail otherwise) is handed back
// as it is.
template <class F>
auto decoding(F&& body) -> detail::decoded_t<std::invoke_result_t<F&>> {
  try {
    return body();
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
}

// ---- Text-valued enumerations -----------------------------------------------------------------

// The Type error of a text that names no value of the enumeration `enum_name`.
DbError unexpected_enum_value(std::string_view enum_name, std::string_view text);

// The state of an OS image, stored as a word in the column `state`.
class ImageState {
 public:
  enum Value : std::uint8_t { Importing = 0, Active = 1, PartialActive = 2, Failed = 3, Deleting = 4 };

  constexpr ImageState(Value v) noexcept : value_(v) {}  // NOLINT: a state is its value
  constexpr Value value() const noexcept { return value_; }
  constexpr operator Value() const noexcept { return value_; }  // NOLINT: switch on it

  // "importing", "active", "partial_active", "failed", "deleting".
  std::string_view as_str() const noexcept;
  // The value of a stored word; any other text is the Type error
  // "unexpected value for ImageState enum: <text>".
  static Result<ImageState, DbError> parse(std::string_view text);
  // The column `column` of the row; NULL or an unknown column fail as a required column does.
  static Result<ImageState, DbError> decode(const Row& row, std::string_view column);
  // The same for the column `column` under `prefix` ("A_state").
  static Result<ImageState, DbError> decode_prefixed(const Row& row, std::string_view prefix,
                                                     std::string_view column);

 private:
  Value value_;
};

// ---- Table declarations -----------------------------------------------------------------------

struct ColumnDecl {
  std::string_view name;
  // The cast a built select reads the column with ("text" for an inet kept as text).
  std::string_view read_cast = {};
  // The cast applied to a value assigned to the column or compared with it ("inet").
  std::string_view write_cast = {};
};

// One table as the stores see it: schema, name, columns in order, primary key.
class TableDecl {
 public:
  constexpr TableDecl(std::string_view schema, std::string_view table,
                      std::span<const ColumnDecl> columns, std::span<const std::string_view> key)
      : schema_(schema), table_(table), columns_(columns), key_(key) {}

  constexpr std::string_view schema_name() const noexcept { return schema_; }
  constexpr std::string_view table_name() const noexcept { return table_; }
  constexpr std::span<const ColumnDecl> columns() const noexcept { return columns_; }
  constexpr std::span<const std::string_view> primary_key() const noexcept { return key_; }
  // The bare name of the column at `index` (declaration order, from 0).
  std::string_view column_name(std::size_t index) const { return columns_[index].name; }
  // The declaration of a column by name; a name the table does not declare is a programming
  // error and aborts.
  const ColumnDecl& column(std::string_view name) const;

  std::string quoted_table_name() const { return quote_identifier(table_); }
  std::string quoted_column_name(std::size_t index) const { return quote_identifier(column_name(index)); }
  // "schema"."table"
  std::string table_ref() const;
  // "table"."column"
  std::string column_ref(std::string_view column) const;
  // Every column in declaration order, each with its read cast and named `prefix` + column:
  // "t"."a" AS "A_a", "t"."lif"::text AS "A_lif", ...
  std::string select_list(std::string_view prefix = {}) const;

 private:
  std::string_view schema_;
  std::string_view table_;
  std::span<const ColumnDecl> columns_;
  std::span<const std::string_view> key_;
};

// A condition of a built statement on one declared column. Placeholders are numbered in the
// order values appear in the statement: assignments first, then conditions.
struct Where {
  enum class Op : std::uint8_t {
    Eq,              // "t"."c" = $n
    IsDistinctFrom,  // "t"."c" IS DISTINCT FROM $n
    IsNull,          // no value
    IsNotNull,       // no value
    EqAny,           // "t"."c" = ANY($n), $n an array
  };
  std::string_view column;
  Op op = Op::Eq;
};

struct OrderBy {
  std::string_view column;
  bool descending = false;
};

// An assignment of an update: the column set to the next placeholder, or to now().
struct Assign {
  std::string_view column;
  bool now = false;
};

enum class Returning : std::uint8_t { Nothing, Key, Row };

// SELECT <select_list> FROM <table> [WHERE ...] [ORDER BY ...] [LIMIT 1]
std::string build_select(const TableDecl& table, std::span<const Where> where,
                         std::span<const OrderBy> order = {}, bool limit_one = false);
// UPDATE <table> SET "c" = $1, ... [WHERE ...] [RETURNING <select_list>]
std::string build_update(const TableDecl& table, std::span<const Assign> set,
                         std::span<const Where> where, Returning returning = Returning::Nothing);
// INSERT INTO <table> ("a", "b") VALUES ($1, $2), ($3, $4) [<on_conflict>] [RETURNING ...];
// `on_conflict` is fixed text such as "ON CONFLICT (id) DO NOTHING".
std::string build_insert(const TableDecl& table, std::span<const std::string_view> columns,
                         std::size_t rows, std::string_view on_conflict = {},
                         Returning returning = Returning::Nothing);
// DELETE FROM <table> [WHERE ...]
std::string build_delete(const TableDecl& table, std::span<const Where> where);

// ---- Statement kinds --------------------------------------------------------------------------

// Read one: the first row decoded with R::decode, or nothing when there is none. A failed
// statement is a Query error.
template <class R>
Result<std::optional<R>, DbError> read_one_params(Tx& tx, std::string_view sql,
                                                  const std::vector<Param>& params) {
  auto rows = tx.exec_params(sql, params);
  if (!rows) return unexpected(rows.error().as(DbErrorKind::Query));
  auto row = rows->first();
  if (!row) return std::optional<R>();
  auto rec = R::decode(*row, {});
  if (!rec) return unexpected(std::move(rec.error()));
  return std::optional<R>(std::move(*rec));
}

// Read all: every row decoded in result order; the first row that fails to decode fails the
// whole read.
template <class R>
Result<std::vector<R>, DbError> read_all_params(Tx& tx, std::string_view sql,
                                                const std::vector<Param>& params) {
  auto rows = tx.exec_params(sql, params);
  if (!rows) return unexpected(rows.error().as(DbErrorKind::Query));
  std::vector<R> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto rec = R::decode(row, {});
    if (!rec) return unexpected(std::move(rec.error()));
    out.push_back(std::move(*rec));
  }
  return out;
}

// The first of rows already fetched, decoded with R::decode, or nothing when there are none; for
// stores that run the statement themselves to treat its failure their own way.
template <class R>
Result<std::optional<R>, DbError> decode_first(const Rows& rows) {
  auto row = rows.first();
  if (!row) return std::optional<R>();
  auto rec = R::decode(*row, {});
  if (!rec) return unexpected(std::move(rec.error()));
  return std::optional<R>(std::move(*rec));
}

// Every one of rows already fetched, in result order; the first that fails to decode fails all.
template <class R>
Result<std::vector<R>, DbError> decode_all(const Rows& rows) {
  std::vector<R> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    auto rec = R::decode(row, {});
    if (!rec) return unexpected(std::move(rec.error()));
    out.push_back(std::move(*rec));
  }
  return out;
}

// Rows affected: what the statement inserted, updated or deleted. A failure is an Execution
// error.
Result<std::uint64_t, DbError> rows_affected_params(Tx& tx, std::string_view sql,
                                                    const std::vector<Param>& params);

template <class R, class... Args>
Result<std::optional<R>, DbError> read_one(Tx& tx, std::string_view sql, const Args&... args) {
  return read_one_params<R>(tx, sql, std::vector<Param>{Param(args)...});
}
template <class R, class... Args>
Result<std::vector<R>, DbError> read_all(Tx& tx, std::string_view sql, const Args&... args) {
  return read_all_params<R>(tx, sql, std::vector<Param>{Param(args)...});
}
template <class... Args>
Result<std::uint64_t, DbError> rows_affected(Tx& tx, std::string_view sql, const Args&... args) {
  return rows_affected_params(tx, sql, std::vector<Param>{Param(args)...});
}

// Update of one whole record (a statement of build_update with Returning::Row): the record as
// stored, or "None of the records are updated" when no row matched.
template <class R>
Result<R, DbError> update_one_record(Tx& tx, std::string_view sql, const std::vector<Param>& params) {
  auto rec = read_one_params<R>(tx, sql, params);
  if (!rec) return unexpected(std::move(rec.error()));
  if (!*rec) return unexpected(DbError::not_updated());
  return std::move(**rec);
}

// Insert of one row that returns it (or its key record): "None of the records are inserted"
// when an ON CONFLICT ... DO NOTHING skipped it.
template <class R>
Result<R, DbError> insert_one_record(Tx& tx, std::string_view sql, const std::vector<Param>& params) {
  auto rec = read_one_params<R>(tx, sql, params);
  if (!rec) return unexpected(std::move(rec.error()));
  if (!*rec) return unexpected(DbError::not_inserted());
  return std::move(**rec);
}

// ---- Shared records ---------------------------------------------------------------------------

// Two columns of a catalogue table: `id` and `name`.
struct IdNameRow {
  std::int32_t id = 0;
  std::string name;

  static Result<IdNameRow, DbError> decode(const Row& row, std::string_view prefix);
};

// Whether the failure is the unique violation of the named constraint (SQLSTATE and the
// constraint field, never the message text).
bool is_unique_violation_of(const DbError& error, std::string_view constraint);
// Whether the failure is the foreign-key violation of the named constraint.
bool is_foreign_key_violation_of(const DbError& error, std::string_view constraint);

}  // namespace ndd::db::entities
