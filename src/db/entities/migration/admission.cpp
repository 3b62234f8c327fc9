/*
 * Reads a VM's vm.machine row and its status id from vm.status_map, and writes its node placement
 * back. Each function runs one statement on the caller's Tx, so commit and rollback stay with the
 * caller. The reads go through read_one, which builds a typed struct by way of that struct's
 * decode.
 */
#include "db/entities/migration/admission.hpp"

namespace ndd::db::entities::migration {

namespace {

struct StatusIdRow {
  std::int32_t status_id = 0;
  static Result<StatusIdRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return StatusIdRow{field<std::int32_t>(row, p, "status_id")}; });
  }
};

constexpr std::string_view kFindMigrationVm =
    "SELECT id, vdc, locked, create_completed, pool, rhost, last_node FROM vm.machine WHERE id = $1";
constexpr std::string_view kFetchVmStatusId = "SELECT status_id FROM vm.status_map WHERE vm_id = $1";

}  // namespace

Result<MigrationVmRow, DbError> MigrationVmRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    MigrationVmRow r;
    r.id = field<std::int32_t>(row, p, "id");
    r.vdc = field<std::int32_t>(row, p, "vdc");
    // Both marks stay optional, so a NULL column can be told from false and the caller decides
    // what an unset mark means.
    r.locked = field<std::optional<bool>>(row, p, "locked");
    r.create_completed = field<std::optional<bool>>(row, p, "create_completed");
    r.pool = field<Decimal>(row, p, "pool");
    r.rhost = field<std::optional<std::int32_t>>(row, p, "rhost");
    r.last_node = field<std::optional<std::int32_t>>(row, p, "last_node");
    return r;
  });
}

Result<std::optional<MigrationVmRow>, DbError> find_migration_vm(Tx& tx, std::int32_t vm_id) {
  return read_one<MigrationVmRow>(tx, kFindMigrationVm, vm_id);
}

Result<std::optional<std::int32_t>, DbError> fetch_vm_status_id(Tx& tx, std::int32_t vm_id) {
  auto row = read_one<StatusIdRow>(tx, kFetchVmStatusId, vm_id);
  if (!row) return unexpected(std::move(row.error()));
  // A missing row is a success with an empty optional, so it can't be mistaken for status 0 or for
  // a failed query.
  if (!*row) return std::optional<std::int32_t>();
  return std::optional<std::int32_t>((*row)->status_id);
}

}  // namespace ndd::db::entities::migration

namespace ndd::db::entities::migration {

namespace {
constexpr std::string_view kSetVmPlacement = "UPDATE vm.machine SET rhost = $2, last_node = $3 WHERE id = $1";
}  // namespace

Result<std::uint64_t, DbError> set_vm_placement(Tx& tx, std::int32_t vm_id, std::optional<std::int32_t> rhost,
                                                std::int32_t last_node) {
  // An unknown vm_id is no error: it gives a count of 0, which the caller has to check if the VM
  // must exist.
  return rows_affected(tx, kSetVmPlacement, vm_id, rhost, last_node);
}

}  // namespace ndd::db::entities::migration
