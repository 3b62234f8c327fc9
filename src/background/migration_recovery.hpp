// Live migrations whose pipelines died with the previous process are resumed: each migration
// row still accepted or running gets the pipeline that can carry it to its end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/result.hpp"
#include "core/runtime/task_group.hpp"
#include "core/uuid.hpp"
#include "db/entities/migration/state.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"

namespace ndd::background {

// The pipelines of the migration methods, each running one migration to its end.
struct MigrationPipelines {
  // (migration id, VM id, target node id, time-out s, switch-over ms)
  std::function<boost::asio::awaitable<void>(core::Uuid, std::int32_t, std::int32_t, std::uint32_t, std::uint32_t)>
      run_compute_migration;
  // (migration id, VM id, target pool id as decimal text, time-out s): the storage pipeline from
  // its first phase.
  std::function<boost::asio::awaitable<void>(core::Uuid, std::int32_t, std::string, std::uint32_t)>
      run_storage_migration;
  // (migration id, VM id, time-out s): follows a storage migration already under way.
  std::function<boost::asio::awaitable<void>(core::Uuid, std::int32_t, std::uint32_t)> observe_storage_migration;
};

// Every row of vm.migration_state whose state is accepted or running, in no particular order.
boost::asio::awaitable<Result<std::vector<db::entities::migration::VmMigrationStateRow>, db::DbError>>
fetch_active_migrations(db::PgPool pool);

// Starts the pipeline of every active migration `instance` may resume in `tasks`, with the
// configured default time-out and switch-over: those it owns, and those whose owner left them
// untouched for twice the request stores' time-to-live (the age at which the request time-out
// takes over another instance's requests), which become its own. Another live instance's
// migrations are left to it. Never fails: problems are logged and the row skipped.
boost::asio::awaitable<void> recover_active_migrations(db::PgPool pool, const config::Config& cfg,
                                                       std::string instance, const MigrationPipelines& pipelines,
                                                       core::runtime::TaskGroup& tasks);

}  // namespace ndd::background
