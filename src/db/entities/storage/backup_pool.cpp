#include "db/entities/storage/backup_pool.hpp"

#include "db/entities/common.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::storage {

Result<BackupPoolRow, DbError> BackupPoolRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return BackupPoolRow{field<std::string>(row, p, "guid"), field<std::string>(row, p, "name"),
                         field<std::optional<std::string>>(row, p, "lif"), field<bool>(row, p, "consuming"),
                         field<std::optional<std::int32_t>>(row, p, "current_node")};
  });
}

Result<BackupPoolChoiceRow, DbError> BackupPoolChoiceRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return BackupPoolChoiceRow{field<std::string>(row, p, "guid"), field<std::string>(row, p, "name"),
                               field<std::int32_t>(row, p, "current_node"), field<std::int64_t>(row, p, "free_bytes")};
  });
}

Result<RestorePoolRow, DbError> RestorePoolRow::decode(const Row& row, std::string_view p) {
  return decoding([&] { return RestorePoolRow{field<std::string>(row, p, "guid"), field<std::string>(row, p, "name")}; });
}

constexpr std::string_view kRestorePool =
    "SELECT p.guid::text AS guid, p.name FROM storage.pool p WHERE p.current_node = $1 AND p.consuming ORDER BY "
    "p.guid LIMIT 1";

constexpr std::string_view kBackupPoolByName =
    "SELECT p.guid::text AS guid, p.name, host(p.lif) AS lif, p.consuming, p.current_node FROM storage.pool p "
    "WHERE p.name = $1";

constexpr std::string_view kChooseBackupPool =
    "WITH cap AS (\n"
    "    SELECT guid, capacity_pct\n"
    "    FROM storage.pool_capacity\n"
    "    WHERE ts > (now() - interval '1 hour')\n"
    ")\n"
    "SELECT p.guid::text AS guid, p.name, p.current_node,\n"
    "       (COALESCE(p.size, 0) * (100 - COALESCE(c.capacity_pct, 0)) / 100)::bigint AS free_bytes\n"
    "FROM storage.pool p\n"
    "LEFT OUTER JOIN cap c ON c.guid = p.guid\n"
    "WHERE p.consuming AND p.current_node IS NOT NULL\n"
    "  AND ($1::bigint IS NULL\n"
    "       OR (COALESCE(p.size, 0) * (100 - COALESCE(c.capacity_pct, 0)) / 100) >= $1::bigint)\n"
    "ORDER BY free_bytes DESC\n"
    "LIMIT 1";

Result<std::optional<BackupPoolRow>, DbError> fetch_backup_pool(Tx& tx, std::string_view name) {
  return read_one<BackupPoolRow>(tx, kBackupPoolByName, name);
}

Result<std::optional<BackupPoolChoiceRow>, DbError> choose_backup_pool(Tx& tx, std::optional<std::int64_t> required) {
  return read_one<BackupPoolChoiceRow>(tx, kChooseBackupPool, required);
}

Result<std::optional<RestorePoolRow>, DbError> fetch_restore_pool(Tx& tx, std::int32_t node_id) {
  return read_one<RestorePoolRow>(tx, kRestorePool, node_id);
}

}  // namespace ndd::db::entities::storage
