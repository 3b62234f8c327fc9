/*
 * Builds the database changes that mark a VM's creation as failed and chains them onto a
 * completion handed in by the caller. The completion is moved through each step and returned, and
 * each change carries its own error handler that logs. The lock test is separate, so the caller
 * decides through `unlock`.
 */
#include "callbacks/shared/vm_create_failed.hpp"

#include <string>

#include "db/entities/vm/creation.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/status.hpp"
#include "db/tx.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks";
}

bool job_holds_vm_lock(const JobRecord* job, std::int32_t vm_id) noexcept {
  // The null test comes first, so a missing job gives false. A clone's job that locked source 41
  // also gives false when asked about the new VM 57.
  return job != nullptr && job->vm_locked && job->vm_id == vm_id;
}

Completion marking_vm_create_failed(Completion done, std::string_view context, std::int32_t vm_id, bool unlock) {
  using nivaro_observability::Level;
  // Copied because the error handlers keep it after this call returns, when the view's text may be
  // gone.
  const std::string caller(context);
  // Id 29 returns the completion unchanged, even with `unlock` set; id 30 gets the changes.
  if (vm_id < 30) {
    NLOG_WITH(Level::Debug, kLogTarget, ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}}),
              "mark_vm_create_failed: service VM or unresolved vm_id, nothing written");
    return done;
  }
  done = std::move(done)
             .writing_if_possible(
                 [vm_id](db::Tx& tx) { return db::entities::vm::update_vm_status(tx, vm_id, 16, 100); },
                 [caller, vm_id](const db::DbError& e) {
                   NLOG_WITH(Level::Error, kLogTarget,
                             ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}, {"error", e.text()}}),
                             "mark_vm_create_failed: update_vm_status failed");
                 })
             // A failed creation registers no disks: the space it held against the quota goes now.
             .writing_if_possible(
                 [vm_id](db::Tx& tx) { return db::entities::vm::release_creation_space(tx, vm_id); },
                 [caller, vm_id](const db::DbError& e) {
                   NLOG_WITH(Level::Error, kLogTarget,
                             ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}, {"error", e.text()}}),
                             "mark_vm_create_failed: release_creation_space failed");
                 });
  // Without the lock, the completion ends with the status and space changes.
  if (!unlock) return done;
  return std::move(done).writing_if_possible(
      [vm_id](db::Tx& tx) { return db::entities::vm::unlock_vm(tx, vm_id); },
      [caller, vm_id](const db::DbError& e) {
        NLOG_WITH(Level::Error, kLogTarget, ({{"context", caller}, {"vm_id", std::int64_t{vm_id}}, {"error", e.text()}}),
                  "mark_vm_create_failed: unlock_vm failed");
      });
}

}  // namespace ndd::callbacks
