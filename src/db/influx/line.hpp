// InfluxDB 1.x line protocol: one point as one line, built from typed values. Names and tag values
// are escaped here, so no text a point carries can end its tag set, start another field or
// another point. Text the protocol cannot carry (a line break or a NUL in a name or a tag value,
// an empty name, a float that is not finite) makes the point fail instead of being altered.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace ndd::db::influx {

class LinePoint {
 public:
  explicit LinePoint(std::string_view measurement);

  // Tags in the order given; a tag with an empty value is left out, as the protocol has none.
  LinePoint& tag(std::string_view key, std::string_view value);
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  LinePoint& tag(std::string_view key, T value) {
    return tag(key, std::string_view(std::to_string(value)));
  }

  // Fields in the order given: a float, an integer (written with the "i" suffix), a boolean or a
  // string. Exact types only, so that an integer never turns into a float or a text into a bool.
  LinePoint& field(std::string_view key, double value);
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  LinePoint& field(std::string_view key, T value) {
    return integer_field(key, static_cast<std::int64_t>(value));
  }
  template <std::same_as<bool> B>
  LinePoint& field(std::string_view key, B value) {
    return bool_field(key, value);
  }
  LinePoint& field(std::string_view key, std::string_view value);
  LinePoint& field(std::string_view key, const char* value) { return field(key, std::string_view(value)); }

  // Nanoseconds since the Unix epoch (or the unit of the write's precision); none: the server's
  // time of arrival.
  LinePoint& at(std::int64_t timestamp);

  // The line without its line break; the first fault met while building, or a point without a
  // field, fails.
  Result<std::string, std::string> line() const;

 private:
  LinePoint& integer_field(std::string_view key, std::int64_t value);
  LinePoint& bool_field(std::string_view key, bool value);
  void add_field(std::string_view key, std::string value_text);
  bool check_name(std::string_view what, std::string_view text);

  std::string head_;    // measurement and tag set, escaped
  std::string fields_;  // "k=v,k=v", escaped
  std::optional<std::int64_t> timestamp_;
  std::optional<std::string> fault_;
};

// The points' lines joined with line feeds, as one write request's body; the first point that
// fails fails the whole batch.
Result<std::string, std::string> line_protocol(std::span<const LinePoint> points);

}  // namespace ndd::db::influx
