/*
 * Shared ground for the entity code: time stamp text, the image state words, SQL text built from
 * table declarations, and small helpers for results and errors. The parsers consume a string_view
 * from the front, and each step runs only if the one before it matched. The statement builders
 * look columns up in a TableDecl and pass one placeholder counter through their parts, so the
 * caller must bind parameters in the order in which the placeholders appear in the text.
 */
#include "db/entities/common.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace ndd::db::entities {

std::string prefixed_name(std::string_view prefix, std::string_view column) {
  std::string out;
  out.reserve(prefix.size() + column.size());
  out.append(prefix);
  out.append(column);
  return out;
}

// An embedded double quote is doubled, as SQL requires inside a quoted identifier: a"b becomes
// "a""b". The reserve covers just the two outer quotes, and the string grows if more are needed.
std::string quote_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// ---- Time stamps ------------------------------------------------------------------------------

std::string format_timestamptz(Timestamp ts) {
  // floor rounds towards the past, so times before 1970 still get a non-negative time of day: one
  // second before the epoch gives 1969-12-31 and 23:59:59.
  const auto days = std::chrono::floor<std::chrono::days>(ts);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss<std::chrono::microseconds> hms{ts - days};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

Timestamp utc_now() {
  // Cuts the clock down to microseconds, the resolution PostgreSQL stores, so a value can be
  // compared with its stored copy.
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::optional<Timestamp> parse_timestamptz(std::string_view text) {
  Timestamp out{};
  if (!detail::parse_timestamptz(text, out)) return std::nullopt;
  return out;
}

namespace detail {

namespace {

// Reads exactly `width` digits (or, with width 0, one or more) from the front of `s`.
bool take_number(std::string_view& s, int width, long long& out) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9' && (width == 0 || static_cast<int>(n) < width)) ++n;
  // A failed read leaves `s` untouched, here and on overflow below. With a width, too few digits
  // fail, while surplus digits stay in `s` for the next step to reject.
  if (n == 0 || (width != 0 && static_cast<int>(n) != width)) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + n, out);
  if (ec != std::errc{}) return false;
  s.remove_prefix(n);
  return true;
}

// Consumes the character only on a match, so callers can also use it to probe for an optional
// part.
bool take_char(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// "YYYY-MM-DD HH:MM:SS[.ffffff]" at the front of `s`, as microseconds since the epoch of a
// calendar without zone.
bool take_date_time(std::string_view& s, std::chrono::microseconds& out) {
  long long y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The year alone has no fixed width, because years after 9999 are written with more than four
  // digits.
  if (!take_number(s, 0, y) || !take_char(s, '-') || !take_number(s, 2, mo) || !take_char(s, '-') ||
      !take_number(s, 2, d) || !take_char(s, ' ') || !take_number(s, 2, h) || !take_char(s, ':') ||
      !take_number(s, 2, mi) || !take_char(s, ':') || !take_number(s, 2, sec)) {
    return false;
  }
  long long micros = 0;
  if (take_char(s, '.')) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    // A bare point is refused, and so are more than six digits, which microseconds could not hold.
    if (n == 0 || n > 6) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + n, micros);
    if (ec != std::errc{}) return false;
    // Scales a shortened fraction up to microseconds: ".5" reads as 5 with n = 1 and is multiplied
    // by ten five times, giving 500000.
    for (std::size_t i = n; i < 6; ++i) micros *= 10;
    s.remove_prefix(n);
  }
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)),
                                        std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // ok() rejects dates such as 30 February. Hour 24 and second 60 pass, and the sum below carries
  // them into the next day or minute.
  if (!ymd.ok() || h > 24 || mi > 59 || sec > 60) return false;
  const auto days = std::chrono::sys_days(ymd).time_since_epoch();
  out = std::chrono::duration_cast<std::chrono::microseconds>(days) + std::chrono::hours(h) +
        std::chrono::minutes(mi) + std::chrono::seconds(sec) + std::chrono::microseconds(micros);
  return true;
}

}  // namespace

