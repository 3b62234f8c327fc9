// Event formats: JSON lines for the daily files, compact and pretty lines for file and console.
#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "internal.hpp"

namespace nivaro_observability::detail {
namespace {

// Turns one event into text in three shapes: a JSON object on one line, a compact line and a
// multi-line block. Each format function builds its string front to back through the append
// helpers. JSON strings are escaped by append_json_string; the message, field names and string
// values of the other two shapes go through append_escaped. Span fields are read at formatting
// time, so values recorded up to then appear. The date helpers build and recognise daily file
// names, in UTC like the timestamps.
void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x80) {
      // Copy valid multi-byte sequences; an invalid byte becomes U+FFFD so the line stays JSON.
      std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      // The length test comes first so that the view never reaches past the end: a lone 0xC3 as
      // the last byte announces 2 bytes with 1 left and is replaced. A stray continuation byte
      // such as 0x80 gets length 0 and is replaced too.
      if (len != 0 && static_cast<std::size_t>(end - p) >= len &&
          is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p), len))) {
        out.append(reinterpret_cast<const char*>(p), len);
        p += len;
      } else {
        out.append("\\ufffd");
        ++p;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (c < 0x20) fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        else out.push_back(static_cast<char>(c));
    }
    ++p;
  }
  out.push_back('"');
}

void append_json_value(std::string& out, const FieldValue& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) append_json_string(out, x);
        else if constexpr (std::is_same_v<T, bool>) out.append(x ? "true" : "false");
        else if constexpr (std::is_same_v<T, double>) {
          // JSON has no notation for NaN or infinity; writing them as numbers would make the line
          // unparsable.
          if (std::isfinite(x)) fmt::format_to(std::back_inserter(out), "{}", x);
          else out.append("null");
        } else fmt::format_to(std::back_inserter(out), "{}", x);
      },
      v);
}

// Text of the line formats with its control characters (C0 and DEL) as visible escapes, so that
// no value can end the line or start a forged one.
void append_escaped(std::string& out, std::string_view s) {
  // `from` marks the start of the run not yet copied. For "a", newline, "b" the loop copies "a" at
  // i = 1, writes the visible escape and sets `from` to 2; the last append adds "b". Bytes from
  // 0x80 up count as ordinary text, so UTF-8 stays intact.
  std::size_t from = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != 0x7f) continue;
    out.append(s.substr(from, i - from));
    from = i + 1;
    switch (c) {
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
  }
  // When the last character was a control character, `from` equals the size, which substr accepts
  // and answers with an empty view.
  out.append(s.substr(from));
}

void append_plain_value(std::string& out, const FieldValue& v) {
  std::visit(
      [&out](const auto& x) {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) append_escaped(out, x);
        else fmt::format_to(std::back_inserter(out), "{}", x);
      },
      v);
}

// A location counts only when it has both a file name and a non-zero line; otherwise the formats
// leave it out altogether.
bool has_location(const EventView& ev) { return ev.file != nullptr && ev.file[0] != '\0' && ev.line != 0; }

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// The padded level, as in "  INFO " / " ERROR ", optionally coloured.
void append_level(std::string& out, Level level, bool color) {
  if (color) out.append(level_color(level));
  // The padding covers the name alone, since the colour codes are written outside it; the columns
  // line up with colour on or off.
  fmt::format_to(std::back_inserter(out), "{:>5}", level_name(level));
  if (color) out.append(kReset);
}

void append_styled(std::string& out, std::string_view style, std::string_view text, bool color) {
  if (color) out.append(style);
  out.append(text);
  if (color) out.append(kReset);
}

void append_styled_escaped(std::string& out, std::string_view style, std::string_view text, bool color) {
  if (color) out.append(style);
  append_escaped(out, text);
  if (color) out.append(kReset);
}

// The event's span and the spans it was opened in, outermost first.
std::vector<const Span*> span_scope(const EventView& ev) {
  // The result points into the event's span and its ancestors and copies nothing, so it is valid
  // only while that span is held.
  std::vector<const Span*> scope;
  if (ev.span == nullptr) return scope;
  // The walk goes from the innermost span to the first parent that is no span, hence the reversal
  // afterwards. An event holding a default-made span gives an empty scope.
  for (const Span* s = ev.span; *s; s = &s->parent()) scope.push_back(s);
  std::reverse(scope.begin(), scope.end());
  return scope;
}

// "request{method=vm-list uid=7}:db: ", outermost first; nothing without spans.
void append_compact_spans(std::string& out, const EventView& ev, bool color) {
  const auto scope = span_scope(ev);
  for (std::size_t i = 0; i < scope.size(); ++i) {
    if (i != 0) out.push_back(':');
    append_styled(out, kBold, scope[i]->name(), color);
    // One snapshot serves the emptiness test, the size and the indexing. Calling fields() each
    // time could mix two sets if another thread records a field in between.
    const SpanFields fields = scope[i]->fields();
    if (fields.empty()) continue;
    append_styled(out, kBold, "{", color);
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (k != 0) out.push_back(' ');
      append_styled_escaped(out, kItalic, fields[k].name, color);
      out.push_back('=');
      append_plain_value(out, fields[k].value);
    }
    append_styled(out, kBold, "}", color);
  }
  if (!scope.empty()) out.append(": ");
}

