// Statements inside a pooled connection's transaction: parameters are always sent apart from
// the statement text, and rows are read by column name.
#pragma once

#include <atomic>
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/error.hpp"

namespace pqxx {
class transaction_base;
}

namespace ndd::db {

class StatementCache;

// A `timestamp with time zone` value in UTC, to the microsecond (the server's own resolution).
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// One statement parameter in PostgreSQL's text form; an empty value is SQL NULL.
class Param {
 public:
  Param(std::nullopt_t) {}
  Param(std::nullptr_t) {}
  Param(bool v) : text_(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Param(T v) : text_(std::to_string(v)) {}
  template <std::floating_point T>
  Param(T v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);  // shortest text that reads back exactly
    text_.emplace(buf, res.ptr);
  }
  Param(std::string v) : text_(std::move(v)) {}
  Param(std::string_view v) : text_(std::string(v)) {}
  Param(const char* v) : text_(std::string(v)) {}
  Param(const nlohmann::json& v);  // as JSON text, for json and jsonb columns
  Param(const core::Uuid& v) : text_(v.to_string()) {}
  // ISO text with the offset +00, read the same whatever the session's TimeZone.
  Param(Timestamp v);
  // A PostgreSQL array literal, for `= ANY($1)` and array columns.
  Param(const std::vector<std::string>& v);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Param(const std::vector<T>& v) {
    std::string s = "{";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) s += ',';
      s += std::to_string(v[i]);
    }
    text_.emplace(s + "}");
  }
  template <class T>
  Param(const std::optional<T>& v) {
    if (v) text_ = Param(*v).text_;
  }

  const std::optional<std::string>& text() const noexcept { return text_; }

 private:
  std::optional<std::string> text_;
};

namespace detail {
struct RowsData;
// Text to value; false when the text is not a T. Defined for the types Row::get accepts.
template <class T>
bool decode(std::string_view text, T& out);
template <> bool decode<std::string>(std::string_view, std::string&);
template <> bool decode<bool>(std::string_view, bool&);
template <> bool decode<std::int16_t>(std::string_view, std::int16_t&);
template <> bool decode<std::int32_t>(std::string_view, std::int32_t&);
template <> bool decode<std::int64_t>(std::string_view, std::int64_t&);
template <> bool decode<std::uint32_t>(std::string_view, std::uint32_t&);
template <> bool decode<std::uint64_t>(std::string_view, std::uint64_t&);
template <> bool decode<double>(std::string_view, double&);
template <> bool decode<float>(std::string_view, float&);
template <> bool decode<nlohmann::json>(std::string_view, nlohmann::json&);
template <> bool decode<core::Uuid>(std::string_view, core::Uuid&);
template <> bool decode<Timestamp>(std::string_view, Timestamp&);
}  // namespace detail

// One row of a result; it keeps the result it belongs to alive.
class Row {
 public:
  // The column's value, NULL as std::nullopt for std::optional<T>. An unknown column, a NULL
  // into a plain T or text that is not a T throws DecodeError, which the surrounding
  // transaction turns into its DbError and rolls back.
  // T: std::string, bool, std::int16_t, std::int32_t, std::int64_t, std::uint32_t,
  // std::uint64_t, double, float, nlohmann::json, core::Uuid, Timestamp, or std::optional of one
  // of them.
  template <class T>
  T get(std::string_view column) const {
    if constexpr (is_optional<T>::value) {
      auto text = raw(column);
      if (!text) return std::nullopt;
      return convert<typename T::value_type>(column, *text);
    } else {
      auto text = raw(column);
      if (!text) throw_null(column);
      return convert<T>(column, *text);
    }
  }

  bool is_null(std::string_view column) const { return !raw(column).has_value(); }
  bool has_column(std::string_view column) const;
  // The value's text as the server sent it, std::nullopt for NULL; throws DecodeError when
  // the column is unknown.
  std::optional<std::string_view> raw(std::string_view column) const;

 private:
  friend class Rows;
  Row(std::shared_ptr<const detail::RowsData> data, std::size_t index)
      : data_(std::move(data)), index_(index) {}

  template <class U>
  struct is_optional : std::false_type {};
  template <class U>
  struct is_optional<std::optional<U>> : std::true_type {};

  template <class T>
  T convert(std::string_view column, std::string_view text) const {
    T out{};
    if (!detail::decode<T>(text, out)) throw_bad_value(column, text);
    return out;
  }
  [[noreturn]] void throw_null(std::string_view column) const;
  [[noreturn]] void throw_bad_value(std::string_view column, std::string_view text) const;

  std::shared_ptr<const detail::RowsData> data_;
  std::size_t index_;
};

// The outcome of one statement: its rows and the number of rows it changed.
class Rows {
 public:
  Rows();
  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  // Rows inserted, updated or deleted by the statement.
  std::size_t affected_rows() const noexcept;
  Row operator[](std::size_t i) const { return Row(data_, i); }
  // The first row, or std::nullopt when there is none.
  std::optional<Row> first() const {
    if (empty()) return std::nullopt;
    return (*this)[0];
  }

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Rows* rows, std::size_t i) : rows_(rows), i_(i) {}
    Row operator*() const { return (*rows_)[i_]; }
    iterator& operator++() { ++i_; return *this; }
    iterator operator++(int) { auto t = *this; ++i_; return t; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Rows* rows_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

  explicit Rows(std::shared_ptr<const detail::RowsData> data) : data_(std::move(data)) {}

 private:
  std::shared_ptr<const detail::RowsData> data_;
};

