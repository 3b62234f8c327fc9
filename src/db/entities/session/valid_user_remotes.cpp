#include "db/entities/session/valid_user_remotes.hpp"

namespace ndd::db::entities::session {

Result<ManagementValidUserRemotesRow, DbError> ManagementValidUserRemotesRow::decode(const Row& row,
                                                                                    std::string_view p) {
  return decoding([&] {
    return ManagementValidUserRemotesRow{field<std::int32_t>(row, p, "user_id"), field<IpNetwork>(row, p, "remote")};
  });
}

bool is_user_remote_conflict(const DbError& error) noexcept {
  return is_unique_violation_of(error, "valid_user_remotes_pkey");
}

constexpr std::string_view kListUserRemotes =
    "SELECT user_id, remote FROM management.valid_user_remotes WHERE user_id = $1 ORDER BY remote";

Result<std::vector<ManagementValidUserRemotesRow>, DbError> list_user_remotes(Tx& tx, std::int32_t user_id) {
  return read_all<ManagementValidUserRemotesRow>(tx, kListUserRemotes, user_id);
}

constexpr std::string_view kInsertUserRemote =
    "INSERT INTO management.valid_user_remotes (user_id, remote) VALUES ($1, $2::inet) "
    "RETURNING user_id, remote";

Result<ManagementValidUserRemotesRow, DbError> insert_user_remote(Tx& tx, std::int32_t user_id,
                                                                  const IpNetwork& remote) {
  auto rows = tx.execute(kInsertUserRemote, user_id, remote);
  if (!rows) return unexpected(std::move(rows.error()));
  auto first = rows->first();
  if (!first) return unexpected(DbError::not_inserted());
  return ManagementValidUserRemotesRow::decode(*first, {});
}

constexpr std::string_view kDeleteUserRemote =
    "DELETE FROM management.valid_user_remotes WHERE user_id = $1 AND remote = $2::inet";

Result<std::uint64_t, DbError> delete_user_remote(Tx& tx, std::int32_t user_id, const IpNetwork& remote) {
  return rows_affected(tx, kDeleteUserRemote, user_id, remote);
}

constexpr std::string_view kDeleteUserRemotes = "DELETE FROM management.valid_user_remotes WHERE user_id = $1";

Result<std::uint64_t, DbError> delete_user_remotes(Tx& tx, std::int32_t user_id) {
  return rows_affected(tx, kDeleteUserRemotes, user_id);
}

}  // namespace ndd::db::entities::session
