/*
 * Moves a VM's storage to another pool and follows the move through its migration record in the
 * database. run_storage_migration resolves the target pool, links VM and migration, starts the
 * copy and then polls the record; observe_storage_migration does only the linking and polling, for
 * a copy that is already under way. The record decides who ends a migration:
 * finalize_storage_failure acts on the VM only if it was the one to mark the record failed. Once
 * linked, both pipelines unlink after the outcome has been handled.
 */
#include "domain/vm/storage_migration.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/entities/migration/state.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/status.hpp"
#include "domain/vm/dataset_transfer.hpp"
#include "error/area_error.hpp"
#include "nivaro_observability/log.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"

namespace ndd::domain::vm {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_migrate";
constexpr std::chrono::seconds kPoll{2};

namespace mig = db::entities::migration;
namespace vmdb = db::entities::vm;
namespace asio = boost::asio;

// Suspends the coroutine on its own executor without blocking a thread. With use_awaitable a
// cancelled wait throws, so cancelling the task also leaves the polling loop.
asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Does nothing when the source has no stores; unlink has the same guard, so the two can be called
// as a pair either way.
void link(const frame::PortSource& source, std::int32_t vm_id, const core::Uuid& id) {
  if (const auto* stores = source.stores()) stores->migration_links().register_migration_link(vm_id, id);
}

void unlink(const frame::PortSource& source, std::int32_t vm_id, const core::Uuid& id) {
  if (const auto* stores = source.stores())
    stores->migration_links().unregister_migration_link(vm_id, id);
}

// A failed unlock is only logged, and the caller carries on to its unlink. Used where the record
// is missing; finalize_storage_failure does its own unlocking.
asio::awaitable<void> unlock(db::PgPool pool, std::string_view who, const core::Uuid& id, std::int32_t vm_id) {
  auto unlocked = co_await pool.with_connection([vm_id](db::Tx& tx) { return vmdb::unlock_vm(tx, vm_id); });
  if (!unlocked)
    NLOG_ERROR(kLogTarget, "{}: unlock_vm migration_id={} vm_id={}: {}", who, id, vm_id, unlocked.error().text());
}

// Out of time: the migration fails, and when that ended it (the reply area did not first), what
// its copy left on the pools goes.
asio::awaitable<void> time_out(const frame::PortSource& source, db::PgPool pool, const core::Uuid& id,
                               std::int32_t vm_id, std::string message) {
  // False means either that the record had already ended or that marking it failed in the
  // database. In both cases the copy may still belong to someone else, so its leftovers stay.
  if (!co_await finalize_storage_failure(pool, id, vm_id, "timeout", -1611, "dispatcher", std::move(message))) co_return;
  std::optional<SentSnapshot> snapshot;
  auto row = co_await pool.with_connection([&id](db::Tx& tx) { return mig::find_migration_state_by_id(tx, id); });
  // The snapshot is known only if the status holds something like {"send": {"snap_name": "s",
  // "snap_guid": "g"}}. Every level is type-checked first, because get<std::string>() throws on
  // other types; if either string is absent, the cleanup below still runs, without a snapshot.
  if (row && *row && (*row)->controller_status.is_object()) {
    const auto sent = (*row)->controller_status.find("send");
    if (sent != (*row)->controller_status.end() && sent->is_object() && sent->contains("snap_name") &&
        (*sent)["snap_name"].is_string() && sent->contains("snap_guid") && (*sent)["snap_guid"].is_string())
      snapshot = SentSnapshot{(*sent)["snap_name"].get<std::string>(), (*sent)["snap_guid"].get<std::string>()};
  }
  co_await remove_copy_leftovers(TransferPort::from(source), id.to_string(), vm_id, std::move(snapshot));
}

}  // namespace

asio::awaitable<StorageWait> wait_storage_terminal(db::PgPool pool, core::Uuid migration_id,
                                                   std::chrono::milliseconds poll, std::chrono::milliseconds timeout) {
  // The steady clock keeps changes of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // A poll that would end past the deadline is not started; the remaining time is slept off
    // instead. With poll 2 s and timeout 5 s the record is read at about 2 s and 4 s, then one
    // more second passes and TimedOut is returned without another read. A record that ends in that
    // last second is still respected, because finalize_storage_failure checks it again.
    if (now + poll > deadline) {
      if (deadline > now) co_await pause(deadline - now);
      co_return StorageWait::TimedOut;
    }
    co_await pause(poll);
    auto row = co_await pool.with_connection(
        [&migration_id](db::Tx& tx) { return mig::find_migration_state_by_id(tx, migration_id); });
    // A failed read costs one interval and does not end the wait, so a short database outage is
    // survived. The deadline is not extended for it.
    if (!row) {
      NLOG_WARN(kLogTarget, "wait_storage_terminal: poll error migration_id={}: {}", migration_id, row.error().text());
      continue;
    }
    if (!*row) {
      NLOG_ERROR(kLogTarget, "wait_storage_terminal: migration row missing migration_id={}", migration_id);
      co_return StorageWait::Missing;
    }
    if ((*row)->state == mig::MigrationStateValue::Done) co_return StorageWait::Done;
    if ((*row)->state == mig::MigrationStateValue::Failed) co_return StorageWait::Failed;
  }
}

