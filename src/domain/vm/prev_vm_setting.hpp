// Putting back a VM setting that a method wrote before its agent applied it, from the previous
// value the method kept (stores/contexts/vm.hpp PrevVmSetting): the setting's `prev` goes back
// only while the row still holds `applied`, so a value written since by another request stays.
// Used by the setting methods' own failure paths and by the reply area once the agent refused.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/error.hpp"

namespace ndd::db {
class PgPool;
class Tx;
}  // namespace ndd::db
namespace ndd::stores::contexts {
struct PrevVmSetting;
}

namespace ndd::domain::vm {

// One statement on the caller's handle for the VM `vm_id` (the port's VM for a port rate limit;
// not used for a disk label). True when it changed a row; a database error is handed back, not
// logged. A disk guid that is no decimal number is logged ("prev_vm_setting: bad disk guid in
// carrier guid={}: {}") and gives false without a statement.
Result<bool, db::DbError> restore_prev_vm_setting(db::Tx& tx, const stores::contexts::PrevVmSetting& setting,
                                                  std::int32_t vm_id);

// The same, outside a transaction on a connection of `pool`. `setting` must outlive the call.
boost::asio::awaitable<Result<bool, db::DbError>> restore_prev_vm_setting(
    db::PgPool pool, const stores::contexts::PrevVmSetting& setting, std::int32_t vm_id);

}  // namespace ndd::domain::vm
