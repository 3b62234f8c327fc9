/*
 * Converts values between C++ and PostgreSQL's text format and runs statements on a connection. A
 * Param renders its value as text, Tx::exec_params sends it, and Row::raw finds the text of a
 * column in the Rows that come back, which the decode specialisations parse. Rows and Row serve
 * results of both libpqxx and libpq by looking at pg first. exec_params also records in the
 * backend how the statement went: a broken connection, a conflict, a cancellation, the last error
 * and the largest message.
 */
#include "db/tx.hpp"

#include <cerrno>
#include <cstdlib>

#include <libpq-fe.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "db/pq_failure.hpp"
#include "db/statement_cache.hpp"

namespace ndd::db {

namespace detail {

// The rows of a statement run through libpqxx, or of one run on libpq directly (the pipelined
// connections), whichever `pg` says.
struct RowsData {
  pqxx::result result;
  std::shared_ptr<PGresult> pg;
};

// Takes ownership: the result is cleared when the last Rows sharing it goes. A null result leaves
// pg empty, so readers fall back to the default pqxx result, which has no rows.
Rows rows_of_pg_result(PGresult* result) {
  auto data = std::make_shared<RowsData>();
  data->pg = std::shared_ptr<PGresult>(result, PQclear);
  return Rows(std::move(data));
}

template <>
bool decode<std::string>(std::string_view text, std::string& out) {
  out.assign(text);
  return true;
}

template <>
bool decode<bool>(std::string_view text, bool& out) {
  if (text == "t" || text == "true") { out = true; return true; }
  if (text == "f" || text == "false") { out = false; return true; }
  return false;
}

namespace {
// The whole text must be one number in range. For an int16, "12" is read, while "12 ", "+12" and
// "40000" are refused; an unsigned type refuses a minus sign.
template <class T>
bool decode_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}
}  // namespace

template <> bool decode<std::int16_t>(std::string_view t, std::int16_t& o) { return decode_number(t, o); }
template <> bool decode<std::int32_t>(std::string_view t, std::int32_t& o) { return decode_number(t, o); }
template <> bool decode<std::int64_t>(std::string_view t, std::int64_t& o) { return decode_number(t, o); }
template <> bool decode<std::uint32_t>(std::string_view t, std::uint32_t& o) { return decode_number(t, o); }
template <> bool decode<std::uint64_t>(std::string_view t, std::uint64_t& o) { return decode_number(t, o); }
template <> bool decode<double>(std::string_view t, double& o) { return decode_number(t, o); }
template <> bool decode<float>(std::string_view t, float& o) { return decode_number(t, o); }

template <>
bool decode<nlohmann::json>(std::string_view text, nlohmann::json& out) {
  // With exceptions off, malformed text gives a discarded value, which is reported as false; out
  // has been overwritten by then.
  out = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return !out.is_discarded();
}

template <>
bool decode<core::Uuid>(std::string_view text, core::Uuid& out) {
  auto parsed = core::Uuid::parse(text);
  if (!parsed) return false;
  out = *parsed;
  return true;
}

namespace {
// Reads `n` decimal digits at `pos`, moving past them.
bool take_digits(std::string_view text, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

// Leaves pos alone when the character is not there, so callers can use it to try optional parts.
bool take_char(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}
}  // namespace

// The server's ISO output, "2024-01-01 03:00:00.6+03" or "...+05:30"; other date styles,
// infinities and years outside 0001..9999 are refused.
template <>
bool decode<Timestamp>(std::string_view text, Timestamp& out) {
  using namespace std::chrono;
  // One cursor moves through the text and each step must match. "2024-01-01 03:00:00.6+03" gives
  // 600000 microseconds and an offset of 10800 seconds, hence 00:00:00.6 UTC on the same day.
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!take_digits(text, pos, 4, y) || !take_char(text, pos, '-') ||
      !take_digits(text, pos, 2, mo) || !take_char(text, pos, '-') ||
      !take_digits(text, pos, 2, d)) {
    return false;
  }
  if (!take_char(text, pos, ' ') && !take_char(text, pos, 'T')) return false;
  if (!take_digits(text, pos, 2, h) || !take_char(text, pos, ':') ||
      !take_digits(text, pos, 2, mi) || !take_char(text, pos, ':') ||
      !take_digits(text, pos, 2, s)) {
    return false;
  }
  std::int64_t micros = 0;
  if (take_char(text, pos, '.')) {
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the sixth are skipped, not rounded: .1234567 gives 123456.
      if (digits < 6) {
        micros = micros * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return false;
    // Scales a short fraction up to microseconds: .25 is read as 25 and becomes 250000.
    for (; digits < 6; ++digits) micros *= 10;
  }
  // Text without an offset is taken as UTC.
  std::int64_t offset_secs = 0;
  if (pos < text.size()) {
    const char sign = text[pos++];
    if (sign != '+' && sign != '-') return false;
    int oh = 0, om = 0, os = 0;
    if (!take_digits(text, pos, 2, oh)) return false;
    // The minutes and seconds of an offset are optional, but a colon must be followed by two
    // digits.
    if (take_char(text, pos, ':') && !take_digits(text, pos, 2, om)) return false;
    if (take_char(text, pos, ':') && !take_digits(text, pos, 2, os)) return false;
    // The sign covers the whole offset: -05:30 is -19800 seconds, and subtracting it below moves
    // the time forward to UTC.
    offset_secs = (oh * 3600 + om * 60 + os) * (sign == '-' ? -1 : 1);
  }
  if (pos != text.size()) return false;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() catches days the calendar lacks, such as 2023-02-29. A leap second written as 60 is
  // refused.
  if (!ymd.ok() || y < 1 || h > 23 || mi > 59 || s > 59) return false;
  out = Timestamp(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(s) + microseconds(micros) -
        seconds(offset_secs);
  return true;
}

}  // namespace detail

namespace {

// The bytes of the largest row of `r`: the server sends each row as a message of its own.
std::size_t largest_row(const pqxx::result& r) {
  std::size_t largest = 0;
  const auto columns = r.columns();
  for (const auto& row : r) {
    std::size_t size = 0;
    // Counts the bytes of the values only, without the protocol's framing; a null adds nothing.
    for (pqxx::row::size_type c = 0; c < columns; ++c) size += row[c].size();
    largest = std::max(largest, size);
  }
  return largest;
}

}  // namespace

// --- Param -------------------------------------------------------------------------------------

Param::Param(const nlohmann::json& v) : text_(v.dump()) {}

Param::Param(Timestamp v) {
  using namespace std::chrono;
  // floor, not a truncating cast, keeps the time of day positive before 1970: one microsecond
  // before the epoch becomes 1969-12-31 23:59:59.999999+00.
  const auto day_start = floor<days>(v);
  const year_month_day ymd(day_start);
  const hh_mm_ss<microseconds> time(v - day_start);
  text_.emplace(fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", static_cast<int>(ymd.year()),
                            static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                            time.hours().count(), time.minutes().count(), time.seconds().count(),
                            time.subseconds().count()));
}

Param::Param(const std::vector<std::string>& v) {
  // Every element quoted, so commas, braces, blanks and the word NULL stay plain text.
  std::string s = "{";
  // Builds a PostgreSQL array literal. The elements a"b and NULL give {"a\"b","NULL"}, and an
  // empty vector gives {}.
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ',';
    s += '"';
    for (char c : v[i]) {
      if (c == '"' || c == '\\') s += '\\';
      s += c;
    }
    s += '"';
  }
  text_.emplace(s + "}");
}

