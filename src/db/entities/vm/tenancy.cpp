/*
 * Answers what matters when a VM changes its VDC, and makes the change. One query finds networks
 * the target VDC lacks, another tells whether the VM counts as running, and update_vm_vdc rewrites
 * the owner without calling either check itself.
 */
#include "db/entities/vm/tenancy.hpp"

#include <string>
#include <string_view>

#include "db/entities/node/ram_check.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vm {

// Rows left without a partner by the outer join are the missing networks. An id repeats when
// several ports of the VM share that network; an unknown VM gives an empty list.
constexpr std::string_view kFetchVmNetworksAbsentInVdc =
    "WITH src_vdc_nets AS ( SELECT n.id, n.name FROM network.network_instance n, vm.machine m, "
    "vm.vale_port_assignment pa, network.vale_port p WHERE m.id=$1 AND pa.machine_id=m.id AND pa.port_id=p.id AND "
    "p.network_id=n.id ), dst_vdc_nets AS ( SELECT n.id, n.name FROM network.network_instance n, "
    "network.vdc_assignment va, management.vdc c WHERE va.network_id=n.id AND va.vdc_id=c.id AND c.id=$2 ) SELECT "
    "sn.id AS src_id FROM src_vdc_nets sn LEFT OUTER JOIN dst_vdc_nets dn ON sn.id=dn.id WHERE dn.id IS NULL";

Result<std::vector<std::int32_t>, DbError> fetch_vm_networks_absent_in_vdc(Tx& tx, VmId vm_id, std::int32_t dst_vdc) {
  return decoding([&]() -> Result<std::vector<std::int32_t>, DbError> {
    auto rows = tx.query(kFetchVmNetworksAbsentInVdc, vm_id, dst_vdc);
    if (!rows) return unexpected(rows.error());
    std::vector<std::int32_t> out;
    for (const auto& row : *rows) out.push_back(row.get<std::int32_t>("src_id"));
    return out;
  });
}

namespace {

// Statuses 9 and 10 count as running even if the inactive list holds them. Without a map row the
// last test is NULL, and COALESCE turns an undecided result into false.
std::string counts_as_running_sql() {
  const std::string inactive(node::INACTIVE_VM_STATUS_IDS);
  return "SELECT COALESCE(m.status NOT IN (" + inactive + ") OR m.status IN (9, 10) OR sm.status_id NOT IN (" +
         inactive + "), false) AS running FROM vm.machine m LEFT JOIN vm.status_map sm ON sm.vm_id = m.id "
         "WHERE m.id = $1";
}

}  // namespace

Result<bool, DbError> fetch_vm_counts_as_running(Tx& tx, VmId vm_id) {
  // Built once, on the first call, and reused.
  static const std::string sql = counts_as_running_sql();
  return decoding([&]() -> Result<bool, DbError> {
    auto rows = tx.query(sql, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return false;
    return row->get<bool>("running");
  });
}

// The test on the old VDC makes the move conditional: zero rows means the VM is gone or no longer
// in src_vdc.
constexpr std::string_view kUpdateVmVdc = "UPDATE vm.machine SET vdc = $1 WHERE id = $2 AND vdc = $3";

Result<std::uint64_t, DbError> update_vm_vdc(Tx& tx, VmId vm_id, std::int32_t src_vdc, std::int32_t dst_vdc) {
  auto r = tx.execute(kUpdateVmVdc, dst_vdc, vm_id, src_vdc);
  if (!r) return unexpected(r.error());
  return static_cast<std::uint64_t>(r->affected_rows());
}

}  // namespace ndd::db::entities::vm
