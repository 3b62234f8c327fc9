// The check every VM-changing method runs before it touches the VM: no migration of the VM may be
// accepted or running.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::frame {
class RequestDb;
}

namespace ndd::methods::vm {

// Refuses the VM while a migration of it is accepted or running: VmMigrationInProgress (-1611),
// or VmMigrateDbError (-78 "DB error: <text>") when the read fails. A finished migration never
// blocks, and a VM that does not exist passes (its method reports it). One read on a connection
// of its own, outside any transaction; nothing is written, logged or locked. A migration accepted
// right after the read is not seen: vm-migrate itself relies on migration_state_active_vm_uniq.
boost::asio::awaitable<Result<void, error::DispatcherError>> ensure_no_active_migration(frame::RequestDb& db,
                                                                                          std::int32_t vm_id);

}  // namespace ndd::methods::vm
