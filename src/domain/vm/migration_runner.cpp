/*
 * Hands an accepted migration's pipeline to the services' task group as a named task and tells the
 * caller whether the group took it. Both kinds of migration follow the same path: look for the
 * group, build a port source without a deadline, spawn.
 */
#include "domain/vm/migration_runner.hpp"

#include "core/runtime/task_group.hpp"
#include "domain/vm/compute_migration.hpp"
#include "domain/vm/storage_migration.hpp"
#include "services/services.hpp"

namespace ndd::domain::vm {

MigrationRunner::Started MigrationRunner::start_compute(const ComputeMigrationStart& start) const {
  const auto& tasks = source_.services().tasks;
  // A missing group and a group that refuses the task give the same answer, so the caller cannot
  // tell them apart.
  if (!tasks) return Started::NoTasks;
  // The pipeline outlives the request: it runs without the request's deadline.
  const frame::PortSource pipeline(source_.services(), source_.stores());
  return tasks->spawn("run_compute_migration",
                      run_compute_migration(pipeline, start.migration_id, start.vm_id, start.target_node_id,
                                            start.timeout_sec, start.switchover_ms))
             ? Started::Yes
             : Started::NoTasks;
}

MigrationRunner::Started MigrationRunner::start_storage(const StorageMigrationStart& start) const {
  const auto& tasks = source_.services().tasks;
  if (!tasks) return Started::NoTasks;
  // The pipeline outlives the request: it runs without the request's deadline.
  const frame::PortSource pipeline(source_.services(), source_.stores());
  // The result tells only that the task was taken; how the migration itself ends does not come
  // back through here.
  return tasks->spawn("run_storage_migration", run_storage_migration(pipeline, start.migration_id, start.vm_id,
                                                                     start.target_pool_id, start.timeout_sec))
             ? Started::Yes
             : Started::NoTasks;
}

}  // namespace ndd::domain::vm
