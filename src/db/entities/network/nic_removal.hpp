// Taking one NIC off a VM or an edge router, in a transaction of its own.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::db {
class PgPool;
class Tx;
}

namespace ndd::db::entities::network {

// Runs its own transaction on `pool` (several statements, one commit). Releases the port's
// addresses in externally managed pools, then either puts the port on hold (a snapshot
// configuration still refers to it: the port, its allocations and its assignment stay, marked
// on_hold) or deletes the assignment, the port's allocations and the port, and touches the VM's
// `modified`. Only a port assigned to `vm_id` is touched: another VM's port id changes nothing.
// Failures (everything rolled back): VmError::RemoveNicDeleteError ("txn begin: ...",
// "txn commit: ..." or the removal's database text), RemoveNicBlockaddrError,
// RemoveNicHoldError.
boost::asio::awaitable<Result<void, error::DispatcherError>> remove_vm_nic(PgPool& pool, std::int32_t vm_id,
                                                                          std::int32_t port_id);
// The same removal inside the caller's transaction (a reply's outcome, say), which it neither
// commits nor rolls back; its failures are the ones above but for begin and commit.
Result<void, error::DispatcherError> remove_vm_nic(Tx& tx, std::int32_t vm_id, std::int32_t port_id);

}  // namespace ndd::db::entities::network
