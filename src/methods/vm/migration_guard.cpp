/*
 * Looks up an active migration of the VM once and turns the three outcomes into a result: a failed
 * read, a migration found, or success.
 */
#include "methods/vm/migration_guard.hpp"

#include "db/entities/migration/state.hpp"
#include "db/pool.hpp"
#include "frame/route_context.hpp"
#include "error/vm.hpp"

namespace ndd::methods::vm {

boost::asio::awaitable<Result<void, error::DispatcherError>> ensure_no_active_migration(frame::RequestDb& db,
                                                                                          std::int32_t vm_id) {
  auto active = co_await db.with_connection(
      [vm_id](db::Tx& tx) { return db::entities::migration::find_active_migration(tx, vm_id); });
  // A failed read refuses the VM too, so a caller does not go on without an answer.
  if (!active) co_return std::unexpected(error::VmError::VmMigrateDbError(active.error().text()));
  if (*active) co_return std::unexpected(error::VmError::VmMigrationInProgress());
  co_return Result<void, error::DispatcherError>{};
}

}  // namespace ndd::methods::vm
