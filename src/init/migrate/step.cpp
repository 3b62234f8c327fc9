/*
 * Turns the text columns of a MigrationRow into typed values. Each getter searches the columns by
 * name and reports a bad read as a DbError, so a step can pass it on like a failed statement.
 */
#include "init/migrate/step.hpp"

#include <charconv>

#include <fmt/format.h>

namespace ndd::init::migrate {

namespace {

// Shared by the getters that have no way to express NULL. If two columns have the same name, the
// first one counts.
Result<std::string, db::DbError> non_null(const std::vector<std::pair<std::string, std::optional<std::string>>>& cols,
                                          std::string_view column) {
  for (const auto& [name, value] : cols) {
    if (name != column) continue;
    if (!value) return unexpected(db::DbError::other(fmt::format("column \"{}\" is NULL", column)));
    return *value;
  }
  return unexpected(db::DbError::other(fmt::format("no column named \"{}\" in the row", column)));
}

}  // namespace

Result<std::optional<std::string>, db::DbError> MigrationRow::get_text(std::string_view column) const {
  for (const auto& [name, value] : columns_) {
    // Unlike the other getters, NULL is a valid answer here and comes back as an empty optional.
    if (name == column) return value;
  }
  return unexpected(db::DbError::other(fmt::format("no column named \"{}\" in the row", column)));
}

Result<bool, db::DbError> MigrationRow::get_bool(std::string_view column) const {
  auto text = non_null(columns_, column);
  if (!text) return unexpected(text.error());
  if (*text == "t" || *text == "true" || *text == "1") return true;
  if (*text == "f" || *text == "false" || *text == "0") return false;
  return unexpected(db::DbError::other(fmt::format("column \"{}\" is not a boolean: {}", column, *text)));
}

Result<std::int64_t, db::DbError> MigrationRow::get_i64(std::string_view column) const {
  auto text = non_null(columns_, column);
  if (!text) return unexpected(text.error());
  std::int64_t v = 0;
  const auto* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, v);
  // The whole text must be a number: "42" and "-7" pass, "42x" stops before the end, and a value
  // beyond 64 bits sets ec.
  if (ec != std::errc() || ptr != end || text->empty()) {
    return unexpected(db::DbError::other(fmt::format("column \"{}\" is not a 64-bit integer: {}", column, *text)));
  }
  return v;
}

}  // namespace ndd::init::migrate