asio::awaitable<bool> finalize_storage_failure(db::PgPool pool, core::Uuid migration_id, std::int32_t vm_id,
                                               std::string_view phase, std::int32_t code, std::string_view source,
                                               std::string message) {
  // A phase text that does not parse is stored as CleanupFailed, while the failure JSON keeps the
  // text exactly as passed.
  const auto phase_value = mig::parse_migration_phase(phase).value_or(mig::MigrationPhaseValue::CleanupFailed);
  const nlohmann::json failure{{"code", code}, {"message", message}, {"source", source}, {"phase", phase}};
  auto marked = co_await pool.with_connection(
      [&](db::Tx& tx) { return mig::mark_terminal_failed(tx, migration_id, phase_value, failure); });
  if (!marked) {
    NLOG_ERROR(kLogTarget, "finalize_storage_failure: mark_terminal_failed migration_id={}: {}", migration_id,
               marked.error().text());
    // Whether it still runs is unknown: the VM stays locked for the next look (the recovery).
    co_return false;
  }
  // Ended meanwhile by the reply area: its VM is its own.
  if (*marked == 0) co_return false;
  // From here on the record is failed by this call, so errors in the next two steps are only
  // logged and the result stays true. They run separately from the marking: a failed status write
  // does not stop the unlock.
  auto shown = co_await pool.with_connection([vm_id](db::Tx& tx) { return vmdb::upsert_vm_status(tx, vm_id, 19, 100); });
  if (!shown)
    NLOG_ERROR(kLogTarget, "finalize_storage_failure: upsert_vm_status({}) migration_id={}: {}", 19, migration_id,
               shown.error().text());
  auto unlocked = co_await pool.with_connection([vm_id](db::Tx& tx) { return vmdb::unlock_vm(tx, vm_id); });
  if (!unlocked)
    NLOG_ERROR(kLogTarget, "finalize_storage_failure: unlock_vm migration_id={}: {}", migration_id,
               unlocked.error().text());
  co_return true;
}

