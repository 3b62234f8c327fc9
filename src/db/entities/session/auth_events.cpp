#include "db/entities/session/auth_events.hpp"

#include <utility>

namespace ndd::db::entities::session {

Result<ManagementAuthEventLogRow, DbError> ManagementAuthEventLogRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return ManagementAuthEventLogRow{field<Timestamp>(row, p, "ts"),
                                     field<std::optional<core::Uuid>>(row, p, "id"),
                                     field<std::int32_t>(row, p, "event_type"),
                                     field<std::optional<bool>>(row, p, "success"),
                                     field<std::optional<nlohmann::json>>(row, p, "payload"),
                                     field<std::optional<std::string>>(row, p, "vhost"),
                                     field<std::optional<IpNetwork>>(row, p, "remote"),
                                     field<std::optional<std::string>>(row, p, "username")};
  });
}

constexpr std::string_view kInsertAuthEvent =
    "INSERT INTO management.auth_event_log (ts, id, event_type, success, payload, vhost, remote, username) "
    "VALUES ($1, $2, $3, $4, $5::json, $6, $7::inet, $8) "
    "RETURNING ts, id, event_type, success, payload, vhost, remote, username";

Result<ManagementAuthEventLogRow, DbError> insert_auth_event(Tx& tx, const ManagementAuthEventLogRow& e) {
  return insert_one_record<ManagementAuthEventLogRow>(
      tx, kInsertAuthEvent,
      {Param(e.ts), Param(e.id), Param(e.event_type), Param(e.success), Param(e.payload), Param(e.vhost),
       Param(e.remote), Param(e.username)});
}

Result<ManagementValidUserVhostsRow, DbError> ManagementValidUserVhostsRow::decode(const Row& row,
                                                                                  std::string_view p) {
  return decoding([&] {
    return ManagementValidUserVhostsRow{field<std::int32_t>(row, p, "user_id"), field<std::string>(row, p, "vhost")};
  });
}

constexpr std::string_view kListUserVhosts =
    "SELECT user_id, vhost FROM management.valid_user_vhosts WHERE user_id = $1 ORDER BY vhost";

Result<std::vector<ManagementValidUserVhostsRow>, DbError> list_user_vhosts(Tx& tx, std::int32_t user_id) {
  return read_all<ManagementValidUserVhostsRow>(tx, kListUserVhosts, user_id);
}

constexpr std::string_view kInsertUserVhost =
    "INSERT INTO management.valid_user_vhosts (user_id, vhost) VALUES ($1, $2) RETURNING user_id, vhost";

Result<ManagementValidUserVhostsRow, DbError> insert_user_vhost(Tx& tx, const NewValidUserVhost& row) {
  if (!row.user_id || !row.vhost) return unexpected(DbError::custom("valid_user_vhosts: no key value"));
  auto rows = tx.execute(kInsertUserVhost, *row.user_id, *row.vhost);
  if (!rows) return unexpected(std::move(rows.error()));
  auto first = rows->first();
  if (!first) return unexpected(DbError::not_inserted());
  return ManagementValidUserVhostsRow::decode(*first, {});
}

bool is_user_vhost_conflict(const DbError& error) { return is_unique_violation_of(error, "valid_user_vhosts_pkey"); }

constexpr std::string_view kDeleteUserVhost =
    "DELETE FROM management.valid_user_vhosts WHERE user_id = $1 AND vhost = $2";

Result<std::uint64_t, DbError> delete_user_vhost(Tx& tx, std::int32_t user_id, std::string_view vhost) {
  return rows_affected(tx, kDeleteUserVhost, user_id, vhost);
}

}  // namespace ndd::db::entities::session
