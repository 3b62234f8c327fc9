#include "db/entities/user/an_user.hpp"

#include <string>
#include <utility>

namespace ndd::db::entities::user {

namespace {

constexpr std::array<ColumnDecl, 13> kAnUserColumns = {{{"id"},
                                                        {"name"},
                                                        {"fullname"},
                                                        {"user_params", {}, "jsonb"},
                                                        {"active"},
                                                        {"created"},
                                                        {"modified"},
                                                        {"req_log"},
                                                        {"gi_account"},
                                                        {"failed_login_attempts"},
                                                        {"first_failed_at"},
                                                        {"locked_until"},
                                                        {"must_change_password"}}};
constexpr std::array<std::string_view, 1> kAnUserKey = {"id"};
const TableDecl kAnUserTable{"management", "an_user", kAnUserColumns, kAnUserKey};

}  // namespace

Result<ManagementAnUserRow, DbError> ManagementAnUserRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    ManagementAnUserRow r;
    r.id = field<std::int32_t>(row, p, "id");
    r.name = field<std::optional<std::string>>(row, p, "name");
    r.fullname = field<std::optional<std::string>>(row, p, "fullname");
    r.user_params = field<std::optional<nlohmann::json>>(row, p, "user_params");
    r.active = field<bool>(row, p, "active");
    r.created = field<Timestamp>(row, p, "created");
    r.modified = field<std::optional<Timestamp>>(row, p, "modified");
    r.req_log = field<bool>(row, p, "req_log");
    r.gi_account = field<bool>(row, p, "gi_account");
    r.failed_login_attempts = field<std::int32_t>(row, p, "failed_login_attempts");
    r.first_failed_at = field<std::optional<Timestamp>>(row, p, "first_failed_at");
    r.locked_until = field<std::optional<Timestamp>>(row, p, "locked_until");
    r.must_change_password = field<bool>(row, p, "must_change_password");
    return r;
  });
}

bool is_user_name_conflict(const DbError& error) noexcept {
  return is_unique_violation_of(error, kAnUserUniqueName);
}

constexpr std::string_view kFindUserById =
    "SELECT id, name, fullname, user_params, active, created, modified, req_log, gi_account, "
    "failed_login_attempts, first_failed_at, locked_until, must_change_password "
    "FROM management.an_user WHERE id = $1 AND (active OR NOT $2) LIMIT 1";

Result<std::optional<ManagementAnUserRow>, DbError> find_user_by_id(Tx& tx, std::int32_t id, bool active_only) {
  return read_one<ManagementAnUserRow>(tx, kFindUserById, id, active_only);
}

constexpr std::string_view kFindUserByName =
    "SELECT id, name, fullname, user_params, active, created, modified, req_log, gi_account, "
    "failed_login_attempts, first_failed_at, locked_until, must_change_password "
    "FROM management.an_user WHERE name = $1 AND (active OR NOT $2) LIMIT 1";

Result<std::optional<ManagementAnUserRow>, DbError> find_user_by_name(Tx& tx, std::string_view name,
                                                                      bool active_only) {
  return read_one<ManagementAnUserRow>(tx, kFindUserByName, name, active_only);
}

constexpr std::string_view kListUsers =
    "SELECT id, name, fullname, user_params, active, created, modified, req_log, gi_account, "
    "failed_login_attempts, first_failed_at, locked_until, must_change_password "
    "FROM management.an_user WHERE (active OR NOT $1) ORDER BY id";

Result<std::vector<ManagementAnUserRow>, DbError> list_users(Tx& tx, bool active_only) {
  return read_all<ManagementAnUserRow>(tx, kListUsers, active_only);
}

constexpr std::string_view kInsertUser =
    "INSERT INTO management.an_user (name, fullname, user_params, req_log, gi_account, "
    "must_change_password) VALUES ($1, $2, $3::jsonb, $4, $5, $6) "
    "RETURNING id, name, fullname, user_params, active, created, modified, req_log, gi_account, "
    "failed_login_attempts, first_failed_at, locked_until, must_change_password";

Result<ManagementAnUserRow, DbError> insert_user(Tx& tx, const NewAnUser& user) {
  auto rows = tx.execute(kInsertUser, user.name, user.fullname, user.user_params, user.req_log,
                         user.gi_account, user.must_change_password);
  if (!rows) return unexpected(std::move(rows.error()));
  auto first = rows->first();
  if (!first) return unexpected(DbError::not_inserted());
  return ManagementAnUserRow::decode(*first, {});
}

bool AnUserChanges::empty() const noexcept {
  return !name && !fullname && !user_params && !active && !modified && !req_log && !gi_account &&
         !failed_login_attempts && !first_failed_at && !locked_until && !must_change_password;
}

// The SET list comes from the table's declared columns only; every value is a parameter.
Result<ManagementAnUserRow, DbError> update_user(Tx& tx, std::int32_t id, const AnUserChanges& changes) {
  if (changes.empty()) {
    auto found = find_user_by_id(tx, id);
    if (!found) return unexpected(std::move(found.error()));
    if (!*found) return unexpected(DbError::not_updated());
    return std::move(**found);
  }
  std::vector<Assign> set;
  std::vector<Param> params;
  const auto put = [&](std::string_view column, Param value) {
    set.push_back({column});
    params.push_back(std::move(value));
  };
  if (changes.name) put("name", *changes.name);
  if (changes.fullname) put("fullname", *changes.fullname);
  if (changes.user_params) put("user_params", *changes.user_params);
  if (changes.active) put("active", *changes.active);
  if (changes.modified) put("modified", *changes.modified);
  if (changes.req_log) put("req_log", *changes.req_log);
  if (changes.gi_account) put("gi_account", *changes.gi_account);
  if (changes.failed_login_attempts) put("failed_login_attempts", *changes.failed_login_attempts);
  if (changes.first_failed_at) put("first_failed_at", *changes.first_failed_at);
  if (changes.locked_until) put("locked_until", *changes.locked_until);
  if (changes.must_change_password) put("must_change_password", *changes.must_change_password);
  params.emplace_back(id);
  const Where where[] = {{"id"}};
  auto rows = tx.exec_params(build_update(kAnUserTable, set, where, Returning::Row), params);
  if (!rows) return unexpected(rows.error().as(DbErrorKind::Execution));
  auto first = rows->first();
  if (!first) return unexpected(DbError::not_updated());
  return ManagementAnUserRow::decode(*first, {});
}

}  // namespace ndd::db::entities::user
