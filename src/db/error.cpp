#include "db/error.hpp"

#include <pqxx/except>

namespace ndd::db {

namespace {

std::string_view trim_line_ends(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// libpqxx hands over the server's whole report ("ERROR:  text\nDETAIL:  ...\n"); the primary
// message is the first line without its severity prefix.
std::string_view primary_message(std::string_view report) {
  report = report.substr(0, report.find('\n'));
  if (auto sep = report.find(":  "); sep != std::string_view::npos && sep < 16)
    report.remove_prefix(sep + 3);
  return trim_line_ends(report);
}

// libpqxx 6 does not expose the constraint-name field, so take it from the primary message of
// the violations whose message names it ("... constraint \"name\"").
std::string constraint_name(std::string_view sqlstate, std::string_view primary) {
  if (sqlstate != "23505" && sqlstate != "23503" && sqlstate != "23514" && sqlstate != "23P01")
    return {};
  constexpr std::string_view kMarker = "constraint \"";
  auto start = primary.find(kMarker);
  if (start == std::string_view::npos) return {};
  start += kMarker.size();
  auto end = primary.find('"', start);
  if (end == std::string_view::npos) return {};
  return std::string(primary.substr(start, end - start));
}

// libpqxx 6 throws these SQLSTATEs as classes of their own that do not keep the code.
std::string_view rollback_sqlstate(const std::exception& e) {
  if (dynamic_cast<const pqxx::serialization_failure*>(&e)) return kSqlstateSerializationFailure;
  if (dynamic_cast<const pqxx::deadlock_detected*>(&e)) return kSqlstateDeadlockDetected;
  if (dynamic_cast<const pqxx::statement_completion_unknown*>(&e)) return "40003";
  if (dynamic_cast<const pqxx::transaction_rollback*>(&e)) return "40000";
  return {};
}

}  // namespace

DbError from_pqxx(const std::exception& e) {
  DbError out;
  if (const auto* sql = dynamic_cast<const pqxx::sql_error*>(&e)) {
    out.sqlstate = sql->sqlstate();
    out.message = std::string(primary_message(sql->what()));
    out.constraint = constraint_name(out.sqlstate, out.message);
    out.display = "error returned from database: " + out.message;
    return out;
  }
  if (auto code = rollback_sqlstate(e); !code.empty()) {
    out.sqlstate = std::string(code);
    out.message = std::string(primary_message(e.what()));
    out.display = "error returned from database: " + out.message;
    return out;
  }
  out.message = std::string(trim_line_ends(e.what()));
  out.display = out.message;
  return out;
}

DbError DbError::other(std::string text) {
  DbError out;
  out.message = text;
  out.display = std::move(text);
  return out;
}

}  // namespace ndd::db