// The steps before link only need the record marked failed when they go wrong; each return after
// it must also call unlink.
asio::awaitable<void> run_storage_migration(frame::PortSource source, core::Uuid migration_id, std::int32_t vm_id,
                                            std::string target_pool_id, std::uint32_t timeout_sec) {
  NLOG_INFO(kLogTarget, "run_storage_migration start: migration_id={} vm_id={} target_pool_id={} timeout_sec={}",
            migration_id, vm_id, target_pool_id, timeout_sec);
  db::PgPool pool = source.services().postgres;
  // Without a pool the failure cannot be recorded either, so the log line is the only trace and
  // the record and the VM's lock stay as they are.
  if (!pool.is_open()) {
    NLOG_ERROR(kLogTarget, "run_storage_migration: no DB pool migration_id={}: {}", migration_id,
               "Database error: PostgreSQL pool not initialized");
    co_return;
  }
  auto target = co_await pool.with_connection(
      [&target_pool_id](db::Tx& tx) { return db::entities::storage::find_pool_by_guid(tx, target_pool_id); });
  // The three checks keep apart a failed query, an unknown pool and a pool without a name. Each
  // ends the record before any copy starts; the first uses the phase "cleanup_failed", the other
  // two "storage_failed".
  if (!target) {
    NLOG_ERROR(kLogTarget, "run_storage_migration: DB error resolving pool migration_id={}: {}", migration_id,
               target.error().text());
    co_await finalize_storage_failure(pool, migration_id, vm_id, "cleanup_failed", -78, "dispatcher",
                                      target.error().text());
    co_return;
  }
  if (!*target) {
    NLOG_ERROR(kLogTarget, "run_storage_migration: target pool not found migration_id={} guid={}", migration_id,
               target_pool_id);
    co_await finalize_storage_failure(pool, migration_id, vm_id, "storage_failed", -25201, "dispatcher",
                                      "Target pool not found");
    co_return;
  }
  if (!(*target)->name) {
    NLOG_ERROR(kLogTarget, "run_storage_migration: target pool has NULL name migration_id={} guid={}", migration_id,
               target_pool_id);
    co_await finalize_storage_failure(pool, migration_id, vm_id, "storage_failed", -25201, "dispatcher",
                                      "Target pool has NULL name");
    co_return;
  }
  const std::string pool_name = *(*target)->name;

  // Must come before the copy starts, or an early reply could find no link from the VM to its
  // migration.
  link(source, vm_id, migration_id);
  auto running = co_await pool.with_connection([&migration_id](db::Tx& tx) {
    return mig::update_state_phase_progress(tx, migration_id, mig::MigrationStateValue::Running,
                                            mig::MigrationPhaseValue::Preparing, 10);
  });
  // Losing the progress update does not stop the migration; the copy is started all the same.
  if (!running)
    NLOG_ERROR(kLogTarget, "run_storage_migration: update_state_phase_progress failed migration_id={}: {}", migration_id,
               running.error().text());

  // The migration id doubles as the rpc_id, the same string time_out later gives to
  // remove_copy_leftovers, so the cleanup addresses this very copy.
  auto started = co_await start_vm_send_receive(TransferPort::from(source), {.rpc_id = migration_id.to_string(),
                                                         .vm_id = vm_id,
                                                         .migration_pool = pool_name,
                                                         .reply_to = "",
                                                         .sync = false,
                                                         .claim = false});
  if (!started) {
    const auto& e = started.error();
    NLOG_ERROR(kLogTarget, "run_storage_migration: pipeline failed migration_id={}: {}", migration_id, e.to_string());
    // The error's own code is kept when it carries one for the Vm area; any other error is
    // recorded as -25310.
    const auto* area = e.area_of(error::ErrorKind::Vm);
    co_await finalize_storage_failure(pool, migration_id, vm_id, "storage_failed", area ? area->code() : -25310,
                                      "dispatcher", e.to_string());
    unlink(source, vm_id, migration_id);
    co_return;
  }
  // The copy is the storage agents' now: a restart from here follows it.
  auto under_way = co_await pool.with_connection(
      [&migration_id](db::Tx& tx) { return mig::mark_copy_under_way(tx, migration_id); });
  // The copy is already running, so a failed mark is logged and the watch goes on.
  if (!under_way)
    NLOG_ERROR(kLogTarget, "run_storage_migration: mark_copy_under_way failed migration_id={}: {}", migration_id,
               under_way.error().text());

  // The timeout counts from here, not from the start of the pipeline. With timeout_sec 600 and a
  // poll every 2 s, the record is read at most about 300 times.
  const auto waited = co_await wait_storage_terminal(pool, migration_id, kPoll, std::chrono::seconds(timeout_sec));
  // The reply area that ended the record let the VM go in the same transaction: a lock found now
  // may be another request's.
  switch (waited) {
    case StorageWait::Done:
      NLOG_INFO(kLogTarget, "run_storage_migration: done migration_id={} vm_id={} pool={}", migration_id, vm_id,
                pool_name);
      break;
    case StorageWait::Failed:
      NLOG_WARN(kLogTarget, "run_storage_migration: failed migration_id={} vm_id={}", migration_id, vm_id);
      break;
    // With the record gone there is nothing for finalize_storage_failure to mark, so it would not
    // reach its unlock; the VM is unlocked directly instead.
    case StorageWait::Missing:
      NLOG_WARN(kLogTarget, "run_storage_migration: failed migration_id={} vm_id={}", migration_id, vm_id);
      co_await unlock(pool, "run_storage_migration", migration_id, vm_id);
      break;
    case StorageWait::TimedOut:
      NLOG_WARN(kLogTarget, "run_storage_migration: timeout migration_id={} vm_id={} after {}s", migration_id, vm_id,
                timeout_sec);
      // Runs before the unlink below, so the VM stays linked until the record is failed and the
      // leftovers are dealt with.
      co_await time_out(source, pool, migration_id, vm_id, "Storage migration timeout");
      break;
  }
  unlink(source, vm_id, migration_id);
}

// Picks up the watch without resolving a pool or starting a copy. The time limit starts afresh
// with this call; time already spent on the copy is not subtracted.
asio::awaitable<void> observe_storage_migration(frame::PortSource source, core::Uuid migration_id, std::int32_t vm_id,
                                                std::uint32_t timeout_sec) {
  db::PgPool pool = source.services().postgres;
  if (!pool.is_open()) {
    NLOG_ERROR(kLogTarget, "observe_storage_migration: no DB pool migration_id={}: {}", migration_id,
               "Database error: PostgreSQL pool not initialized");
    co_return;
  }
  // The link is registered again here because this path never passes through
  // run_storage_migration.
  link(source, vm_id, migration_id);
  const auto waited = co_await wait_storage_terminal(pool, migration_id, kPoll, std::chrono::seconds(timeout_sec));
  switch (waited) {
    case StorageWait::Done:
      NLOG_INFO(kLogTarget, "observe_storage_migration: done migration_id={} vm_id={}", migration_id, vm_id);
      break;
    case StorageWait::Failed:
      NLOG_WARN(kLogTarget, "observe_storage_migration: failed migration_id={} vm_id={}", migration_id, vm_id);
      break;
    // As in run_storage_migration, only a missing record leads to a direct unlock; after Done or
    // Failed a lock found here may belong to another request.
    case StorageWait::Missing:
      NLOG_WARN(kLogTarget, "observe_storage_migration: failed migration_id={} vm_id={}", migration_id, vm_id);
      co_await unlock(pool, "observe_storage_migration", migration_id, vm_id);
      break;
    case StorageWait::TimedOut:
      NLOG_WARN(kLogTarget, "observe_storage_migration: timeout migration_id={} vm_id={}", migration_id, vm_id);
      // Only the message differs from the first run's time-out, so the stored failure shows that
      // the limit ran out while following a resumed migration.
      co_await time_out(source, pool, migration_id, vm_id, "Storage migration recovery timeout");
      break;
  }
  unlink(source, vm_id, migration_id);
}

}  // namespace ndd::domain::vm
