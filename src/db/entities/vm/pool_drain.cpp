/*
 * Lists a pool's VMs that are bound to a node other than the given owner, with one query whose
 * rows read_all decodes.
 */
#include "db/entities/vm/pool_drain.hpp"

#include "db/tx.hpp"

namespace ndd::db::entities::vm {

namespace {

// A missing owner is bound as NULL, which makes the last test true for each bound VM; owner 4
// leaves out those with rhost 4. The cast gives the parameter its type.
constexpr std::string_view kFetchPoolRemoteVms =
    "SELECT m.id AS vm_id, m.name AS vm_name, m.rhost AS node FROM vm.machine m JOIN storage.pool p ON p.guid = m.pool "
    "WHERE p.name = $1 AND m.rhost IS NOT NULL AND ($2::int IS NULL OR m.rhost <> $2)";

}  // namespace

Result<PoolRemoteVmRow, DbError> PoolRemoteVmRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    PoolRemoteVmRow r;
    r.vm_id = field<std::int32_t>(row, p, "vm_id");
    r.vm_name = field<std::string>(row, p, "vm_name");
    r.node = field<std::int32_t>(row, p, "node");
    return r;
  });
}

Result<std::vector<PoolRemoteVmRow>, DbError> fetch_pool_remote_vms(Tx& tx, std::string_view pool_name,
                                                                    std::optional<std::int32_t> owner) {
  return read_all<PoolRemoteVmRow>(tx, kFetchPoolRemoteVms, pool_name, owner);
}

}  // namespace ndd::db::entities::vm
