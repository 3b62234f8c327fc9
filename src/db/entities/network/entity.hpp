// The generic operations on the network tables' entity models: lookups, inserts, bulk updates
// and bulk deletes. Statements are built from the model's own table and column names; every
// value travels as a parameter.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::network {

// One join condition an entity model declares: `from_table`.`from_column` = `to_table`.`to_column`.
struct Relation {
  std::string_view name;
  std::string_view from_table;
  std::string_view from_column;
  std::string_view to_table;
  std::string_view to_column;
};

// What the generic operations need of a row record R: R::kTable ("schema.table"), R::kColumns
// (record field order, the column list of every generic read), R::kKey and
// R::from_query_result(const Row&).
struct EntityModel {
  std::string_view table;
  std::span<const std::string_view> columns;
  std::span<const std::string_view> key;

  template <class R>
  static constexpr EntityModel of() {
    return {R::kTable, R::kColumns, R::kKey};
  }
};

// All of a list of conditions must hold: a column equal to a value, or to one of a list of
// values (the list bound as one array parameter, duplicates included).
class Condition {
 public:
  static Condition eq(std::string_view column, Param value) { return {column, std::move(value), false}; }
  static Condition in(std::string_view column, Param list) { return {column, std::move(list), true}; }

  std::string_view column() const noexcept { return column_; }
  const Param& value() const noexcept { return value_; }
  bool is_list() const noexcept { return list_; }

 private:
  Condition(std::string_view column, Param value, bool list)
      : column_(column), value_(std::move(value)), list_(list) {}
  std::string_view column_;
  Param value_;
  bool list_;
};

// One column set by an insert or an update: to a value, or to the database's current time.
class Assignment {
 public:
  static Assignment value(std::string_view column, Param value) { return {column, std::move(value)}; }
  static Assignment now(std::string_view column) { return {column, std::nullopt}; }

  std::string_view column() const noexcept { return column_; }
  // None for now().
  const std::optional<Param>& param() const noexcept { return value_; }

 private:
  Assignment(std::string_view column, std::optional<Param> value) : column_(column), value_(std::move(value)) {}
  std::string_view column_;
  std::optional<Param> value_;
};

namespace detail {

struct Statement {
  std::string sql;
  std::vector<Param> params;
};

// Each fails with a Custom error when a condition or assignment names a column the model lacks.
Result<Statement, DbError> select_statement(const EntityModel& m, std::span<const Condition> where, bool first_only);
Result<Statement, DbError> insert_statement(const EntityModel& m, std::span<const Assignment> values);
Result<Statement, DbError> update_statement(const EntityModel& m, std::span<const Assignment> set,
                                            std::span<const Condition> where);
Result<Statement, DbError> delete_statement(const EntityModel& m, std::span<const Condition> where);

}  // namespace detail

// The row whose key columns equal `key` (in R::kKey order), or none.
template <class R>
Result<std::optional<R>, DbError> find_by_key(Tx& tx, std::vector<Param> key) {
  constexpr auto model = EntityModel::of<R>();
  if (key.size() != model.key.size())
    return unexpected(DbError::custom(fmt::format("{} has {} key columns, {} values given", model.table,
                                                  model.key.size(), key.size())));
  std::vector<Condition> where;
  for (std::size_t i = 0; i < key.size(); ++i) where.push_back(Condition::eq(model.key[i], std::move(key[i])));
  auto st = detail::select_statement(model, where, true);
  if (!st) return unexpected(st.error());
  return read_one_params<R>(tx, st->sql, st->params);
}

// The first row the database returns where every condition holds, or none.
template <class R>
Result<std::optional<R>, DbError> find_one(Tx& tx, const std::vector<Condition>& where) {
  auto st = detail::select_statement(EntityModel::of<R>(), where, true);
  if (!st) return unexpected(st.error());
  return read_one_params<R>(tx, st->sql, st->params);
}

// Every row where the conditions hold, in the order the database returns them.
template <class R>
Result<std::vector<R>, DbError> find_all(Tx& tx, const std::vector<Condition>& where) {
  auto st = detail::select_statement(EntityModel::of<R>(), where, false);
  if (!st) return unexpected(st.error());
  return read_all_params<R>(tx, st->sql, st->params);
}

// Inserts a row with exactly the given columns (the database supplies the others) and returns it
// whole; "RecordNotFound Error: Failed to find inserted item" when no row comes back. A failed
// insert is an Execution error.
template <class R>
Result<R, DbError> insert_returning(Tx& tx, const std::vector<Assignment>& values) {
  auto st = detail::insert_statement(EntityModel::of<R>(), values);
  if (!st) return unexpected(st.error());
  auto rows = tx.exec_params(st->sql, st->params);
  if (!rows) return unexpected(rows.error().as(DbErrorKind::Execution));
  auto row = decode_first<R>(*rows);
  if (!row) return unexpected(row.error());
  if (!*row) return unexpected(DbError::record_not_found("Failed to find inserted item"));
  return std::move(**row);
}

// Sets the assignments on every row where the conditions hold; the number of rows changed.
template <class R>
Result<std::uint64_t, DbError> update_many(Tx& tx, const std::vector<Assignment>& set,
                                           const std::vector<Condition>& where) {
  auto st = detail::update_statement(EntityModel::of<R>(), set, where);
  if (!st) return unexpected(st.error());
  return rows_affected_params(tx, st->sql, st->params);
}

// Deletes every row where the conditions hold; the number of rows deleted.
template <class R>
Result<std::uint64_t, DbError> delete_many(Tx& tx, const std::vector<Condition>& where) {
  auto st = detail::delete_statement(EntityModel::of<R>(), where);
  if (!st) return unexpected(st.error());
  return rows_affected_params(tx, st->sql, st->params);
}

}  // namespace ndd::db::entities::network
