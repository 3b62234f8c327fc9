#include "db/entities/vm/config_check.hpp"

#include "db/entities/common.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vm {

namespace {

constexpr std::string_view kFetchVmCheckConfigRow =
    "SELECT m.id, m.name AS vm_name, m.vdc, m.status AS admin_status, m.rhost, m.pool::text AS pool_guid, "
    "p.name AS pool_name, n.hostname AS hypervisor_hostname "
    "FROM vm.machine m JOIN storage.pool p ON m.pool = p.guid LEFT JOIN node.node n ON n.id = m.rhost "
    "WHERE m.id = $1";

}  // namespace

Result<VmCheckConfigRow, DbError> VmCheckConfigRow::decode(const Row& row, std::string_view prefix) {
  return decoding([&] {
    return VmCheckConfigRow{
        .id = field<std::int32_t>(row, prefix, "id"),
        .vm_name = field<std::string>(row, prefix, "vm_name"),
        .vdc = field<std::int32_t>(row, prefix, "vdc"),
        .admin_status = field<std::int32_t>(row, prefix, "admin_status"),
        .rhost = field<std::optional<std::int32_t>>(row, prefix, "rhost"),
        .pool_guid = field<std::string>(row, prefix, "pool_guid"),
        .pool_name = field<std::string>(row, prefix, "pool_name"),
        .hypervisor_hostname = field<std::optional<std::string>>(row, prefix, "hypervisor_hostname"),
    };
  });
}

Result<std::optional<VmCheckConfigRow>, DbError> fetch_vm_check_config_row(Tx& tx, VmId vm_id) {
  return read_one<VmCheckConfigRow>(tx, kFetchVmCheckConfigRow, vm_id);
}

}  // namespace ndd::db::entities::vm
