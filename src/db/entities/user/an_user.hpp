// User accounts, management.an_user: the record, its decoder (also under the "B_" prefix of the
// authentication gate's two-record read) and the statements the login, the gate and the user
// methods issue on it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/entities/common.hpp"

namespace ndd::db::entities::user {

// One row of management.an_user (primary key id).
struct ManagementAnUserRow {
  static constexpr std::string_view kSchema = "management";
  static constexpr std::string_view kTable = "an_user";
  // Declaration order: the column order of every statement built on the table.
  static constexpr std::array<std::string_view, 13> kColumns = {
      "id",      "name",       "fullname",   "user_params",           "active",
      "created", "modified",   "req_log",    "gi_account",            "failed_login_attempts",
      "first_failed_at",       "locked_until", "must_change_password"};

  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> fullname;
  std::optional<nlohmann::json> user_params;
  bool active = true;
  Timestamp created;
  std::optional<Timestamp> modified;
  bool req_log = false;
  bool gi_account = false;
  std::int32_t failed_login_attempts = 0;
  std::optional<Timestamp> first_failed_at;
  std::optional<Timestamp> locked_until;
  bool must_change_password = false;

  // Columns read as `prefix` + name ("B_id", ...); an optional column the statement leaves out
  // reads as absent. A NULL in a required column is a Type error naming the (prefixed) column, a
  // required column that is missing a Query error.
  static Result<ManagementAnUserRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// The unique key on the login name; user-create reports its violation as a name conflict.
inline constexpr std::string_view kAnUserUniqueName = "an_user_unique_name";

// Whether `error` is a duplicate login name: SQLSTATE 23505 on an_user_unique_name, never
// another key and never the message text.
bool is_user_name_conflict(const DbError& error) noexcept;

// The user by id; nullopt when there is none (or, with `active_only`, when it is inactive).
Result<std::optional<ManagementAnUserRow>, DbError> find_user_by_id(Tx& tx, std::int32_t id,
                                                                    bool active_only = false);

// The user with login name `name`, compared exactly (deleted users keep their row under a changed
// name); with `active_only` an inactive user is not found.
Result<std::optional<ManagementAnUserRow>, DbError> find_user_by_name(Tx& tx, std::string_view name,
                                                                      bool active_only = false);

// Every user, by id; only the active ones with `active_only`.
Result<std::vector<ManagementAnUserRow>, DbError> list_users(Tx& tx, bool active_only);

// The columns user-create gives; the others take their defaults.
struct NewAnUser {
  std::optional<std::string> name;
  std::optional<std::string> fullname;
  std::optional<nlohmann::json> user_params;
  bool req_log = false;
  bool gi_account = false;
  bool must_change_password = false;
};

// Inserts the user and returns it as stored, id and defaults included. A taken name fails with
// the unique violation (is_user_name_conflict).
Result<ManagementAnUserRow, DbError> insert_user(Tx& tx, const NewAnUser& user);

// The columns one update changes; an unset member is left alone. For a nullable column the inner
// nullopt writes NULL (a lock ended, a failure count restarted).
struct AnUserChanges {
  std::optional<std::optional<std::string>> name;
  std::optional<std::optional<std::string>> fullname;
  std::optional<std::optional<nlohmann::json>> user_params;
  std::optional<bool> active;
  std::optional<std::optional<Timestamp>> modified;
  std::optional<bool> req_log;
  std::optional<bool> gi_account;
  std::optional<std::int32_t> failed_login_attempts;
  std::optional<std::optional<Timestamp>> first_failed_at;
  std::optional<std::optional<Timestamp>> locked_until;
  std::optional<bool> must_change_password;

  bool empty() const noexcept;
};

// Updates user `id` with only the changed columns and returns the row as stored. No such user
// fails with "None of the records are updated"; no change reads the row back unchanged.
Result<ManagementAnUserRow, DbError> update_user(Tx& tx, std::int32_t id,
                                                 const AnUserChanges& changes);

}  // namespace ndd::db::entities::user
