/*
 * Turns libpqxx exceptions into DbError values and gives those values their wording and
 * classification. A caught exception is sorted by its dynamic type, which decides whether an
 * SQLSTATE, a constraint name or the lost-connection flag is filled in. The result starts as a
 * Driver error, and a caller can then relabel it once with as() before text() frames it for
 * display. Failures raised by the store itself come from the static factories and carry no
 * SQLSTATE.
 */
#include "db/error.hpp"

#include <pqxx/except>

#include "db/pq_failure.hpp"

namespace ndd::db {

namespace {

std::string_view trim_line_ends(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// libpqxx hands over the server's whole report ("ERROR:  text\nDETAIL:  ...\n"); the primary
// message is the first line without its severity prefix.
std::string_view primary_message(std::string_view report) {
  // The cut to one line comes first, so a separator in a DETAIL line is not mistaken for the
  // severity's. For "ERROR:  deadlock detected" the separator is at 5 and 8 characters are
  // dropped; the limit of 16 keeps a ":  " further into the message from cutting it.
  report = report.substr(0, report.find('\n'));
  if (auto sep = report.find(":  "); sep != std::string_view::npos && sep < 16)
    report.remove_prefix(sep + 3);
  return trim_line_ends(report);
}

// libpqxx 6 does not expose the constraint-name field, so take it from the primary message of
// the violations whose message names it ("... constraint \"name\"").
std::string constraint_name(std::string_view sqlstate, std::string_view primary) {
  // Unique, foreign key, check and exclusion violations, in that order. Other codes give an empty
  // name even if their text mentions a constraint.
  if (sqlstate != "23505" && sqlstate != "23503" && sqlstate != "23514" && sqlstate != "23P01")
    return {};
  constexpr std::string_view kMarker = "constraint \"";
  auto start = primary.find(kMarker);
  if (start == std::string_view::npos) return {};
  start += kMarker.size();
  auto end = primary.find('"', start);
  // Without a closing quote the name may be incomplete, so none is reported.
  if (end == std::string_view::npos) return {};
  return std::string(primary.substr(start, end - start));
}

// libpqxx 6 throws these SQLSTATEs as classes of their own that do not keep the code.
std::string_view rollback_sqlstate(const std::exception& e) {
  // The specific classes are tested before transaction_rollback, their base; tested first, it
  // would turn each of them into 40000 and is_serialization_failure() would no longer recognise a
  // conflict worth retrying.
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
    // Works on the message just stored, so it has to follow the two assignments above.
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
  // No SQLSTATE exists on this path, so this flag is what lets is_unavailable() recognise the
  // failure.
  out.connection_lost = dynamic_cast<const pqxx::broken_connection*>(&e) != nullptr ||
                        dynamic_cast<const pqxx::in_doubt_error*>(&e) != nullptr;
  return out;
}

bool DbError::is_unavailable() const noexcept {
  if (connection_lost || kind == DbErrorKind::ConnectionAcquire || kind == DbErrorKind::Connection) return true;
  // Class 08: connection exceptions; 57P01-57P03: shutting down, crashed, not accepting yet.
  return sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03";
}

std::string DbError::text() const {
  switch (kind) {
    case DbErrorKind::Driver: return display;
    case DbErrorKind::ConnectionAcquire: return "Failed to acquire connection from pool: " + display;
    case DbErrorKind::Connection: return "Connection Error: " + display;
    case DbErrorKind::Execution: return "Execution Error: " + display;
    case DbErrorKind::Query: return "Query Error: " + display;
    case DbErrorKind::Type: return "Type Error: " + display;
    case DbErrorKind::Json: return "Json Error: " + display;
    case DbErrorKind::NotInserted: return "None of the records are inserted";
    case DbErrorKind::NotUpdated: return "None of the records are updated";
    case DbErrorKind::RecordNotFound: return "RecordNotFound Error: " + display;
    case DbErrorKind::Custom: return "Custom Error: " + display;
  }
  // Reached only if `kind` holds a value outside the enumerators; the switch has no default.
  return display;
}

DbError DbError::as(DbErrorKind k) const {
  DbError out = *this;
  // Only the first label sticks: a Driver error seen as Query stays Query when an outer layer asks
  // for Execution, and a RecordNotFound keeps its kind.
  if (out.kind == DbErrorKind::Driver) out.kind = k;
  return out;
}

namespace {
DbError of_kind(DbErrorKind kind, std::string text) {
  DbError out = DbError::other(std::move(text));
  out.kind = kind;
  return out;
}
}  // namespace

DbError DbError::custom(std::string text) { return of_kind(DbErrorKind::Custom, std::move(text)); }
DbError DbError::record_not_found(std::string text) { return of_kind(DbErrorKind::RecordNotFound, std::move(text)); }
DbError DbError::type_error(std::string text) { return of_kind(DbErrorKind::Type, std::move(text)); }
DbError DbError::json_error(std::string text) { return of_kind(DbErrorKind::Json, std::move(text)); }
// The text is stored for readers of `message` and `display`; text() writes its own sentence for
// this kind.
DbError DbError::not_inserted() { return of_kind(DbErrorKind::NotInserted, "None of the records are inserted"); }
DbError DbError::not_updated() { return of_kind(DbErrorKind::NotUpdated, "None of the records are updated"); }

DbError DbError::other(std::string text) {
  DbError out;
  // Copied before the move on the next line, which may leave `text` empty. The kind remains
  // Driver, so text() shows the words unframed and as() can still relabel the error.
  out.message = text;
  out.display = std::move(text);
  return out;
}

bool is_broken(const std::exception& e) {
  // The same two types set connection_lost in from_pqxx; a change to one list belongs in the other
  // too, or the two answers would disagree.
  return dynamic_cast<const pqxx::broken_connection*>(&e) != nullptr ||
         dynamic_cast<const pqxx::in_doubt_error*>(&e) != nullptr;
}

}  // namespace ndd::db
