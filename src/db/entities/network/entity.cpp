/*
 * Builds the SQL text and parameter list for the generic entity operations, without running
 * anything. Column names are looked up in the model before they enter the text, and values become
 * numbered placeholders. The helpers share one Statement and number each placeholder by the size
 * of its parameter list, so text and parameters must grow in the same order.
 */
#include "db/entities/network/entity.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ndd::db::entities::network::detail {

namespace {

// The model's own spelling of `column`: only names of the model reach a statement's text.
Result<std::string_view, DbError> model_column(const EntityModel& m, std::string_view column) {
  // The result views the model's own array, not the caller's string.
  auto it = std::find(m.columns.begin(), m.columns.end(), column);
  if (it == m.columns.end())
    return unexpected(DbError::custom(fmt::format("{} has no column {}", m.table, column)));
  return *it;
}

// The value is pushed before its placeholder is formatted, because PostgreSQL numbers parameters
// from 1. Numbering continues from whatever the statement already holds. An empty list adds no
// WHERE, so the statement then covers the whole table.
Result<void, DbError> append_where(const EntityModel& m, std::span<const Condition> where, Statement& st) {
  for (std::size_t i = 0; i < where.size(); ++i) {
    auto col = model_column(m, where[i].column());
    if (!col) return unexpected(col.error());
    st.params.push_back(where[i].value());
    st.sql += i == 0 ? " WHERE " : " AND ";
    // A list takes one placeholder whatever its length, and an empty list matches no row.
    st.sql += where[i].is_list() ? fmt::format("{} = ANY(${})", *col, st.params.size())
                                 : fmt::format("{} = ${}", *col, st.params.size());
  }
  return {};
}

std::string column_list(const EntityModel& m) {
  std::string out;
  for (std::size_t i = 0; i < m.columns.size(); ++i) {
    if (i) out += ", ";
    out += m.columns[i];
  }
  return out;
}

// "$n" for a value (added to the parameters), "now()" for the current time.
std::string value_text(const Assignment& a, Statement& st) {
  if (!a.param()) return "now()";
  st.params.push_back(*a.param());
  return fmt::format("${}", st.params.size());
}

}  // namespace

Result<Statement, DbError> select_statement(const EntityModel& m, std::span<const Condition> where, bool first_only) {
  Statement st;
  st.sql = fmt::format("SELECT {} FROM {}", column_list(m), m.table);
  if (auto r = append_where(m, where, st); !r) return unexpected(r.error());
  // There is no ORDER BY, so when several rows match, the database decides which one comes back.
  if (first_only) st.sql += " LIMIT 1";
  return st;
}

Result<Statement, DbError> insert_statement(const EntityModel& m, std::span<const Assignment> values) {
  Statement st;
  std::string columns, placeholders;
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto col = model_column(m, values[i].column());
    if (!col) return unexpected(col.error());
    if (i) {
      columns += ", ";
      placeholders += ", ";
    }
    columns += *col;
    placeholders += value_text(values[i], st);
  }
  // PostgreSQL does not accept an empty column list, so an insert without values needs the DEFAULT
  // VALUES form.
  st.sql = values.empty() ? fmt::format("INSERT INTO {} DEFAULT VALUES RETURNING {}", m.table, column_list(m))
                          : fmt::format("INSERT INTO {} ({}) VALUES ({}) RETURNING {}", m.table, columns,
                                        placeholders, column_list(m));
  return st;
}

Result<Statement, DbError> update_statement(const EntityModel& m, std::span<const Assignment> set,
                                            std::span<const Condition> where) {
  // Without this check the text would read "SET" followed by no column, which is not valid SQL.
  if (set.empty()) return unexpected(DbError::custom(fmt::format("update of {} sets no column", m.table)));
  Statement st;
  st.sql = fmt::format("UPDATE {} SET ", m.table);
  for (std::size_t i = 0; i < set.size(); ++i) {
    auto col = model_column(m, set[i].column());
    if (!col) return unexpected(col.error());
    if (i) st.sql += ", ";
    // Assignments take their numbers before the conditions do: one value and one condition give
    // "SET a = $1 WHERE b = $2". With now() no parameter is used, so the condition becomes $1.
    st.sql += fmt::format("{} = {}", *col, value_text(set[i], st));
  }
  if (auto r = append_where(m, where, st); !r) return unexpected(r.error());
  return st;
}

Result<Statement, DbError> delete_statement(const EntityModel& m, std::span<const Condition> where) {
  Statement st;
  st.sql = fmt::format("DELETE FROM {}", m.table);
  if (auto r = append_where(m, where, st); !r) return unexpected(r.error());
  return st;
}

}  // namespace ndd::db::entities::network::detail