// Thrown by Row::get when a column cannot be read as asked; the surrounding call turns it into
// its DbError: a Type error for a NULL in a required field, a Query error for a missing column or
// a value of another type.
class DecodeError : public std::exception {
 public:
  explicit DecodeError(DbError error) : error_(std::move(error)), what_(error_.text()) {}
  const char* what() const noexcept override { return what_.c_str(); }
  const DbError& error() const noexcept { return error_; }

 private:
  DbError error_;
  std::string what_;
};

// A statement runner bound to one pooled connection for the span of PgPool::tx (inside a
// transaction) or PgPool::with_connection (each statement on its own). Not copyable; it lives
// only for the call that hands it out and is used from that call's thread.
class Tx {
 public:
  // Why a call stops early. The caller's cancellation and the pool's canceller set it from
  // other threads while the body runs; from then on no further statement is sent.
  struct Interrupt {
    enum Reason : int { kNone = 0, kCancelled = 1, kDeadline = 2 };
    std::atomic<int> reason{kNone};
    // Set before the reason is read and a statement sent, so that a canceller which sets the
    // reason and then finds no statement running may leave the connection alone.
    std::atomic<bool> in_statement{false};
    std::optional<std::chrono::steady_clock::time_point> deadline;

    void cancel() noexcept {
      int none = kNone;
      reason.compare_exchange_strong(none, kCancelled);
    }
    // The reason, after recording a deadline that has passed.
    Reason check() noexcept {
      int r = reason.load();
      if (r == kNone && deadline && std::chrono::steady_clock::now() >= *deadline) {
        reason.compare_exchange_strong(r, kDeadline);
        r = reason.load();
      }
      return static_cast<Reason>(r);
    }
  };

  // The driver's side, set up by PgPool for the span of one call.
  struct Backend {
    pqxx::transaction_base& work;
    bool transactional;
    bool broken = false;  // the connection was lost: PgPool discards it afterwards
    Interrupt* interrupt = nullptr;
    // The error of the last statement when it failed: the transaction is aborted until a later
    // statement succeeds (ROLLBACK TO SAVEPOINT), and a COMMIT would only roll it back.
    std::optional<DbError> failed;
    std::string_view conflict;         // "40001" or "40P01" once a statement failed with it
    bool cancelled_on_server = false;  // a statement ended with 57014 after an interrupt
    StatementCache* statements = nullptr;  // the connection's prepared statements, when pooled
    // The largest statement sent (text and parameters) or row read, in bytes: the driver's
    // buffers have grown to hold it.
    std::size_t largest_message = 0;
  };
  explicit Tx(Backend& backend) : backend_(&backend) {}
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // Runs a statement with $1, $2, ... placeholders; every value travels as a parameter. Once the
  // call is cancelled or past its deadline, fails without sending the statement.
  template <class... Args>
  Result<Rows, DbError> exec(std::string_view sql, const Args&... args) {
    return exec_params(sql, {Param(args)...});
  }
  Result<Rows, DbError> exec_params(std::string_view sql, std::initializer_list<Param> params) {
    return exec_params(sql, std::vector<Param>(params));
  }
  // The same for a statement read for its rows: a failure is a Query error.
  template <class... Args>
  Result<Rows, DbError> query(std::string_view sql, const Args&... args) {
    auto r = exec_params(sql, {Param(args)...});
    if (!r) return unexpected(r.error().as(DbErrorKind::Query));
    return r;
  }
  // The same for a statement run for the rows it changes: a failure is an Execution error.
  template <class... Args>
  Result<Rows, DbError> execute(std::string_view sql, const Args&... args) {
    auto r = exec_params(sql, {Param(args)...});
    if (!r) return unexpected(r.error().as(DbErrorKind::Execution));
    return r;
  }
  Result<Rows, DbError> exec_params(std::string_view sql, const std::vector<Param>& params);

  // Takes the transaction-level advisory lock `key`, waiting for it (bounded by the
  // transaction's lock_timeout, if any); it is released when the transaction ends. Only inside
  // PgPool::tx; PgPool::tx_with_advisory_lock bounds the wait by default.
  Result<void, DbError> advisory_xact_lock(std::int64_t key);
  // The same without waiting: true when the lock was taken.
  Result<bool, DbError> try_advisory_xact_lock(std::int64_t key);

  // A quoted identifier for statements that take no parameters in a name's place
  // (CREATE DATABASE, DROP SCHEMA ...).
  std::string quote_name(std::string_view identifier) const;

  // Whether this runner is inside a transaction (PgPool::tx) or not (with_connection).
  bool in_transaction() const noexcept;

  // Runs body(*this) so that, when it fails, only what it did is taken back and the transaction
  // goes on (a savepoint around it); outside a transaction each statement stands alone anyway.
  // The body returns a Result whose error is a DbError.
  template <class F>
  auto savepoint(F&& body) -> std::invoke_result_t<F&, Tx&> {
    if (!in_transaction()) return body(*this);
    if (auto set = exec_params("SAVEPOINT ndd_step", {}); !set) return unexpected(std::move(set.error()));
    auto r = body(*this);
    auto end = exec_params(r ? "RELEASE SAVEPOINT ndd_step" : "ROLLBACK TO SAVEPOINT ndd_step", {});
    if (!end && r) return unexpected(std::move(end.error()));
    return r;
  }

 private:
  Backend* backend_;
};

namespace detail {
// The error of a call stopped by its caller's cancellation or by its deadline: before its body
// ran, or after (rolled back when in a transaction). SQLSTATE 57014 when the server cancelled
// a running statement for it.
DbError interrupted_error(Tx::Interrupt::Reason reason, bool body_started, bool transactional,
                          bool cancelled_on_server);
}  // namespace detail

}  // namespace ndd::db