// One "in" line per span, innermost first.
void append_pretty_spans(std::string& out, const EventView& ev, bool color) {
  const auto scope = span_scope(ev);
  for (auto it = scope.rbegin(); it != scope.rend(); ++it) {
    out.append("    ");
    append_styled(out, kDim, "in", color);
    out.push_back(' ');
    append_styled(out, kBold, (*it)->name(), color);
    bool first = true;
    // The loop keeps the returned snapshot alive to its end. A span without fields never enters
    // it, so its line stops after the name, without "with".
    for (const auto& f : (*it)->fields()) {
      if (first) {
        out.push_back(' ');
        append_styled(out, kDim, "with", color);
      }
      out.append(first ? " " : ", ");
      first = false;
      append_styled_escaped(out, kBold, f.name, color);
      out.append(": ");
      append_plain_value(out, f.value);
    }
    out.push_back('\n');
  }
}

}  // namespace

std::string utc_timestamp(Clock::time_point at) {
  // Rounding down, not toward zero, keeps the microseconds non-negative before 1970 as well: a
  // quarter second before the epoch becomes second -1 plus 750000 microseconds.
  const auto secs = std::chrono::floor<std::chrono::seconds>(at);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at - secs).count();
  const std::time_t t = Clock::to_time_t(secs);
  std::tm tm{};
  // gmtime_r fills the caller's own tm, so threads formatting at the same time do not share a
  // buffer.
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// Uses the UTC day, so the name agrees with utc_timestamp for the same moment and changes at UTC
// midnight. The zero-padded year-month-day order makes names sort by date as plain text.
std::string daily_file_name(Clock::time_point at) {
  const std::time_t t = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

bool is_daily_file_name(std::string_view name) noexcept {
  // The size test has to stay first: on a name shorter than 10 characters substr would throw,
  // which ends the process in a noexcept function, and the indexing below needs all 14 characters.
  if (name.size() != 14 || name.substr(10) != ".log" || name[4] != '-' || name[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (name[i] < '0' || name[i] > '9') return false;
  const int month = (name[5] - '0') * 10 + (name[6] - '0');
  const int day = (name[8] - '0') * 10 + (name[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Event fields become top-level keys beside the fixed ones, in the order they were given.
std::string format_json(const EventView& ev, Clock::time_point at, std::string_view thread_id) {
  std::string out;
  out.reserve(160 + ev.message.size());
  out.append("{\"timestamp\":\"");
  out.append(utc_timestamp(at));
  out.append("\",\"level\":\"");
  out.append(level_name(ev.level));
  out.append("\",\"message\":");
  append_json_string(out, ev.message);
  for (const auto& f : ev.fields) {
    out.push_back(',');
    append_json_string(out, f.name);
    out.push_back(':');
    append_json_value(out, f.value);
  }
  out.append(",\"target\":");
  append_json_string(out, ev.target);
  if (has_location(ev)) {
    out.append(",\"filename\":");
    append_json_string(out, ev.file);
    fmt::format_to(std::back_inserter(out), ",\"line_number\":{}", ev.line);
  }
  // Both tests are needed: the pointer may be null, and the span it points to may be no span. Only
  // the innermost span is written here, whereas the other two formats show its parents too.
  if (ev.span != nullptr && *ev.span) {
    out.append(",\"span\":{");
    for (const auto& f : ev.span->fields()) {
      append_json_string(out, f.name);
      out.push_back(':');
      append_json_value(out, f.value);
      out.push_back(',');
    }
    // Each field above ends with a comma, which is valid because "name" always follows as the last
    // key, even for a span without fields.
    out.append("\"name\":");
    append_json_string(out, ev.span->name());
    out.push_back('}');
  }
  out.append(",\"threadId\":");
  append_json_string(out, thread_id);
  out.append("}\n");
  return out;
}

// Everything lands on one line, context first: time, level, spans, target, message, then the
// fields as name=value. With uid=7 on a span, the middle reads "request{uid=7}: target: message".
std::string format_compact(const EventView& ev, Clock::time_point at, bool color) {
  std::string out;
  out.reserve(96 + ev.message.size());
  append_styled(out, kDim, utc_timestamp(at), color);
  out.push_back(' ');
  append_level(out, ev.level, color);
  out.push_back(' ');
  append_compact_spans(out, ev, color);
  append_styled(out, kBold, ev.target, color);
  out.append(": ");
  append_escaped(out, ev.message);
  for (const auto& f : ev.fields) {
    out.push_back(' ');
    append_styled_escaped(out, kItalic, f.name, color);
    out.push_back('=');
    append_plain_value(out, f.value);
  }
  out.push_back('\n');
  return out;
}

// Spreads the event over indented lines: the headline, then fields, location and spans, each left
// out when the event has none.
std::string format_pretty(const EventView& ev, Clock::time_point at, bool color) {
  std::string out;
  out.reserve(160 + ev.message.size());
  out.append("  ");
  append_styled(out, kDim, utc_timestamp(at), color);
  out.push_back(' ');
  append_level(out, ev.level, color);
  out.push_back(' ');
  append_styled(out, kBold, ev.target, color);
  out.append(": ");
  append_escaped(out, ev.message);
  out.push_back('\n');
  if (!ev.fields.empty()) {
    out.append("    ");
    append_styled(out, kDim, "with", color);
    bool first = true;
    for (const auto& f : ev.fields) {
      out.append(first ? " " : ", ");
      first = false;
      append_styled_escaped(out, kBold, f.name, color);
      out.append(": ");
      append_plain_value(out, f.value);
    }
    out.push_back('\n');
  }
  if (has_location(ev)) {
    out.append("    ");
    append_styled(out, kDim, "at", color);
    fmt::format_to(std::back_inserter(out), " {}:{}\n", ev.file, ev.line);
  }
  append_pretty_spans(out, ev, color);
  // The blank line separates this block from the next event's.
  out.push_back('\n');
  return out;
}

}  // namespace nivaro_observability::detail