// --- Rows and Row ------------------------------------------------------------------------------

Rows::Rows() : data_(std::make_shared<detail::RowsData>()) {}

std::size_t Rows::size() const noexcept {
  if (data_->pg) return static_cast<std::size_t>(PQntuples(data_->pg.get()));
  return data_->result.size();
}

std::size_t Rows::affected_rows() const noexcept {
  // libpq gives this count as text, empty for commands that have none, which reads as 0.
  if (data_->pg) return std::strtoull(PQcmdTuples(data_->pg.get()), nullptr, 10);
  return data_->result.affected_rows();
}

namespace {
// The column's number, or -1; pqxx's own lookup throws, and an unknown name is ours to report.
int column_index(const pqxx::result& r, std::string_view column) {
  for (pqxx::row::size_type i = 0; i < r.columns(); ++i) {
    if (column == r.column_name(i)) return static_cast<int>(i);
  }
  return -1;
}
}  // namespace

namespace {
// Names are compared exactly, case included, and the first match wins when two columns share a
// name.
int column_index(const PGresult* r, std::string_view column) {
  const int n = PQnfields(r);
  for (int i = 0; i < n; ++i) {
    if (column == PQfname(r, i)) return i;
  }
  return -1;
}
}  // namespace

bool Row::has_column(std::string_view column) const {
  if (data_->pg) return column_index(data_->pg.get(), column) >= 0;
  return column_index(data_->result, column) >= 0;
}

