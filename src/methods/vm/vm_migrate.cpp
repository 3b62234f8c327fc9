/*
 * Admits a migration in two stages: checks that read the database and refuse early, then one
 * transaction that inserts the record and locks the VM. Since the checks run ahead of that
 * transaction, their findings may be outdated by then, so the insert and the lock's previous value
 * decide between competing requests. A failure handler is set up before the transaction to end a
 * migration whose client got no answer. After the commit the pipeline is handed to the runner, and
 * the reply goes out without waiting for it.
 */
#include "methods/vm/vm_migrate.hpp"

#include <charconv>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "config/config.hpp"
#include "db/entities/migration/admission.hpp"
#include "db/entities/migration/state.hpp"
#include "db/entities/node/node.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/entities/vm/lock.hpp"
#include "domain/vm/migration_runner.hpp"
#include "error/vm.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/migration_guard.hpp"
#include "methods/vm/relayed_setting.hpp"
#include "nivaro_observability/log.hpp"
#include "road/instance.hpp"

namespace ndd::methods::vm {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_migrate";

namespace mig = db::entities::migration;
using error::DispatcherError;
using error::VmError;

// The migration_type values a client sends; the switch in vm_migrate() refuses other numbers, so
// the later code can treat "not compute" as storage.
constexpr std::int16_t kCompute = 1;
constexpr std::int16_t kStorage = 2;
constexpr std::int32_t kRunning = 3;
constexpr std::int32_t kOffline = 1;
constexpr std::int32_t kStatus10 = 10;

// Digits with at most one leading plus sign, within the unsigned 64-bit range: a pool guid.
std::optional<std::uint64_t> parse_pool_guid(std::string_view text) {
  // from_chars takes no plus sign, so one is removed here. In "++1" the second plus remains and
  // fails the digit test.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  // The digits are known to be good, so this fails only on overflow: 18446744073709551615 is
  // accepted and 18446744073709551616 is not.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Compares numbers instead of text, so "007" and "+7" are the same pool. A stored text that is not
// a number matches no guid.
bool same_guid(std::string_view stored, std::uint64_t guid) {
  const auto parsed = parse_pool_guid(stored);
  return parsed && *parsed == guid;
}

// The insert's refusal of a second active migration of the VM, or of an id already recorded.
bool is_duplicate(const std::string& text) {
  // Goes by the error's text, so it depends on the name of the unique index and on the database's
  // wording. Ask it only about errors that did not come from the lock step; the error mapping
  // below sees to that through `refused`.
  return text.find("migration_state_active_vm_uniq") != std::string::npos ||
         text.find("duplicate key") != std::string::npos || text.find("unique constraint") != std::string::npos;
}

constexpr auto kDbError = frame::text_as<&VmError::VmMigrateDbError>;

}  // namespace

std::optional<std::string> VmMigrateParams::validate() const {
  // Both tests are handed over together, so a vm_id of 0 and a target_node_id of 0 are both passed
  // on as failures. The type and the pool guid are left to vm_migrate(), which has its own errors
  // for them.
  return joined_failures(
      {vm_id < 1 ? std::optional(params::range_failure("vm_id", 1, vm_id)) : std::nullopt,
       target_node_id && *target_node_id < 1 ? std::optional(params::range_failure("target_node_id", 1, *target_node_id))
                                             : std::nullopt});
}

boost::asio::awaitable<frame::MethodResult> vm_migrate(frame::RouteContext& ctx, VmMigrateParams params) {
  NLOG_DEBUG(kLogTarget, "vm-migrate: uid={}, vm_id={}, migration_type={}", ctx.caller.uid, params.vm_id,
             params.migration_type);
  const std::int32_t vm_id = params.vm_id;
  auto found = co_await frame::method_tx(
      ctx.db, kDbError, [vm_id](db::Tx& tx) { return mig::find_migration_vm(tx, vm_id); }, frame::TxMode::Connection);
  // The result has two layers: an error means the query failed, while an empty optional means
  // there is no such VM.
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::unexpected(VmError::VmMigrateVmNotFound());
  const mig::MigrationVmRow vm = std::move(**found);

  if (auto guard = co_await ensure_no_active_migration(ctx.db, vm_id); !guard)
    co_return std::unexpected(std::move(guard.error()));

  std::optional<std::uint64_t> target_pool;
  // Each type needs its own target and refuses the other's. Past this switch target_node_id is set
  // for compute and target_pool is set for storage, which is why both are dereferenced below
  // without another test.
  switch (params.migration_type) {
    case kCompute:
      if (!params.target_node_id || params.target_pool_id) co_return std::unexpected(VmError::VmMigrateBadParams());
      break;
    case kStorage:
      if (params.target_node_id || !params.target_pool_id) co_return std::unexpected(VmError::VmMigrateBadParams());
      target_pool = parse_pool_guid(*params.target_pool_id);
      if (!target_pool) co_return std::unexpected(VmError::VmMigrateBadParams());
      break;
    default: co_return std::unexpected(VmError::VmMigrateBadType());
  }

  if (!auth::grants_cover_vdc(ctx.grants, vm.vdc)) co_return std::unexpected(VmError::VmMigrateAccessDenied());
  if (vm.locked.value_or(false)) co_return std::unexpected(VmError::VmMigrationInProgress());

  auto active = co_await frame::method_tx(
      ctx.db, kDbError, [vm_id](db::Tx& tx) { return mig::find_active_migration(tx, vm_id); },
      frame::TxMode::Connection);
  if (!active) co_return std::unexpected(std::move(active.error()));
  if (*active) co_return std::unexpected(VmError::VmMigrationInProgress());

  auto status = co_await frame::method_tx(
      ctx.db, kDbError, [vm_id](db::Tx& tx) { return mig::fetch_vm_status_id(tx, vm_id); }, frame::TxMode::Connection);
  if (!status) co_return std::unexpected(std::move(status.error()));
  // A VM without a status counts as 0, which suits neither type and is refused.
  const std::int32_t observed = status->value_or(0);
  // Compute needs status 3 and a finished creation, where an unknown create_completed counts as
  // unfinished. Storage needs status 1 or 10. A VM in status 3 can therefore move to another node
  // but not to another pool.
  const bool allowed = params.migration_type == kCompute
                           ? observed == kRunning && vm.create_completed.value_or(false)
                           : observed == kOffline || observed == kStatus10;
  if (!allowed) co_return std::unexpected(VmError::VmMigrateStateNotAllowed());

  // May stay empty when neither node is known. An empty source equals no target, so the same-node
  // test below then lets the request pass.
  const std::optional<std::int32_t> source_node = vm.rhost ? vm.rhost : vm.last_node;
  const auto& cfg = ctx.config();
  if (params.migration_type == kCompute) {
    const std::int32_t target = *params.target_node_id;
    auto node = co_await frame::method_tx(
        ctx.db, kDbError, [target](db::Tx& tx) { return db::entities::node::find_node_by_id(tx, target); },
        frame::TxMode::Connection);
    if (!node) co_return std::unexpected(std::move(node.error()));
    if (!*node) co_return std::unexpected(VmError::VmMigrateTargetNodeNotFound());
    if (source_node == target) co_return std::unexpected(VmError::VmMigrateTargetNodeEqualsCurrent());
    auto ports = co_await frame::method_tx(
        ctx.db, kDbError, [](db::Tx& tx) { return mig::count_migration_ports(tx); }, frame::TxMode::Connection);
    if (!ports) co_return std::unexpected(std::move(ports.error()));
    // Both ends of the port range count: 5000 to 5099 makes 100 ports, and the request is refused
    // once 100 are in use. The cast comes first so that the subtraction is done in 64 bits.
    const std::int64_t range = static_cast<std::int64_t>(cfg.lm_port_max) - cfg.lm_port_min + 1;
    if (*ports >= range) co_return std::unexpected(VmError::VmMigrateLiveNotAvailable());
  } else {
    // Looks the pool up by its plain digits, whatever form the client sent: "+007" becomes "7".
    // The record and the runner get this same form.
    const std::string guid = std::to_string(*target_pool);
    auto pool = co_await frame::method_tx(
        ctx.db, kDbError, [&guid](db::Tx& tx) { return db::entities::storage::find_pool_by_guid(tx, guid); },
        frame::TxMode::Connection);
    if (!pool) co_return std::unexpected(std::move(pool.error()));
    if (!*pool) co_return std::unexpected(VmError::VmMigrateTargetPoolNotFound());
    if (same_guid(vm.pool, *target_pool)) co_return std::unexpected(VmError::VmMigrateTargetPoolEqualsCurrent());
  }

  // The request's own id becomes the migration's id, so a request repeated under the same id runs
  // into the unique key instead of starting a second migration.
  const core::Uuid migration_id = ctx.request.id;
  const mig::NewVmMigration record{
      .migration_id = migration_id,
      .vm_id = vm_id,
      .migration_type = params.migration_type,
      .source_node_id = source_node,
      .target_node_id = params.migration_type == kCompute ? params.target_node_id : std::nullopt,
      .source_pool_id = vm.pool,
      .target_pool_id = target_pool ? std::optional(std::to_string(*target_pool)) : std::nullopt,
      .owner = road::instance_name(cfg),
  };
  const std::string id = migration_id.to_string();

  // Until the client is answered the request may still end without its answer (its deadline, the
  // service stopping): then its migration is recorded failed, before or after the record below,
  // so that no start resumes a migration its client never had accepted.
  auto unanswered = ctx.on_failure([port = ctx.cleanup(), record]() mutable -> boost::asio::awaitable<void> {
    // Works on its own copy of the record and the port moved into it, not on ctx or the method's
    // locals. A failure here can only be logged, as there is no client left to tell.
    auto db = port.db();
    const nlohmann::json failure{{"code", -1},
                                 {"message", "vm-migrate ended before its answer"},
                                 {"source", "dispatcher"},
                                 {"phase", mig::as_str(mig::MigrationPhaseValue::Preparing)}};
    auto ended = co_await db.tx([&](db::Tx& tx) { return mig::end_unanswered_migration(tx, record, failure); });
    if (!ended)
      NLOG_ERROR(kLogTarget, "vm-migrate: mark_terminal_failed migration_id={} vm_id={}: {}", record.migration_id,
                 record.vm_id, ended.error().text());
  });

  // The record and the VM's lock together: a migration never runs on an unlocked VM, and a
  // refusal leaves neither behind. A VM another request locked since the checks is that request's.
  enum class Refused : std::uint8_t { No, Duplicate, LockedMeanwhile, LockFailed };
  // The database error alone does not tell which step failed. The transaction body notes the
  // reason here and the error mapping reads it, so the variable must outlive the whole co_await.
  Refused refused = Refused::No;
  auto admitted = co_await frame::method_tx(
      ctx.db,
      [&refused](const db::DbError& e) -> DispatcherError {
        if (refused == Refused::LockedMeanwhile) return VmError::VmMigrationInProgress();
        // Runs only if the body noted no reason, that is, after a failed insert or a failure
        // outside the body. A failed lock falls through to the plain database error.
        if (refused == Refused::No && is_duplicate(e.text())) {
          refused = Refused::Duplicate;
          return VmError::VmMigrationInProgress();
        }
        return VmError::VmMigrateDbError(e.text());
      },
      [&record, &refused](db::Tx& tx) -> Result<void, db::DbError> {
        auto inserted = mig::insert_migration_state(tx, record);
        if (!inserted) return unexpected(std::move(inserted.error()));
        auto previous = db::entities::vm::lock_vm_with_previous(tx, record.vm_id);
        if (!previous) {
          refused = Refused::LockFailed;
          return unexpected(std::move(previous.error()));
        }
        // Nothing but a previous value of false lets the request go on; true and no value both
        // refuse. Returning an error is what undoes the insert. Its text stays inside, because the
        // mapping answers from `refused` first.
        if (*previous != std::optional<bool>(false)) {
          refused = Refused::LockedMeanwhile;
          return unexpected(db::DbError::custom("VM locked meanwhile"));
        }
        return {};
      });
  if (!admitted) {
    if (refused == Refused::LockFailed)
      NLOG_ERROR(kLogTarget, "vm-migrate: lock_vm failed migration_id={} vm_id={}: {}", id, vm_id,
                 admitted.error().to_string());
    // Rolled back: nothing to end. Any other failure may have come after the commit.
    if (refused == Refused::Duplicate || refused == Refused::LockedMeanwhile) unanswered.dismiss();
    co_return std::unexpected(std::move(admitted.error()));
  }

  const auto runner = ctx.port<domain::vm::MigrationRunner>();
  // Defaults come from the configuration only when the client sent nothing; an explicit 0 is
  // passed on as 0.
  const std::uint32_t timeout_sec = params.timeout_sec.value_or(static_cast<std::uint32_t>(cfg.lm_default_timeout_sec));
  const auto started =
      params.migration_type == kCompute
          ? runner.start_compute({.migration_id = migration_id,
                                  .vm_id = vm_id,
                                  .target_node_id = *params.target_node_id,
                                  .timeout_sec = timeout_sec,
                                  .switchover_ms = params.switchover_ms.value_or(
                                      static_cast<std::uint32_t>(cfg.lm_default_switchover_ms))})
          : runner.start_storage({.migration_id = migration_id,
                                  .vm_id = vm_id,
                                  .target_pool_id = std::to_string(*target_pool),
                                  .timeout_sec = timeout_sec});
  // The record stays accepted: the next start of the service resumes it.
  if (started != domain::vm::MigrationRunner::Started::Yes)
    NLOG_WARN(kLogTarget, "vm-migrate: pipeline not started migration_id={} vm_id={} migration_type={}", id, vm_id,
              params.migration_type);

  NLOG_INFO(kLogTarget, "vm-migrate accepted: rpc_id={}, vm_id={}, migration_type={}", id, vm_id,
            params.migration_type);
  // The client can follow the migration with vm-migrate-status under this id. `unanswered` is not
  // dismissed here, so it still covers the time until the answer is out.
  co_return nlohmann::json{
      {"migration_id", id}, {"vm_id", vm_id}, {"migration_type", params.migration_type}, {"accepted", true}};
}

const frame::RouteRow kVmMigrateRoute = frame::route<&vm_migrate>("vm-migrate", kLogTarget);

}  // namespace ndd::methods::vm