bool parse_timestamptz(std::string_view text, Timestamp& out) {
  std::int32_t offset = 0;
  return parse_timestamptz(text, out, offset);
}

bool parse_timestamptz(std::string_view text, Timestamp& out, std::int32_t& utc_offset_seconds) {
  // PostgreSQL's infinities have no calendar form, so they map to the ends of the Timestamp range
  // with offset 0.
  if (text == "infinity") { out = Timestamp::max(); utc_offset_seconds = 0; return true; }
  if (text == "-infinity") { out = Timestamp::min(); utc_offset_seconds = 0; return true; }
  std::chrono::microseconds local{};
  if (!take_date_time(text, local)) return false;
  // The offset of the session's time zone: +HH, +HH:MM or +HH:MM:SS.
  if (text.empty() || (text.front() != '+' && text.front() != '-')) return false;
  const bool negative = text.front() == '-';
  text.remove_prefix(1);
  long long oh = 0, om = 0, os = 0;
  if (!take_number(text, 2, oh)) return false;
  if (take_char(text, ':')) {
    if (!take_number(text, 2, om)) return false;
    // Seconds are required only once a second colon was found; without it the offset ends after
    // the minutes.
    if (take_char(text, ':') && !take_number(text, 2, os)) return false;
  }
  if (!text.empty()) return false;  // BC dates and other styles are not ours
  auto offset = std::chrono::hours(oh) + std::chrono::minutes(om) + std::chrono::seconds(os);
  // Local time is UTC plus the offset, so a positive offset is subtracted: "2024-01-01
  // 02:00:00+02" gives midnight UTC and 7200, while "-05:30" adds five and a half hours and gives
  // -19800.
  out = Timestamp(negative ? local + offset : local - offset);
  utc_offset_seconds = static_cast<std::int32_t>(negative ? -offset.count() : offset.count());
  return true;
}

bool parse_timestamp(std::string_view text, LocalTimestamp& out) {
  if (text == "infinity") { out = LocalTimestamp::max(); return true; }
  if (text == "-infinity") { out = LocalTimestamp::min(); return true; }
  std::chrono::microseconds local{};
  // The whole text must be used up, so a value with a zone offset is refused and not silently read
  // as local time.
  if (!take_date_time(text, local) || !text.empty()) return false;
  out = LocalTimestamp(local);
  return true;
}

// Leaves by exception, so code reading a field needs no check after each one. The message carries
// both the column and the offending text.
void throw_bad_value(std::string_view column, std::string_view text) {
  throw DecodeError(
      DbError::other(fmt::format("error occurred while decoding column \"{}\": cannot read \"{}\" as the field's type",
                                 column, text))
          .as(DbErrorKind::Query));
}

}  // namespace detail

// ---- Enumerations -----------------------------------------------------------------------------

DbError unexpected_enum_value(std::string_view enum_name, std::string_view text) {
  return DbError::type_error(fmt::format("unexpected value for {} enum: {}", enum_name, text));
}

namespace {
// The position of each word is its numeric value: as_str indexes this array with value_ and parse
// casts the index back. Reorder or extend it only together with ImageState::Value.
constexpr std::string_view kImageStateWords[] = {"importing", "active", "partial_active", "failed",
                                                 "deleting"};
}  // namespace

std::string_view ImageState::as_str() const noexcept { return kImageStateWords[value_]; }

// The comparison is exact, including case, and a word outside the list is an error with no
// fallback state.
Result<ImageState, DbError> ImageState::parse(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kImageStateWords); ++i) {
    if (kImageStateWords[i] == text) return ImageState(static_cast<Value>(i));
  }
  return unexpected(unexpected_enum_value("ImageState", text));
}

Result<ImageState, DbError> ImageState::decode(const Row& row, std::string_view column) {
  return decode_prefixed(row, {}, column);
}

