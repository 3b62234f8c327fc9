/*
 * Runs the single-statement reads and the status write that removing a VM needs, all against
 * vm.machine. Lookups of one VM give an empty optional when nothing matches, the clone list gives
 * an empty vector, and the write gives a row count. The reads take no row lock, so results of
 * separate calls agree only as far as the caller's transaction ensures it.
 */
#include "db/entities/vm/removal.hpp"

#include <string_view>

#include "db/tx.hpp"

namespace ndd::db::entities::vm {

constexpr std::string_view kFetchVmInVdcGlobal =
    "SELECT m.id AS vm_id, c.id AS vdc_id, m.name AS vm_name, m.rhost FROM management.vdc c, vm.machine m "
    "WHERE c.id = m.vdc AND c.id = $1 AND m.id = $2 ORDER BY 1, 2";

// EXISTS rather than a join, so that several matching scope rows cannot repeat the VM.
constexpr std::string_view kFetchVmInVdcScoped =
    "SELECT m.id AS vm_id, c.id AS vdc_id, m.name AS vm_name, m.rhost FROM vm.machine m "
    "JOIN management.vdc c ON c.id = m.vdc WHERE c.id = $2 AND m.id = $3 AND EXISTS ( SELECT 1 FROM "
    "management.user_role_scope urs WHERE urs.user_id = $1 AND urs.value = m.vdc AND urs.attr_id = 1 ) ORDER BY 1, 2";

Result<std::optional<VmInVdcRow>, DbError> fetch_vm_in_vdc(Tx& tx, std::int32_t user_id, bool is_global,
                                                           std::int32_t vdc_id, VmId vm_id) {
  return decoding([&]() -> Result<std::optional<VmInVdcRow>, DbError> {
    // The two statements number their parameters differently: for user 5, vDC 2 and VM 40 the
    // scoped one binds 5, 2, 40 and the global one 2, 40.
    auto rows = is_global ? tx.query(kFetchVmInVdcGlobal, vdc_id, vm_id)
                          : tx.query(kFetchVmInVdcScoped, user_id, vdc_id, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return VmInVdcRow{row->get<std::int32_t>("vm_id"), row->get<std::int32_t>("vdc_id"),
                      row->get<std::string>("vm_name"), row->get<std::optional<std::int32_t>>("rhost")};
  });
}

constexpr std::string_view kFetchVmHwVersion = "SELECT hw_version FROM vm.machine WHERE id = $1";

// Callers must test both levels before using the number, as a filled outer optional says only that
// the VM exists.
Result<std::optional<std::optional<std::int16_t>>, DbError> fetch_vm_hw_version(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<std::optional<std::optional<std::int16_t>>, DbError> {
    auto rows = tx.query(kFetchVmHwVersion, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return std::optional(row->get<std::optional<std::int16_t>>("hw_version"));
  });
}

constexpr std::string_view kFetchVmClones = "SELECT id, name FROM vm.machine WHERE cloned_from = $1";

// Finds direct clones only; a clone of a clone has another cloned_from and needs its own call.
Result<std::vector<VmCloneRow>, DbError> fetch_vm_clones(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<std::vector<VmCloneRow>, DbError> {
    auto rows = tx.query(kFetchVmClones, vm_id);
    if (!rows) return unexpected(rows.error());
    std::vector<VmCloneRow> out;
    for (const Row& r : *rows) out.push_back({r.get<std::int32_t>("id"), r.get<std::string>("name")});
    return out;
  });
}

// In PostgreSQL now() is the start of the transaction, so several changes in one transaction get
// the same modified time.
constexpr std::string_view kSetVmAdminStatus = "UPDATE vm.machine SET status = $1, modified = now() WHERE id = $2";

// The statement takes the status first and the id second, the reverse of this signature. Writing
// the status a VM already has still counts as 1 row; 0 means there is no such VM.
Result<std::uint64_t, DbError> set_vm_admin_status(Tx& tx, VmId vm_id, std::int32_t status) {
  auto r = tx.execute(kSetVmAdminStatus, status, vm_id);
  if (!r) return unexpected(r.error());
  return static_cast<std::uint64_t>(r->affected_rows());
}

}  // namespace ndd::db::entities::vm