// Tells three cases apart: an unknown column throws, a null gives nullopt, and a value gives a
// view. The view points into the result's own memory, so it must not outlive the result.
std::optional<std::string_view> Row::raw(std::string_view column) const {
  if (const PGresult* pg = data_->pg.get()) {
    const int col = column_index(pg, column);
    if (col < 0)
      throw DecodeError(DbError::other(fmt::format("no column found for name: {}", column)).as(DbErrorKind::Query));
    const int row = static_cast<int>(index_);
    // Must be asked first: PQgetvalue returns an empty string for a null, which would pass for
    // real empty text.
    if (PQgetisnull(pg, row, col)) return std::nullopt;
    return std::string_view(PQgetvalue(pg, row, col), static_cast<std::size_t>(PQgetlength(pg, row, col)));
  }
  const auto& r = data_->result;
  int col = column_index(r, column);
  if (col < 0) throw DecodeError(DbError::other(fmt::format("no column found for name: {}", column)).as(DbErrorKind::Query));
  auto field = r[static_cast<pqxx::result::size_type>(index_)][static_cast<pqxx::row::size_type>(col)];
  if (field.is_null()) return std::nullopt;
  return std::string_view(field.c_str(), field.size());
}

void Row::throw_null(std::string_view column) const {
  throw DecodeError(DbError::type_error(fmt::format("A null value was encountered while decoding \"{}\"", column)));
}

void Row::throw_bad_value(std::string_view column, std::string_view text) const {
  throw DecodeError(DbError::other(fmt::format("error occurred while decoding column \"{}\": cannot read \"{}\" as the field's type", column, text)).as(DbErrorKind::Query));
}

// --- Tx ----------------------------------------------------------------------------------------

namespace detail {

// The wording depends on how far the call got: not started, inside a transaction that was rolled
// back, or running on its own. Only a statement the server really cancelled carries the SQLSTATE
// and the extra note in display.
DbError interrupted_error(Tx::Interrupt::Reason reason, bool body_started, bool transactional,
                          bool cancelled_on_server) {
  const bool deadline = reason == Tx::Interrupt::kDeadline;
  std::string text;
  if (!body_started) {
    text = deadline ? "PostgreSQL call passed its deadline" : "PostgreSQL call was cancelled";
  } else if (transactional) {
    text = deadline ? "PostgreSQL transaction passed its deadline and was rolled back"
                    : "PostgreSQL transaction was cancelled and rolled back";
  } else {
    text = deadline ? "PostgreSQL call passed its deadline while it ran"
                    : "PostgreSQL call was cancelled while it ran";
  }
  auto out = DbError::other(text);
  if (cancelled_on_server) {
    out.sqlstate = std::string(kSqlstateQueryCanceled);
    out.display += "; its running statement was cancelled on the server";
  }
  return out;
}

}  // namespace detail

