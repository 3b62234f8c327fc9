/*
 * Undoes a setting with a compare-and-set: the previous value is written only where the row still
 * holds the applied one. The check and the write are one statement, so no separate read can go
 * stale between them. Each function binds its values to its own SQL and lets changed() turn the
 * row count into the answer.
 */
#include "db/entities/vm/setting_revert.hpp"

#include "db/tx.hpp"

namespace ndd::db::entities::vm {

namespace {

// A plain = would never match NULL. With applied NULL and prev 4096, a row still at NULL goes back
// to 4096; a row that now holds 2048 stays, and the result is false.
constexpr std::string_view kRevertVmBalloonBytesReq =
    "UPDATE vm.machine SET balloon_bytes_req = $1 WHERE id = $2 AND balloon_bytes_req IS NOT DISTINCT FROM $3";

constexpr std::string_view kRevertVmCpuPriority =
    "UPDATE vm.machine SET cpu_priority = $1, modified = now() WHERE id = $2 AND cpu_priority = $3";

constexpr std::string_view kRevertVmVcpuClass =
    "UPDATE vm.machine SET vcpu_class = $1, modified = now() WHERE id = $2 AND vcpu_class = $3";

constexpr std::string_view kRevertDiskUdName =
    "UPDATE storage.dataset SET ud_name = $1 WHERE guid = $2 AND type = 3 AND ud_name IS NOT DISTINCT FROM $3";

// The outer UPDATE cannot see the new ratelimit, so it learns of the revert through RETURNING. The
// reported row count is that of the outer UPDATE.
constexpr std::string_view kRevertValePortRatelimit =
    "WITH rl_revert AS (\n"
    "    UPDATE network.vale_port SET ratelimit_mbits = $1\n"
    "    WHERE id = $2 AND ratelimit_mbits IS NOT DISTINCT FROM $3\n"
    "    RETURNING id\n"
    ")\n"
    "UPDATE vm.machine SET modified = now()\n"
    "WHERE id = $4 AND EXISTS (SELECT 1 FROM rl_revert)";

// Counts matched rows, so writing a value equal to the old one still gives true.
template <class... Args>
Result<bool, DbError> changed(Tx& tx, std::string_view sql, const Args&... args) {
  auto r = tx.execute(sql, args...);
  if (!r) return unexpected(r.error());
  return r->affected_rows() > 0;
}

}  // namespace

Result<bool, DbError> revert_vm_balloon_bytes_req(Tx& tx, VmId vm_id, std::optional<std::int64_t> prev,
                                                  std::optional<std::int64_t> applied) {
  return changed(tx, kRevertVmBalloonBytesReq, prev, vm_id, applied);
}

Result<bool, DbError> revert_vm_cpu_priority(Tx& tx, VmId vm_id, std::int32_t prev, std::int32_t applied) {
  return changed(tx, kRevertVmCpuPriority, prev, vm_id, applied);
}

Result<bool, DbError> revert_vm_vcpu_class(Tx& tx, VmId vm_id, std::int32_t prev, std::int32_t applied) {
  return changed(tx, kRevertVmVcpuClass, prev, vm_id, applied);
}

Result<bool, DbError> revert_disk_ud_name(Tx& tx, std::string_view guid, const std::optional<std::string>& prev,
                                          const std::optional<std::string>& applied) {
  return changed(tx, kRevertDiskUdName, prev, guid, applied);
}

Result<bool, DbError> revert_vale_port_ratelimit(Tx& tx, VmId vm_id, std::int32_t port_id,
                                                 std::optional<std::int32_t> prev,
                                                 std::optional<std::int32_t> applied) {
  return changed(tx, kRevertValePortRatelimit, prev, port_id, applied, vm_id);
}

}  // namespace ndd::db::entities::vm
