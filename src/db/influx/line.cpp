#include "db/influx/line.hpp"

#include <cmath>

#include <fmt/format.h>

namespace ndd::db::influx {

namespace {

// The server reads a backslash as escaping whatever follows it, so a comma, a blank or an equals
// sign of the text is written behind one; a measurement leaves equals signs as they are.
void append_escaped(std::string& out, std::string_view text, bool escape_equals) {
  for (char c : text) {
    if (c == ',' || c == ' ' || (escape_equals && c == '=')) out += '\\';
    out += c;
  }
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

LinePoint::LinePoint(std::string_view measurement) {
  if (!check_name("measurement", measurement)) return;
  // A line that begins with '#' is a comment to the server.
  if (measurement.front() == '#') {
    fault_ = fmt::format("measurement {:?} begins with '#'", measurement);
    return;
  }
  append_escaped(head_, measurement, false);
}

bool LinePoint::check_name(std::string_view what, std::string_view text) {
  if (fault_) return false;
  if (text.empty()) {
    fault_ = fmt::format("{} is empty", what);
    return false;
  }
  if (text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    fault_ = fmt::format("{} {:?} holds a line break or a NUL", what, text);
    return false;
  }
  // It would escape the separator behind it.
  if (text.back() == '\\') {
    fault_ = fmt::format("{} {:?} ends with a backslash", what, text);
    return false;
  }
  return true;
}

LinePoint& LinePoint::tag(std::string_view key, std::string_view value) {
  if (value.empty()) return *this;
  if (!check_name("tag key", key) || !check_name(fmt::format("tag value of {:?}", key), value)) return *this;
  head_ += ',';
  append_escaped(head_, key, true);
  head_ += '=';
  append_escaped(head_, value, true);
  return *this;
}

void LinePoint::add_field(std::string_view key, std::string value_text) {
  if (!check_name("field key", key)) return;
  if (!fields_.empty()) fields_ += ',';
  append_escaped(fields_, key, true);
  fields_ += '=';
  fields_ += value_text;
}

LinePoint& LinePoint::field(std::string_view key, double value) {
  if (!std::isfinite(value)) {
    if (!fault_) fault_ = fmt::format("field {:?} is not a finite number", key);
    return *this;
  }
  // The shortest text that reads back as the same double; "3" stays a float without its "i".
  add_field(key, fmt::format("{}", value));
  return *this;
}

LinePoint& LinePoint::integer_field(std::string_view key, std::int64_t value) {
  add_field(key, fmt::format("{}i", value));
  return *this;
}

LinePoint& LinePoint::bool_field(std::string_view key, bool value) {
  add_field(key, value ? "true" : "false");
  return *this;
}

LinePoint& LinePoint::field(std::string_view key, std::string_view value) {
  add_field(key, quoted(value));
  return *this;
}

LinePoint& LinePoint::at(std::int64_t timestamp) {
  timestamp_ = timestamp;
  return *this;
}

Result<std::string, std::string> LinePoint::line() const {
  if (fault_) return unexpected(*fault_);
  if (fields_.empty()) return unexpected(fmt::format("point {} has no field", head_));
  std::string out = head_;
  out += ' ';
  out += fields_;
  if (timestamp_) fmt::format_to(std::back_inserter(out), " {}", *timestamp_);
  return out;
}

Result<std::string, std::string> line_protocol(std::span<const LinePoint> points) {
  std::string out;
  for (const auto& point : points) {
    auto line = point.line();
    if (!line) return unexpected(std::move(line.error()));
    if (!out.empty()) out += '\n';
    out += *line;
  }
  return out;
}

}  // namespace ndd::db::influx
