#include "db/entities/user/an_user.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

namespace ndd::db::entities::user {

namespace {

std::string col(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out += name;
  return out;
}

// An optional column the statement does not return reads as absent, like a NULL.
template <class T>
std::optional<T> opt(const Row& row, const std::string& name) {
  if (!row.has_column(name)) return std::nullopt;
  return row.get<std::optional<T>>(name);
}

template <class T>
Result<std::optional<T>, DbError> read_one(const Result<Rows, DbError>& rows) {
  if (!rows) return unexpected(rows.error());
  if (rows->empty()) return std::optional<T>{};
  try {
    return std::optional<T>(T::decode((*rows)[0]));
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
}

}  // namespace

ManagementAnUserRow ManagementAnUserRow::decode(const Row& row, std::string_view p) {
  ManagementAnUserRow r;
  r.id = row.get<std::int32_t>(col(p, "id"));
  r.name = opt<std::string>(row, col(p, "name"));
  r.fullname = opt<std::string>(row, col(p, "fullname"));
  r.user_params = opt<nlohmann::json>(row, col(p, "user_params"));
  r.active = row.get<bool>(col(p, "active"));
  r.created = row.get<Timestamp>(col(p, "created"));
  r.modified = opt<Timestamp>(row, col(p, "modified"));
  r.req_log = row.get<bool>(col(p, "req_log"));
  r.gi_account = row.get<bool>(col(p, "gi_account"));
  r.failed_login_attempts = row.get<std::int32_t>(col(p, "failed_login_attempts"));
  r.first_failed_at = opt<Timestamp>(row, col(p, "first_failed_at"));
  r.locked_until = opt<Timestamp>(row, col(p, "locked_until"));
  r.must_change_password = row.get<bool>(col(p, "must_change_password"));
  return r;
}

bool is_user_name_conflict(const DbError& error) noexcept {
  return error.is_unique_violation() && error.constraint == kAnUserUniqueName;
}

constexpr std::string_view kFindUserById =
    "SELECT id, name, fullname, user_params, active, created, modified, req_log, gi_account, "
    "failed_login_attempts, first_failed_at, locked_until, must_change_password "
    "FROM management.an_user WHERE id = $1 LIMIT 1";

Result<std::optional<ManagementAnUserRow>, DbError> find_user_by_id(Tx& tx, std::int32_t id) {
  return read_one<ManagementAnUserRow>(tx.query(kFindUserById, id));
}

constexpr std::string_view kFindUserByName =
    "SELECT id, name, fullname, user_params, active, created, modified, req_log, gi_account, "
    "failed_login_attempts, first_failed_at, locked_until, must_change_password "
    "FROM management.an_user WHERE name = $1 LIMIT 1";

Result<std::optional<ManagementAnUserRow>, DbError> find_user_by_name(Tx& tx,
                                                                      std::string_view name) {
  return read_one<ManagementAnUserRow>(tx.query(kFindUserByName, name));
}

constexpr std::string_view kListUsers =
    "SELECT id, name, fullname, user_params, active, created, modified, req_log, gi_account, "
    "failed_login_attempts, first_failed_at, locked_until, must_change_password "
    "FROM management.an_user WHERE (active OR NOT $1) ORDER BY id";

Result<std::vector<ManagementAnUserRow>, DbError> list_users(Tx& tx, bool active_only) {
  auto rows = tx.query(kListUsers, active_only);
  if (!rows) return unexpected(rows.error());
  std::vector<ManagementAnUserRow> out;
  out.reserve(rows->size());
  try {
    for (const Row& row : *rows) out.push_back(ManagementAnUserRow::decode(row));
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
  return out;
}

constexpr std::string_view kInsertUser =
    "INSERT INTO management.an_user (name, fullname, user_params, req_log, gi_account, "
    "must_change_password) VALUES ($1, $2, $3::jsonb, $4, $5, $6) "
    "RETURNING id, name, fullname, user_params, active, created, modified, req_log, gi_account, "
    "failed_login_attempts, first_failed_at, locked_until, must_change_password";

Result<ManagementAnUserRow, DbError> insert_user(Tx& tx, const NewAnUser& user) {
  auto rows = tx.execute(kInsertUser, user.name, user.fullname, user.user_params, user.req_log,
                         user.gi_account, user.must_change_password);
  if (!rows) return unexpected(rows.error());
  if (rows->empty()) return unexpected(DbError::not_inserted());
  try {
    return ManagementAnUserRow::decode((*rows)[0]);
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
}

bool AnUserChanges::empty() const noexcept {
  return !name && !fullname && !user_params && !active && !modified && !req_log && !gi_account &&
         !failed_login_attempts && !first_failed_at && !locked_until && !must_change_password;
}

// The SET list comes from fixed column names only; every value is a parameter.
constexpr std::string_view kUpdateUserHead = "UPDATE management.an_user SET ";
constexpr std::string_view kUpdateUserTail =
    " WHERE id = ${} RETURNING id, name, fullname, user_params, active, created, modified, "
    "req_log, gi_account, failed_login_attempts, first_failed_at, locked_until, "
    "must_change_password";

Result<ManagementAnUserRow, DbError> update_user(Tx& tx, std::int32_t id,
                                                 const AnUserChanges& changes) {
  if (changes.empty()) {
    auto found = find_user_by_id(tx, id);
    if (!found) return unexpected(found.error());
    if (!*found) return unexpected(DbError::not_updated());
    return std::move(**found);
  }
  std::string sql(kUpdateUserHead);
  std::vector<Param> params;
  const auto set = [&](std::string_view column, std::string_view cast, Param value) {
    if (!params.empty()) sql += ", ";
    params.push_back(std::move(value));
    sql += fmt::format("{} = ${}{}", column, params.size(), cast);
  };
  if (changes.name) set("name", "", *changes.name);
  if (changes.fullname) set("fullname", "", *changes.fullname);
  if (changes.user_params) set("user_params", "::jsonb", *changes.user_params);
  if (changes.active) set("active", "", *changes.active);
  if (changes.modified) set("modified", "", *changes.modified);
  if (changes.req_log) set("req_log", "", *changes.req_log);
  if (changes.gi_account) set("gi_account", "", *changes.gi_account);
  if (changes.failed_login_attempts) set("failed_login_attempts", "", *changes.failed_login_attempts);
  if (changes.first_failed_at) set("first_failed_at", "", *changes.first_failed_at);
  if (changes.locked_until) set("locked_until", "", *changes.locked_until);
  if (changes.must_change_password) set("must_change_password", "", *changes.must_change_password);
  params.emplace_back(id);
  sql += fmt::format(fmt::runtime(kUpdateUserTail), params.size());

  auto rows = tx.exec_params(sql, params);
  if (!rows) return unexpected(rows.error().as(DbErrorKind::Execution));
  if (rows->empty()) return unexpected(DbError::not_updated());
  try {
    return ManagementAnUserRow::decode((*rows)[0]);
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
}

}  // namespace ndd::db::entities::user
