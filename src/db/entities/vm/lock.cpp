#include "db/entities/vm/lock.hpp"

#include <string_view>

#include "db/tx.hpp"

namespace ndd::db::entities::vm {

constexpr std::string_view kFetchVmLocked =
    R"(SELECT "machine"."locked" FROM "vm"."machine" WHERE "machine"."id" = $1 LIMIT $2)";

Result<bool, DbError> fetch_vm_locked(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<bool, DbError> {
    auto rows = tx.query(kFetchVmLocked, vm_id, std::int64_t{1});
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return false;
    return row->get<std::optional<bool>>("locked").value_or(false);
  });
}

// The condition on `locked` makes taking the lock one compare-and-set: a concurrent caller
// waits for the row and then sees the committed flag.
constexpr std::string_view kTryLockVm =
    R"(UPDATE "vm"."machine" SET "locked" = $1 WHERE "machine"."id" = $2 AND ("machine"."locked" = $3 OR "machine"."locked" IS NULL))";

Result<bool, DbError> try_lock_vm(Tx& tx, VmId vm_id) {
  auto r = tx.execute(kTryLockVm, true, vm_id, false);
  if (!r) return unexpected(r.error());
  return r->affected_rows() > 0;
}

constexpr std::string_view kLockVm =
    R"(UPDATE "vm"."machine" SET "locked" = $1 WHERE "machine"."id" = $2)";

Result<std::uint64_t, DbError> lock_vm(Tx& tx, VmId vm_id) {
  auto r = tx.execute(kLockVm, true, vm_id);
  if (!r) return unexpected(r.error());
  return static_cast<std::uint64_t>(r->affected_rows());
}

// The row lock of the CTE keeps a concurrent writer from changing the flag between the read of
// the old value and the update.
constexpr std::string_view kLockVmWithPrevious =
    "WITH prev AS (SELECT locked FROM vm.machine WHERE id = $1 FOR UPDATE) "
    "UPDATE vm.machine m SET locked = true FROM prev WHERE m.id = $1 "
    "RETURNING COALESCE(prev.locked, false) AS was_locked";

Result<std::optional<bool>, DbError> lock_vm_with_previous(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<std::optional<bool>, DbError> {
    auto rows = tx.query(kLockVmWithPrevious, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::optional<bool>{};
    return std::optional<bool>(row->get<bool>("was_locked"));
  });
}

constexpr std::string_view kUnlockVm =
    R"(UPDATE "vm"."machine" SET "locked" = $1 WHERE "machine"."id" = $2)";

Result<void, DbError> unlock_vm(Tx& tx, VmId vm_id) {
  auto r = tx.execute(kUnlockVm, false, vm_id);
  if (!r) return unexpected(r.error());
  if (r->affected_rows() == 0) return unexpected(DbError::record_not_found(fmt::format("vm.machine id={}", vm_id)));
  return {};
}

}  // namespace ndd::db::entities::vm