Result<ImageState, DbError> ImageState::decode_prefixed(const Row& row, std::string_view prefix,
                                                        std::string_view column) {
  // Two failures are kept apart: a column that cannot be read as text returns its own error, while
  // readable text with an unknown word fails in parse.
  auto text = decoding([&] { return field<std::string>(row, prefix, column); });
  if (!text) return unexpected(std::move(text.error()));
  return parse(*text);
}

// ---- Declarations and built statements --------------------------------------------------------

const ColumnDecl& TableDecl::column(std::string_view name) const {
  for (const auto& c : columns_) {
    if (c.name == name) return c;
  }
  // A statement naming an undeclared column is a mistake in this program, not in the data.
  std::fprintf(stderr, "column %.*s is not declared for table %.*s.%.*s\n", static_cast<int>(name.size()),
               name.data(), static_cast<int>(schema_.size()), schema_.data(), static_cast<int>(table_.size()),
               table_.data());
  std::abort();
}

std::string TableDecl::table_ref() const {
  return quote_identifier(schema_) + "." + quote_identifier(table_);
}

// Going through column() makes an undeclared name abort here and not reach the database as SQL.
std::string TableDecl::column_ref(std::string_view name) const {
  return quote_identifier(table_) + "." + quote_identifier(column(name).name);
}

// For table t, column id, read cast text and prefix "a_", the item is "t"."id"::text AS "a_id".
// The alias carries the prefix so that decode, given the same prefix, finds the column even in a
// join with equal column names.
std::string TableDecl::select_list(std::string_view prefix) const {
  std::string out;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const auto& c = columns_[i];
    if (i) out += ", ";
    out += column_ref(c.name);
    if (!c.read_cast.empty()) {
      out += "::";
      out += c.read_cast;
    }
    out += " AS ";
    out += quote_identifier(prefixed_name(prefix, c.name));
  }
  return out;
}

namespace {

// Takes the current number and advances `next`, so each call stands for exactly one parameter to
// bind.
std::string placeholder(const ColumnDecl& c, int& next) {
  std::string out = "$" + std::to_string(next++);
  if (!c.write_cast.empty()) {
    out += "::";
    out += c.write_cast;
  }
  return out;
}

// Continues numbering from `next`, which lets conditions follow a SET list. An empty `where` adds
// nothing, and the statement then covers the whole table.
void append_where(std::string& sql, const TableDecl& table, std::span<const Where> where, int& next) {
  for (std::size_t i = 0; i < where.size(); ++i) {
    const auto& w = where[i];
    const auto& c = table.column(w.column);
    sql += i == 0 ? " WHERE " : " AND ";
    sql += table.column_ref(c.name);
    switch (w.op) {
      case Where::Op::Eq:
        sql += " = " + placeholder(c, next);
        break;
      case Where::Op::IsDistinctFrom:
        // Unlike <>, this treats NULL as an ordinary value, so a NULL column does differ from a
        // non-NULL parameter.
        sql += " IS DISTINCT FROM " + placeholder(c, next);
        break;
      case Where::Op::IsNull:
        // The two NULL tests use no placeholder, so the caller must not bind a parameter for them.
        sql += " IS NULL";
        break;
      case Where::Op::IsNotNull:
        sql += " IS NOT NULL";
        break;
      case Where::Op::EqAny:
        // Binds one array parameter however many values it holds, and the column's write cast is
        // not applied. An empty array matches no row.
        sql += " = ANY($" + std::to_string(next++) + ")";
        break;
    }
  }
}

void append_returning(std::string& sql, const TableDecl& table, Returning returning) {
  if (returning == Returning::Nothing) return;
  sql += " RETURNING ";
  if (returning == Returning::Row) {
    sql += table.select_list();
    return;
  }
  // Only the key columns remain at this point. They keep their plain names as aliases, so they
  // read back without a prefix.
  const auto key = table.primary_key();
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i) sql += ", ";
    const auto& c = table.column(key[i]);
    sql += table.column_ref(c.name);
    if (!c.read_cast.empty()) {
      sql += "::";
      sql += c.read_cast;
    }
    sql += " AS " + quote_identifier(c.name);
  }
}

}  // namespace

