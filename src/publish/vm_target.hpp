// The node whose VM agent must receive a VM's command, chosen afresh for every command: the node
// the VM is bound to, the node a completed migration left it running on, or the node on which the
// cluster management service runs the service of the VM's storage pool. Node ids below 1 are
// refused wherever they come from, so no command is ever addressed to "node_00".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/error.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::services {
struct Services;
}
namespace ndd::db {
class Tx;
}

namespace ndd::publish {

// `rhost` when given, else the run node of the pool's service ("zpool_" + pool) as the cluster
// management service reports it (asked on every call; the database's current node of the pool is
// not consulted). Errors: AmqpError "Failed to resolve VM target node: invalid node id {}" (a
// node below 1, given or reported), Vm(PoolNodeNotFound(pool)) when the service is not listed
// or has no run node, the service query's error unchanged.
boost::asio::awaitable<Result<std::int32_t, error::DispatcherError>> resolve_vm_target_node(
    const services::Services& services, std::optional<std::int32_t> rhost, std::string pool);

// A VM's placement as the database records it.
struct VmPlacementRow {
  std::optional<std::int32_t> rhost;
  std::optional<std::int32_t> last_node;
  std::optional<std::int32_t> pool_node;  // current_node of the VM's pool
  std::optional<std::string> pool_name;
  std::optional<std::int32_t> observed_status;  // vm.status_map; 3 is running
  // The VM's latest completed live migration (type 1, "done") went to last_node, which is set.
  bool migrated_to_last_node = false;
  bool has_guest = false;

  bool operator==(const VmPlacementRow&) const = default;
};

// One statement; absent when no VM has the id.
Result<std::optional<VmPlacementRow>, db::DbError> fetch_vm_placement(db::Tx& tx, std::int32_t vm_id);

struct VmCommandTarget {
  std::optional<std::int32_t> rhost;  // as read
  std::int32_t node = 0;
  // The node came from the VM's own placement (rhost or the migrated last node), not its pool.
  bool remote = false;

  bool operator==(const VmCommandTarget&) const = default;
};

// The target of a stop, restart or suspend: rhost, else last_node when the VM is observed running
// there after a completed migration and the pool is served elsewhere, else the pool's node by
// resolve_vm_target_node. Errors: DatabaseError with the database's text, "vm placement not found
// for vm_id={}", "vm has no pool for vm_id={}"; AmqpError "Failed to resolve VM target node:
// invalid node id {}"; the errors of resolve_vm_target_node.
boost::asio::awaitable<Result<VmCommandTarget, error::DispatcherError>> resolve_vm_command_target(
    const services::Services& services, std::int32_t vm_id);

}  // namespace ndd::publish
