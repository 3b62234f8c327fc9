/*
 * Lists the VMs whose observed status differs from the wanted one, with a single SELECT whose
 * columns decode picks up by name.
 */
#include "db/entities/vm/status_mismatch.hpp"

#include "db/tx.hpp"

namespace ndd::db::entities::vm {

Result<VmStatusMismatchRow, DbError> VmStatusMismatchRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    VmStatusMismatchRow r;
    r.id = field<std::int32_t>(row, p, "id");
    r.oper_status = field<std::string>(row, p, "oper_status");
    r.oper_status_id = field<std::int32_t>(row, p, "oper_status_id");
    r.admin_status = field<std::string>(row, p, "admin_status");
    r.admin_status_id = field<std::int32_t>(row, p, "admin_status_id");
    return r;
  });
}

// vm.status is joined twice, vs giving the observed name and vs2 the wanted one. A NULL in locked
// or create_completed makes the condition unknown and leaves the VM out. The column aliases must
// match the names used in decode.
constexpr std::string_view kFetchVmStatusMismatches =
    "SELECT m.id, vs.name AS oper_status, vs.id AS oper_status_id, vs2.name AS admin_status, "
    "vs2.id AS admin_status_id "
    "FROM vm.machine m, vm.status vs, vm.status vs2, vm.status_map vsm "
    "WHERE NOT m.locked AND m.create_completed AND m.id = vsm.vm_id AND vs.id = vsm.status_id "
    "AND vs2.id = m.status AND vs.id != vs2.id";

Result<std::vector<VmStatusMismatchRow>, DbError> fetch_vm_status_mismatches(Tx& tx) {
  return read_all<VmStatusMismatchRow>(tx, kFetchVmStatusMismatches);
}

}  // namespace ndd::db::entities::vm
