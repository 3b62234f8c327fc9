// A database failure as a value: what the PostgreSQL layer hands back instead of throwing.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ndd::db {

// SQLSTATE of a unique-key violation.
inline constexpr std::string_view kSqlstateUniqueViolation = "23505";

struct DbError {
  // Five-character SQLSTATE from the server; empty when the failure did not come from a statement
  // the server rejected (connection lost, driver failure).
  std::string sqlstate;
  // Name of the violated constraint when the server named one; otherwise empty.
  std::string constraint;
  // The server's primary message, or the driver's text.
  std::string message;
  // Text for logs and for the area errors that carry database text.
  std::string display;

  bool is_unique_violation() const noexcept { return sqlstate == kSqlstateUniqueViolation; }

  // A failure of our own, outside any statement (no SQLSTATE).
  static DbError other(std::string text);
};

// A failure raised by libpqxx: a statement the server rejected (pqxx::sql_error, with its
// SQLSTATE and, for constraint violations, the constraint's name) or a connection failure; any
// other exception keeps its what() text.
DbError from_pqxx(const std::exception& e);

}  // namespace ndd::db

template <>
struct fmt::formatter<ndd::db::DbError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const ndd::db::DbError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display, ctx);
  }
};