Result<Rows, DbError> Tx::exec_params(std::string_view sql, const std::vector<Param>& params) {
  // Clears the flag on every way out, including the early return and the error path.
  struct InStatement {
    Interrupt* interrupt;
    ~InStatement() {
      if (interrupt) interrupt->in_statement.store(false);
    }
  } in_statement{backend_->interrupt};
  if (auto* stop = backend_->interrupt) {
    // Raised before the check, so an interrupt that arrives between the two finds the flag already
    // set.
    stop->in_statement.store(true);
    if (auto reason = stop->check(); reason != Interrupt::kNone) {
      return unexpected(detail::interrupted_error(reason, true, backend_->transactional,
                                                  backend_->cancelled_on_server));
    }
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  std::size_t sent = sql.size();
  for (const auto& p : params) {
    // These pointers borrow from params, which must stay alive until the call returns. A null
    // pointer is sent as SQL NULL.
    values.push_back(p.text() ? p.text()->c_str() : nullptr);
    if (p.text()) sent += p.text()->size();
  }
  // Recorded before sending, so a statement that fails counts too. A 30-byte statement with the
  // parameters "42" and NULL counts as 32.
  backend_->largest_message = std::max(backend_->largest_message, sent);
  try {
    auto data = std::make_shared<detail::RowsData>();
    if (backend_->statements != nullptr && StatementCache::cacheable(sql)) {
      // The name belongs to the cache entry and holds only until that entry is dropped, so it is
      // used at once.
      const auto& name = backend_->statements->name_for(backend_->work.conn(), sql);
      data->result = backend_->work.exec_prepared(name, pqxx::prepare::make_dynamic_params(values));
    } else {
      data->result = backend_->work.exec_params(std::string(sql), pqxx::prepare::make_dynamic_params(values));
    }
    // failed describes the latest statement run, so a success clears an earlier error.
    backend_->failed.reset();
    backend_->largest_message = std::max(backend_->largest_message, largest_row(data->result));
    return Rows(std::move(data));
  } catch (const std::exception& e) {
    // Only ever raised here; a later success does not clear it.
    if (is_broken(e)) backend_->broken = true;
    auto error = from_pqxx(e);
    // A table changed under a prepared statement ("cached plan must not change result type"):
    // the next run prepares it again.
    if (backend_->statements != nullptr && error.sqlstate == "0A000") backend_->statements->forget(sql);
    if (error.is_serialization_failure()) {
      // Keeps which of the two conflicts occurred; it is not reset by later statements.
      backend_->conflict = error.sqlstate == kSqlstateDeadlockDetected ? kSqlstateDeadlockDetected
                                                                       : kSqlstateSerializationFailure;
    }
    // The server reports the same error for its own statement time-out, so it counts as our
    // cancellation only when the interrupt has a reason set. interrupted_error mentions it on
    // later calls.
    if (error.is_query_canceled() && backend_->interrupt &&
        backend_->interrupt->check() != Interrupt::kNone) {
      backend_->cancelled_on_server = true;
    }
    backend_->failed = error;
    return unexpected(std::move(error));
  }
}

// Waits until the lock is free. PostgreSQL releases it when the transaction ends, so there is no
// matching unlock.
Result<void, DbError> Tx::advisory_xact_lock(std::int64_t key) {
  auto r = exec("SELECT pg_advisory_xact_lock($1)", key);
  if (!r) return unexpected(r.error());
  return {};
}

// Does not wait: a lock held elsewhere comes back as the value false, not as an error. The SELECT
// yields exactly one row, so index 0 exists.
Result<bool, DbError> Tx::try_advisory_xact_lock(std::int64_t key) {
  auto r = exec("SELECT pg_try_advisory_xact_lock($1) AS locked", key);
  if (!r) return unexpected(r.error());
  return (*r)[0].get<bool>("locked");
}

// For table and column names, which cannot be sent as parameters; values belong in a Param.
std::string Tx::quote_name(std::string_view identifier) const {
  return backend_->work.quote_name(std::string(identifier));
}

bool Tx::in_transaction() const noexcept { return backend_->transactional; }

}  // namespace ndd::db
