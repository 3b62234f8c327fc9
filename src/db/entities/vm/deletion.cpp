/*
 * Removes a VM's database rows in a fixed order on one transaction: first its addresses in
 * externally managed pools, then one large statement that clears the rows tied to the VM and
 * returns its dataset guids, then the space its creation held, and last the returned datasets that
 * nothing refers to any more. The first error ends the sequence and is returned, so undoing the
 * earlier deletes is up to whoever owns the transaction. The coroutine overload runs the same
 * steps in a transaction of a pool.
 */
#include "db/entities/vm/deletion.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <nivaro_observability/log.hpp>

#include "db/entities/vm/creation.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vm {

namespace {
struct VmNicBlockaddrRow {
  std::int32_t network_id = 0;
  std::string address;
};
}  // namespace

// The joins start at the VM's port assignments, so a VM without ports, or with ports on other
// kinds of network, yields no rows and the delete loop does nothing. host() gives the address as
// text without a netmask; kDeleteBlockaddr casts it back to inet.
constexpr std::string_view kVmNicBlockaddrs =
    "SELECT i.id AS network_id, host(iba.an_address) AS address FROM vm.vale_port_assignment vpa, network.vale_port "
    "vp, network.network_instance i, network.ippool_port_allocations ipa, network.ippool_blockaddr iba WHERE vp.id = "
    "vpa.port_id AND vp.network_id = i.id AND vp.id = ipa.port AND i.id = ipa.network AND vp.network_id = "
    "iba.network_id AND i.id = iba.network_id AND ipa.network = iba.network_id AND ipa.address = iba.an_address AND "
    "vpa.machine_id = $1 AND i.ext_managed_ippool ORDER BY 1, 2";

constexpr std::string_view kDeleteBlockaddr =
    "DELETE FROM network.ippool_blockaddr WHERE network_id = $1 AND an_address = $2::inet";

// PostgreSQL runs each deleting CTE to completion even when nothing reads it. They share one
// snapshot and do not see each other's deletes, so the port ids and guids are passed on through
// RETURNING. UNION ALL may list a guid twice, which costs one more delete that matches nothing. A
// null root_dataset is filtered out because the guid is read as a plain string.
constexpr std::string_view kDeleteVm =
    "WITH disk_assignment2delete AS (DELETE FROM vm.disk_assignment da WHERE da.machine_id = $1 RETURNING disk_guid), "
    "vm_status_map2delete AS (DELETE FROM vm.status_map WHERE vm_id = $1), vm_status_history2delete AS (DELETE FROM "
    "vm.status_history WHERE vm_id = $1), vm_vale_port_assignment2delete AS (DELETE FROM vm.vale_port_assignment WHERE "
    "machine_id = $1 RETURNING *), ippool_port_allocation2delete AS (DELETE FROM network.ippool_port_allocations a "
    "WHERE a.port IN (SELECT port_id FROM vm_vale_port_assignment2delete)), vale_port2delete AS (DELETE FROM "
    "network.vale_port p WHERE p.id IN (SELECT port_id FROM vm_vale_port_assignment2delete)), disk_holds2delete AS "
    "(DELETE FROM vm.disk_holds WHERE vm_id = $1), snap_cfg_hold_delete AS (DELETE FROM vm.snap_cfg_holder WHERE "
    "vm_id = $1), snap_assignments2delete AS (DELETE FROM vm.snapshot_assignment WHERE machine_id = $1 RETURNING "
    "guid), console_ports2delete AS (DELETE FROM vm.console_port WHERE vm_id = $1), nvmf_console_ports2delete AS "
    "(DELETE FROM vm.nvmf_console_port WHERE vm_id = $1), vm2delete AS (DELETE FROM vm.machine m WHERE m.id = $1 "
    "RETURNING root_dataset) SELECT disk_guid AS guid FROM disk_assignment2delete UNION ALL SELECT guid FROM "
    "snap_assignments2delete UNION ALL SELECT root_dataset AS guid FROM vm2delete WHERE root_dataset IS NOT NULL";

// A dataset another VM still has assigned, still holds as a snapshot or as its root stays.
constexpr std::string_view kDeleteUnusedDataset =
    "DELETE FROM storage.dataset WHERE guid = $1 AND NOT EXISTS (SELECT 1 FROM vm.disk_assignment WHERE disk_guid = "
    "$1) AND NOT EXISTS (SELECT 1 FROM vm.snapshot_assignment WHERE guid = $1) AND NOT EXISTS (SELECT 1 FROM "
    "vm.machine WHERE root_dataset = $1)";

Result<void, DbError> delete_vm(Tx& tx, VmId vm_id) {
  // The pool addresses first: the deletion below removes the rows their query joins.
  auto blockaddrs = decoding([&]() -> Result<std::vector<VmNicBlockaddrRow>, DbError> {
    auto rows = tx.query(kVmNicBlockaddrs, vm_id);
    if (!rows) return unexpected(rows.error());
    std::vector<VmNicBlockaddrRow> out;
    for (const Row& r : *rows) out.push_back({r.get<std::int32_t>("network_id"), r.get<std::string>("address")});
    return out;
  });
  if (!blockaddrs) return unexpected(blockaddrs.error());
  for (const auto& entry : *blockaddrs) {
    NLOG_DEBUG(kLogTarget, "Removing blockaddr entry of network ID=={} ; address == {}", entry.network_id,
               entry.address);
    if (auto r = tx.execute(kDeleteBlockaddr, entry.network_id, entry.address); !r) return unexpected(r.error());
  }

  auto guids = decoding([&]() -> Result<std::vector<std::string>, DbError> {
    auto rows = tx.query(kDeleteVm, vm_id);
    if (!rows) return unexpected(rows.error());
    std::vector<std::string> out;
    for (const Row& r : *rows) out.push_back(r.get<std::string>("guid"));
    return out;
  });
  if (!guids) return unexpected(guids.error());
  // A creation that never registered its disks holds quota space until its VM goes.
  if (auto hold = release_creation_space(tx, vm_id); !hold) return hold;
  // This has to be a separate statement after kDeleteVm: inside it, the NOT EXISTS tests would
  // still see this VM's own assignments and keep every dataset they name.
  for (const auto& guid : *guids) {
    if (auto r = tx.execute(kDeleteUnusedDataset, guid); !r) return unexpected(r.error());
  }
  return {};
}

// Both parameters are taken by value, so they live in the coroutine frame. The lambda may capture
// vm_id by reference because the transaction is awaited before the frame ends.
boost::asio::awaitable<Result<void, DbError>> delete_vm(PgPool pool, VmId vm_id) {
  auto done = co_await pool.tx([&](Tx& tx) { return delete_vm(tx, vm_id); });
  if (done) NLOG_DEBUG(kLogTarget, "VM ID=={} has been deleted", vm_id);
  co_return done;
}

}  // namespace ndd::db::entities::vm
