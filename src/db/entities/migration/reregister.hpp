// A migrated VM's registration moved to its destination pool, in one transaction: its disk and
// snapshot datasets re-keyed to the received copies, new console ports on the destination pool's
// address, its root dataset and the VM itself pointed at the destination pool. Either all of it
// is written or nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "db/error.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::migration {

struct Reregistration {
  std::string pool_name;     // the destination pool
  std::string pool_guid;     // its guid, decimal text
  std::string pool_address;  // its lif: the VM's console host
  std::string root_name;     // the received root dataset
  std::string root_guid;     // decimal text
  std::map<std::string, std::string> volumes;    // received disk datasets, name to guid text
  std::map<std::string, std::string> snapshots;  // received snapshot datasets, name to guid text
  std::int32_t vm_id = 0;
};

// Run inside the caller's transaction; the first failing statement is the error (the caller
// rolls back). A received guid that is no decimal fails with "Invalid disk guid '{}': {}" or
// "Invalid snapshot guid '{}': {}"; fewer than two free console ports with "Console ports fetch
// returned {} rows instead of 2".
Result<void, DbError> reregister_vm_in_pool(Tx& tx, const Reregistration& r);

// The VM's registration as it stands, in the form that moves it back there (reregister_vm_in_pool):
// its pool's name, guid and address, its root dataset, its disk and snapshot datasets. None when
// the VM, its pool (or the pool's address) or its root dataset has no row.
Result<std::optional<Reregistration>, DbError> fetch_vm_registration(Tx& tx, std::int32_t vm_id);

}  // namespace ndd::db::entities::migration
