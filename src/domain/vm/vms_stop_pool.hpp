// The pool stop drain: before a pool's storage service stops, the VMs of that pool that run on
// another node than the one serving the pool are stopped by those nodes' VM agents ("vms-stop-pool").
// The pool stop goes ahead only when every such node confirmed; otherwise it is refused with the
// VMs still running. Not a client method: cluster-service-stop runs it for a "zpool_" service.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::frame {
class RouteContext;
}

namespace ndd::domain::vm {

// How long the nodes have, from the last command sent, to confirm.
inline constexpr std::chrono::milliseconds kPoolDrainConfirmBound{std::chrono::seconds(120)};

// Success when POOL_STOP_VM_DRAIN_ENABLED is off, when no VM of the pool is bound to another node
// than its owner (every bound VM counts when the owner cannot be learnt), or when every node
// concerned confirmed: answered without error, or with error code -5. A node whose command cannot
// be stored or sent, that answers another error or nothing within `confirm_bound` blocks the stop:
// ClusterError PoolStopHasRunningVms (-20530) with {"vms": [{vm_id, vm_name, node}, ...]} of the
// blocked nodes. A failed read of the VMs is a DatabaseError. Every command's records are gone
// when it returns.
boost::asio::awaitable<Result<void, error::DispatcherError>> vms_stop_pool(
    frame::RouteContext& ctx, std::string pool_name,
    std::chrono::milliseconds confirm_bound = kPoolDrainConfirmBound);

}  // namespace ndd::domain::vm
