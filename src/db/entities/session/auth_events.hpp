// The authentication event log (management.auth_event_log, appended by the login, never read by
// the dispatcher) and the AMQP virtual hosts each user may send through
// (management.valid_user_vhosts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/uuid.hpp"
#include "db/entities/common.hpp"

namespace ndd::db::entities::session {

// One login outcome. The table's own surrogate key is not part of the record.
struct ManagementAuthEventLogRow {
  Timestamp ts{};
  std::optional<core::Uuid> id;
  std::int32_t event_type = 0;
  std::optional<bool> success;
  std::optional<nlohmann::json> payload;
  std::optional<std::string> vhost;
  std::optional<IpNetwork> remote;
  std::optional<std::string> username;
  static Result<ManagementAuthEventLogRow, DbError> decode(const Row& row, std::string_view prefix);
};

// Appends the event (every column as given; `remote` is inet input text) and returns it as stored.
Result<ManagementAuthEventLogRow, DbError> insert_auth_event(Tx& tx, const ManagementAuthEventLogRow& event);

// management.valid_user_vhosts (primary key user_id, vhost).
struct ManagementValidUserVhostsRow {
  std::int32_t user_id = 0;
  std::string vhost;
  static Result<ManagementValidUserVhostsRow, DbError> decode(const Row& row, std::string_view prefix);
  friend bool operator==(const ManagementValidUserVhostsRow&, const ManagementValidUserVhostsRow&) = default;
};

// The record an insert starts from: both key fields must be set.
struct NewValidUserVhost {
  std::optional<std::int32_t> user_id;
  std::optional<std::string> vhost;
};

// The virtual hosts of the user (none: any), in key order.
Result<std::vector<ManagementValidUserVhostsRow>, DbError> list_user_vhosts(Tx& tx, std::int32_t user_id);
// Inserts the row and returns it as stored. A record without both key fields has no key value and
// fails with the Custom error "valid_user_vhosts: no key value" without a statement; a pair that
// exists fails with the unique violation (is_user_vhost_conflict).
Result<ManagementValidUserVhostsRow, DbError> insert_user_vhost(Tx& tx, const NewValidUserVhost& row);
bool is_user_vhost_conflict(const DbError& error);
// Deletes one virtual host of the user; the rows deleted.
Result<std::uint64_t, DbError> delete_user_vhost(Tx& tx, std::int32_t user_id, std::string_view vhost);

}  // namespace ndd::db::entities::session
