// Spans: named contexts with fields (a request, a callback) that the events logged inside them
// carry. A span is entered on a thread with SpanGuard; a coroutine that moves between threads
// gets its span from the executor it runs on (asio_span.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivaro_observability/field.hpp"

namespace nivaro_observability {

// The fields of a span as they stood at one moment: a later record() on the span makes a new set
// and leaves this one as it is, so it can be read on any thread for as long as it is held.
class SpanFields {
 public:
  SpanFields() noexcept = default;  // no fields

  const Field* begin() const noexcept { return fields_ ? fields_->data() : nullptr; }
  const Field* end() const noexcept { return fields_ ? fields_->data() + fields_->size() : nullptr; }
  std::size_t size() const noexcept { return fields_ ? fields_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  const Field& operator[](std::size_t i) const noexcept { return (*fields_)[i]; }
  // The value of the field called `name`, null when there is none; valid while this set is held.
  const FieldValue* find(std::string_view name) const noexcept;

 private:
  friend class Span;
  explicit SpanFields(std::shared_ptr<const std::vector<Field>> fields) noexcept : fields_(std::move(fields)) {}
  std::shared_ptr<const std::vector<Field>> fields_;
};

// A handle to a span: a name, fields and the span it was opened in (its parent). Copies share one
// set of data, so a span can be handed to other threads and outlive whatever made it. Name and
// parent are fixed; a field's value can be recorded later, and every copy sees it from then on.
// Making a span formats nothing: its fields are written only with an event inside it. A
// default-made Span is no span.
class Span {
 public:
  Span() noexcept = default;
  // The parent is the span entered on this thread at the moment (none when there is none).
  explicit Span(std::string name, std::initializer_list<Field> fields = {});
  explicit Span(std::string name, std::vector<Field> fields);
  // A span without a parent, wherever it is made.
  static Span root(std::string name, std::initializer_list<Field> fields = {});
  static Span child_of(const Span& parent, std::string name, std::initializer_list<Field> fields = {});
  // The innermost span entered on this thread; no span when there is none.
  static Span current();

  explicit operator bool() const noexcept { return data_ != nullptr; }
  std::string_view name() const noexcept;  // empty for no span
  // The fields as they are now: those the span was made with, in their order and with the values
  // recorded since, then those first recorded later, in the order of their first record.
  SpanFields fields() const noexcept;
  // A copy of the value of the field called `name`; none when the span has no such field.
  std::optional<FieldValue> field(std::string_view name) const;
  const Span& parent() const noexcept;  // no span for a root span and for no span

  // Sets the field called `name` to `value` in place, or appends it when the span has none. Safe
  // while other threads read the span's fields: an event sees the fields either before or after
  // the change, never part of it. Nothing happens on no span.
  void record(std::string_view name, FieldValue value) const;

  // Identity: copies of one span are equal, two spans made alike are not.
  friend bool operator==(const Span& a, const Span& b) noexcept { return a.data_ == b.data_; }

 private:
  struct Data;
  explicit Span(std::shared_ptr<const Data> data) noexcept : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

// Enters a span on this thread for the life of the guard; spans entered inside it nest on top.
// Events logged on this thread meanwhile carry the innermost one. Do not keep a guard across a
// coroutine's suspension point on a plain executor: the span would stay open on that thread for
// whatever runs there next. A coroutine on a span executor (asio_span.hpp) may, but the span
// counts only until the suspension: each step of the coroutine starts with the executor's span.
class [[nodiscard]] SpanGuard {
 public:
  explicit SpanGuard(Span span);
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

 private:
  std::uint64_t id_;
};

// For whatever runs units of work on a thread (an executor's handlers, a job of a pool): runs
// one unit under `span` and, when it ends, puts this thread's open spans back exactly as they
// were, dropping anything the unit left open. With no span, the unit runs outside the spans
// open on the thread.
class [[nodiscard]] SpanTaskScope {
 public:
  explicit SpanTaskScope(const Span& span);
  ~SpanTaskScope();
  SpanTaskScope(const SpanTaskScope&) = delete;
  SpanTaskScope& operator=(const SpanTaskScope&) = delete;

 private:
  std::size_t depth_;
};

}  // namespace nivaro_observability