std::string build_select(const TableDecl& table, std::span<const Where> where,
                         std::span<const OrderBy> order, bool limit_one) {
  std::string sql = "SELECT " + table.select_list() + " FROM " + table.table_ref();
  int next = 1;
  append_where(sql, table, where, next);
  for (std::size_t i = 0; i < order.size(); ++i) {
    sql += i == 0 ? " ORDER BY " : ", ";
    sql += table.column_ref(order[i].column);
    if (order[i].descending) sql += " DESC";
  }
  if (limit_one) sql += " LIMIT 1";
  return sql;
}

std::string build_update(const TableDecl& table, std::span<const Assign> set,
                         std::span<const Where> where, Returning returning) {
  // The target columns of SET take no table name.
  std::string sql = "UPDATE " + table.table_ref() + " SET ";
  int next = 1;
  for (std::size_t i = 0; i < set.size(); ++i) {
    const auto& c = table.column(set[i].column);
    if (i) sql += ", ";
    sql += quote_identifier(c.name) + " = ";
    // now() is evaluated by the server and takes no number: setting a, then b to now(), with a
    // condition on id gives a = $1, b = now() and id = $2.
    sql += set[i].now ? std::string("now()") : placeholder(c, next);
  }
  append_where(sql, table, where, next);
  append_returning(sql, table, returning);
  return sql;
}

std::string build_insert(const TableDecl& table, std::span<const std::string_view> columns,
                         std::size_t rows, std::string_view on_conflict, Returning returning) {
  std::string sql = "INSERT INTO " + table.table_ref() + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) sql += ", ";
    sql += quote_identifier(table.column(columns[i]).name);
  }
  sql += ") VALUES ";
  int next = 1;
  // Numbers run on across rows, so values are bound row by row: two rows of two columns give ($1,
  // $2), ($3, $4). Both counts must be at least 1 for valid SQL.
  for (std::size_t r = 0; r < rows; ++r) {
    if (r) sql += ", ";
    sql += "(";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) sql += ", ";
      sql += placeholder(table.column(columns[i]), next);
    }
    sql += ")";
  }
  // The conflict clause is copied in as it stands and must come before RETURNING, as the grammar
  // demands.
  if (!on_conflict.empty()) {
    sql += " ";
    sql += on_conflict;
  }
  append_returning(sql, table, returning);
  return sql;
}

// Without conditions this deletes every row of the table.
std::string build_delete(const TableDecl& table, std::span<const Where> where) {
  std::string sql = "DELETE FROM " + table.table_ref();
  int next = 1;
  append_where(sql, table, where, next);
  return sql;
}

// ---- Statement kinds --------------------------------------------------------------------------

Result<std::uint64_t, DbError> rows_affected_params(Tx& tx, std::string_view sql,
                                                    const std::vector<Param>& params) {
  auto rows = tx.exec_params(sql, params);
  // Failures are passed on under the Execution kind, and a statement that matches nothing is a
  // success with 0.
  if (!rows) return unexpected(rows.error().as(DbErrorKind::Execution));
  return static_cast<std::uint64_t>(rows->affected_rows());
}

// ---- Shared records ---------------------------------------------------------------------------

Result<IdNameRow, DbError> IdNameRow::decode(const Row& row, std::string_view prefix) {
  return decoding([&] {
    return IdNameRow{field<std::int32_t>(row, prefix, "id"), field<std::string>(row, prefix, "name")};
  });
}

// Comparing the constraint name lets a caller answer one expected conflict and still treat other
// unique violations as errors.
bool is_unique_violation_of(const DbError& error, std::string_view constraint) {
  return error.is_unique_violation() && error.constraint == constraint;
}

bool is_foreign_key_violation_of(const DbError& error, std::string_view constraint) {
  // 23503 is the SQLSTATE for foreign_key_violation.
  return error.sqlstate == "23503" && error.constraint == constraint;
}

}  // namespace ndd::db::entities
