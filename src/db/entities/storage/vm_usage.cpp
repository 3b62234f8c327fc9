/*
 * Computes storage use per VM in one statement: disk sizes are summed first, then joined to the
 * VM's root dataset for its usage figures. The result rows go through decode into VmStorageUsage.
 */
#include "db/entities/storage/vm_usage.hpp"

#include "db/tx.hpp"

namespace ndd::db::entities::storage {

Result<VmStorageUsage, DbError> VmStorageUsage::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    VmStorageUsage r;
    r.vm_id = field<std::int32_t>(row, p, "vm_id");
    r.vdc_id = field<std::optional<std::int32_t>>(row, p, "vdc_id");
    r.provisioned = field<std::int64_t>(row, p, "provisioned");
    r.usedbydataset = field<std::int64_t>(row, p, "usedbydataset");
    r.usedbychildren = field<std::int64_t>(row, p, "usedbychildren");
    r.usedbysnapshots = field<std::int64_t>(row, p, "usedbysnapshots");
    return r;
  });
}

// Summing in its own step keeps the root dataset's columns out of the grouping. A disk assigned to
// two VMs counts in full for both. sum() skips NULL sizes and gives NULL when all are NULL, which
// coalesce turns into 0; the bigint casts match the int64 fields decode reads. The inner join on
// dp is what leaves out VMs without disks.
constexpr std::string_view kFetchVmStorageUsage =
    "WITH disks_provisioned AS ( SELECT m.id AS vm_id, sum(ds.volsize) AS provisioned FROM vm.machine m, "
    "vm.disk_assignment da, storage.dataset ds WHERE m.id = da.machine_id AND ds.guid = da.disk_guid GROUP BY m.id ) "
    "SELECT m.id AS vm_id, m.vdc AS vdc_id, coalesce(dp.provisioned, 0)::bigint AS provisioned, "
    "coalesce(ds.usedbydataset, 0)::bigint AS usedbydataset, coalesce(ds.usedbychildren, 0)::bigint AS usedbychildren, "
    "coalesce(ds.usedbysnapshots, 0)::bigint AS usedbysnapshots FROM storage.dataset ds, vm.machine m, "
    "disks_provisioned dp WHERE m.root_dataset = ds.guid AND ds.type = 1 AND m.id = dp.vm_id";

Result<std::vector<VmStorageUsage>, DbError> fetch_vm_storage_usage(Tx& tx) {
  return read_all<VmStorageUsage>(tx, kFetchVmStorageUsage);
}

}  // namespace ndd::db::entities::storage
