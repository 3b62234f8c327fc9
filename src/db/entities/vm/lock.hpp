// The VM lock: the `locked` flag of the VM's vm.machine row. It survives restarts, has no owner
// and no expiry, and is released only by unlock_vm. Each operation is one statement on the
// caller's handle (pool.tx or pool.with_connection) and logs nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "core/result.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::vm {

// True only for a VM whose flag is true; false, NULL and a missing VM all read as false.
Result<bool, DbError> fetch_vm_locked(Tx& tx, VmId vm_id);

// Takes the lock only when it is free (false or NULL): true when this call took it, false when
// the VM was already locked or does not exist. Of two concurrent callers exactly one wins.
Result<bool, DbError> try_lock_vm(Tx& tx, VmId vm_id);

// Takes the lock whatever its state; the number of rows changed (0 for a missing VM).
Result<std::uint64_t, DbError> lock_vm(Tx& tx, VmId vm_id);

// lock_vm that also tells whether the VM was locked already (absent for a missing VM), so that a
// compensation releases only a lock its own request took.
Result<std::optional<bool>, DbError> lock_vm_with_previous(Tx& tx, VmId vm_id);

// Releases the lock; RecordNotFound "vm.machine id=<id>" when no VM has the id.
Result<void, DbError> unlock_vm(Tx& tx, VmId vm_id);

}  // namespace ndd::db::entities::vm
