/*
 * Reads from a job record which source VM a clone keeps locked, and unlocks that VM in the
 * database.
 */
#include "domain/vm/clone_source_lock.hpp"

#include <string_view>

#include "db/entities/vm/lock.hpp"
#include "db/pool.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/job.hpp"

namespace ndd::domain::vm {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vms_clone";
constexpr std::string_view kCreateMethod = "vms-create";
}  // namespace

std::optional<std::int32_t> clone_source_of(const stores::JobRecord& job) noexcept {
  // All three must hold: the method alone does not tell a clone, and `vm_locked` says nothing
  // without a VM to unlock.
  if (job.method != kCreateMethod || !job.vm_locked || !job.vm_id) return std::nullopt;
  return job.vm_id;
}

boost::asio::awaitable<void> release_clone_source(db::PgPool pool, const stores::JobRecord& job) {
  // `job` is a reference that is read again after the suspension below, so the caller keeps the
  // record alive until this coroutine ends.
  const auto source = clone_source_of(job);
  if (!source) co_return;
  auto done = co_await pool.with_connection([&](db::Tx& tx) { return db::entities::vm::unlock_vm(tx, *source); });
  if (done) {
    NLOG_DEBUG(kLogTarget, "vms-clone: source vm_id={} unlocked, rpc_id={}", *source, job.rpc_id);
  } else if (done.error().kind != db::DbErrorKind::RecordNotFound) {
    NLOG_WARN(kLogTarget, "vms-clone: unlock of source vm_id={} failed: {}", *source, done.error().text());
  }
}

}  // namespace ndd::domain::vm
