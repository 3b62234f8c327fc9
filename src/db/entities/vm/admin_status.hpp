// A VM's admin (wanted) status and node binding: the columns `status`, `rhost` and `last_node`
// of vm.machine. Mutating methods set them before they command the agent and put them back by
// compare-and-set when the agent fails or never answers. One statement per operation, on the
// caller's handle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::vm {

// Status 3 is running: only a start writes `last_node`.
inline constexpr std::int32_t kStatusRunning = 3;

// The admin status a pending request of `method` (its JSON-RPC name, compared whole and
// case-sensitive) wrote before its agent acted: "vms-stop" 1, "vms-start", "vms-resume" and
// "vms-restart" 3, "vms-remove" 9, "vms-suspend" 11. Any other name wrote none: 0.
std::int32_t method_admin_status_code(std::string_view method) noexcept;

struct VmWantedState {
  std::int32_t status = 0;
  std::optional<std::int32_t> rhost;
  std::optional<std::int32_t> last_node;

  friend bool operator==(const VmWantedState&, const VmWantedState&) = default;
};

// The VM's status, or absent when no VM has the id.
Result<std::optional<std::int32_t>, DbError> fetch_vm_admin_status(Tx& tx, VmId vm_id);

// (status, rhost, last_node), or absent when no VM has the id.
Result<std::optional<VmWantedState>, DbError> fetch_vm_wanted_state(Tx& tx, VmId vm_id);

// Sets status, rhost (NULL when absent) and modified; with status 3 and a node id or record,
// also last_node (the record, else the node id). Rows changed; a missing VM is 0.
Result<std::uint64_t, DbError> update_vm_wanted_status(Tx& tx, VmId vm_id, std::int32_t wanted_status,
                                                       std::optional<std::int32_t> node_id,
                                                       std::optional<std::int32_t> last_node_record);

// Sets status and binding only while the current status is one of `allowed`; the previous
// triple when it did, absent when not (or no VM). rhost is always written, last_node only when
// one is given.
Result<std::optional<VmWantedState>, DbError> claim_vm_wanted_state(
    Tx& tx, VmId vm_id, std::int32_t target_status, std::optional<std::int32_t> node_id,
    std::optional<std::int32_t> last_node_to_write, const std::vector<std::int32_t>& allowed);

// claim_vm_wanted_state that also leaves a locked VM alone: the lock and the status are one row,
// so a lock taken by a clone (which then checks the status under it) and this claim are ordered
// by the row lock, and only one of them goes on.
Result<std::optional<VmWantedState>, DbError> claim_unlocked_vm_wanted_state(
    Tx& tx, VmId vm_id, std::int32_t target_status, std::optional<std::int32_t> node_id,
    std::optional<std::int32_t> last_node_to_write, const std::vector<std::int32_t>& allowed);

// Sets status and binding whatever the current status, and hands back the triple it replaced
// (absent when no VM has the id): one statement, so the saved state is the one overwritten.
// rhost is always written, last_node only when one is given.
Result<std::optional<VmWantedState>, DbError> swap_vm_wanted_state(Tx& tx, VmId vm_id, std::int32_t wanted_status,
                                                                  std::optional<std::int32_t> node_id,
                                                                  std::optional<std::int32_t> last_node_to_write);

// Puts `restore_status` back while the status is still `expected_current`; false for service VM
// ids (below 30, nothing sent) and when the status has moved on.
Result<bool, DbError> revert_vm_admin_status(Tx& tx, VmId vm_id, std::int32_t restore_status,
                                             std::int32_t expected_current);

// The same with the node binding.
Result<bool, DbError> restore_vm_node_binding(Tx& tx, VmId vm_id, std::int32_t restore_status,
                                              std::optional<std::int32_t> rhost,
                                              std::optional<std::int32_t> last_node,
                                              std::int32_t expected_current);

}  // namespace ndd::db::entities::vm

namespace ndd::db::entities::vm {

// Unbinds the VM from its node (rhost NULL, modified) while its status is still `expected_current`
// ("clear_vm_rhost: vm_id={}" at DEBUG); false when the status has moved on. Service VMs too:
// their starts bind them like any other.
Result<bool, DbError> clear_vm_rhost(Tx& tx, VmId vm_id, std::int32_t expected_current);

}  // namespace ndd::db::entities::vm
