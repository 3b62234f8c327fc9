// Test support: capture the events that pass through the logger.
#pragma once

#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivaro_observability/log.hpp"

namespace nivaro_observability::testing {

// The value of the field called `name` among `fields`, null when there is none.
inline const FieldValue* find_field(const std::vector<Field>& fields, std::string_view name) {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

// A field's value as T; none when the field is missing (null) or holds another type.
template <class T>
std::optional<T> value_as(const FieldValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const T* v = std::get_if<T>(value)) return *v;
  return std::nullopt;
}

template <class T>
std::optional<T> value_as(const std::optional<FieldValue>& value) {
  return value_as<T>(value ? &*value : nullptr);
}

struct CapturedSpan {
  std::string name;
  std::vector<Field> fields;

  const FieldValue* field(std::string_view field_name) const { return find_field(fields, field_name); }
};

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  // The event's span: its explicit span, else the innermost span entered on its thread.
  std::optional<CapturedSpan> span;
  // That span and the spans it was opened in, outermost first; empty without a span.
  std::vector<CapturedSpan> span_scope;

  const FieldValue* field(std::string_view field_name) const { return find_field(fields, field_name); }
};

// While an instance lives, every event of at least `min_level` (whatever the filter says) is
// also recorded here. One capture at a time per process.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level min_level = Level::Trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  // Events whose message equals `message` exactly.
  std::vector<CapturedEvent> with_message(std::string_view message) const;
  void clear();
};

}  // namespace nivaro_observability::testing

namespace nivaro_observability {
// Lets test failures show a span as its names, outermost first: "request>db".
void PrintTo(const Span& span, std::ostream* os);
}  // namespace nivaro_observability
