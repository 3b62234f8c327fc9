// VM migration records, vm.migration_state and vm.migration_port: the record's creation, the
// reads of the migration guard, the recovery and the status method, the port reservation, and the
// updates that drive a migration after its creation. A finished migration (state done or failed) is never changed
// here, so the first terminal write wins and progress never goes back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::migration {

// The words of vm.migration_state.state; done and failed are terminal.
enum class MigrationStateValue { Accepted, Running, Done, Failed };

// The words of vm.migration_state.phase.
enum class MigrationPhaseValue {
  Preparing,
  ReplicatingStorage,
  Receiving,
  Sending,
  Running,
  Finalizing,
  Done,
  ReceiveFailed,
  SendFailed,
  StorageFailed,
  Timeout,
  CleanupFailed,
};

std::string_view as_str(MigrationStateValue v) noexcept;
std::string_view as_str(MigrationPhaseValue v) noexcept;
std::optional<MigrationStateValue> parse_migration_state(std::string_view word) noexcept;
std::optional<MigrationPhaseValue> parse_migration_phase(std::string_view word) noexcept;

inline constexpr ColumnDecl kVmMigrationStateColumns[] = {
    {"migration_id"},   {"vm_id"},          {"migration_type"},    {"state"},
    {"phase"},          {"progress"},       {"source_node_id"},    {"target_node_id"},
    {"source_pool_id"}, {"target_pool_id"}, {"controller_status"}, {"error"},
    {"created_at"},     {"updated_at"},     {"finished_at"},       {"owner"}};
inline constexpr std::string_view kVmMigrationStateKey[] = {"migration_id"};
inline constexpr TableDecl kVmMigrationState{"vm", "migration_state", kVmMigrationStateColumns,
                                             kVmMigrationStateKey};

inline constexpr ColumnDecl kVmMigrationPortColumns[] = {
    {"port"}, {"migration_id"}, {"node_id"}, {"allocated_at"}};
inline constexpr std::string_view kVmMigrationPortKey[] = {"port"};
inline constexpr TableDecl kVmMigrationPort{"vm", "migration_port", kVmMigrationPortColumns,
                                            kVmMigrationPortKey};

// One row of vm.migration_state, identified by migration_id.
struct VmMigrationStateRow {
  core::Uuid migration_id;
  std::int32_t vm_id = 0;
  std::int16_t migration_type = 0;
  MigrationStateValue state = MigrationStateValue::Accepted;
  MigrationPhaseValue phase = MigrationPhaseValue::Preparing;
  std::int16_t progress = 0;  // percent, never lowered
  std::optional<std::int32_t> source_node_id;
  std::optional<std::int32_t> target_node_id;
  // Pool guids: 64-bit ZFS guids kept as numeric, carried as decimal text.
  std::optional<Decimal> source_pool_id;
  std::optional<Decimal> target_pool_id;
  nlohmann::json controller_status;  // one key per controller
  std::optional<nlohmann::json> error;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> finished_at;
  // The dispatcher instance that drives the migration; none for a row older than the column.
  std::optional<std::string> owner;

  // A word outside the lists is the Type error "unexpected value for MigrationStateValue enum:
  // ..." (or MigrationPhaseValue).
  static Result<VmMigrationStateRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// One port reserved for a migration's data stream.
struct VmMigrationPortRow {
  std::int32_t port = 0;
  core::Uuid migration_id;
  std::int32_t node_id = 0;
  Timestamp allocated_at;

  static Result<VmMigrationPortRow, DbError> decode(const Row& row, std::string_view prefix = {});
};

// What the creation of a migration writes; the rest of the row starts as accepted, preparing,
// progress 0, controller_status {} and no error, with created_at and updated_at now().
struct NewVmMigration {
  core::Uuid migration_id;
  std::int32_t vm_id = 0;
  std::int16_t migration_type = 0;  // 1 compute, 2 storage
  std::optional<std::int32_t> source_node_id;
  std::optional<std::int32_t> target_node_id;
  std::optional<Decimal> source_pool_id;
  std::optional<Decimal> target_pool_id;
  // The instance that accepted it and runs its pipeline.
  std::string owner;
};

// A migration left for a person to look at: its pipeline could not tell where the VM runs (the
// destination confirmed, or the source handed the VM over, and the record could not follow). The
// mark is the controller status "dispatcher" with needs_attention true and why.
inline constexpr std::string_view kAttentionController = "dispatcher";
nlohmann::json attention_mark(std::string_view why);
bool needs_attention(const VmMigrationStateRow& row);

// ---- Creation -------------------------------------------------------------------------------

// Records an accepted migration; its migration_id. A VM that has an accepted or running
// migration already fails with the unique violation of migration_state_active_vm_uniq.
Result<core::Uuid, DbError> insert_migration_state(Tx& tx, const NewVmMigration& m);

// The end of a migration whose request was abandoned before its client was answered, in whichever
// order it meets the request's own insert: a record still active becomes failed (phase
// preparing, `error`, finished_at now) and its VM is unlocked; a record not written yet is written
// failed, so that the insert, when it comes, fails on the key; a finished record stays.
Result<void, DbError> end_unanswered_migration(Tx& tx, const NewVmMigration& m, const nlohmann::json& error);

// ---- Reads ----------------------------------------------------------------------------------

// The migration of VM `vm_id` in state accepted or running; nullopt when it has none.
Result<std::optional<VmMigrationStateRow>, DbError> find_active_migration(Tx& tx, std::int32_t vm_id);

// The migrations of VM `vm_id` in state accepted or running (at most one, by
// migration_state_active_vm_uniq).
Result<std::int64_t, DbError> count_active_migrations(Tx& tx, std::int32_t vm_id);

// Every migration in state accepted or running, for the recovery at start-up.
Result<std::vector<VmMigrationStateRow>, DbError> list_active_migrations(Tx& tx);

// The active migrations `instance` may resume at its start, taken over in the same statement
// (their owner becomes `instance`): its own, and those nobody touched since `abandoned_before`,
// which a live owner would long have finished (a row without owner counts by that age alone).
// Two instances starting at once never both take one.
Result<std::vector<VmMigrationStateRow>, DbError> claim_recoverable_migrations(Tx& tx, std::string_view instance,
                                                                               Timestamp abandoned_before);

// The ports reserved by every migration, on whichever node.
Result<std::int64_t, DbError> count_migration_ports(Tx& tx);

// The migration by id; nullopt when there is none.
Result<std::optional<VmMigrationStateRow>, DbError> find_migration_state_by_id(Tx& tx,
                                                                               const core::Uuid& migration_id);

// The ports the migration holds.
Result<std::vector<VmMigrationPortRow>, DbError> list_migration_ports(Tx& tx, const core::Uuid& migration_id);

// The port the migration holds already (whatever its node and the range), so that a pipeline run
// again keeps its port; otherwise the lowest port of [lowest, highest] that no migration holds on
// any node, reserved for the migration on `node_id`; nullopt when every port of the range is held.
// Every reservation of the cluster takes one transaction-level advisory lock first: run it in a
// transaction (Tx of PgPool::tx), which holds the lock until it ends. A port inserted meanwhile by
// a writer without the lock is not an error either: the choice is made again (READ COMMITTED, the
// default, sees the other's port).
inline constexpr std::int64_t kMigrationPortLock = 1280135252;  // 0x4C4D5054
Result<std::optional<std::int32_t>, DbError> allocate_migration_port(Tx& tx, const core::Uuid& migration_id,
                                                                     std::int32_t node_id, std::int32_t lowest,
                                                                     std::int32_t highest);

// ---- Updates: each returns the rows changed, 0 for an unknown or finished migration ---------

// The unfinished migration ends well: state and phase done, progress 100, finished_at now().
Result<std::uint64_t, DbError> mark_terminal_done(Tx& tx, const core::Uuid& migration_id);

// The unfinished migration becomes failed at `phase`, with progress at least 100, the error
// document and finished_at now(). An error that cannot be serialised fails with
// "mark_terminal_failed serialize: {}" before any statement.
Result<std::uint64_t, DbError> mark_terminal_failed(Tx& tx, const core::Uuid& migration_id,
                                                    MigrationPhaseValue phase, const nlohmann::json& error);

// Sets state and phase of an unfinished migration and raises progress to `progress` when larger.
Result<std::uint64_t, DbError> update_state_phase_progress(Tx& tx, const core::Uuid& migration_id,
                                                           MigrationStateValue state, MigrationPhaseValue phase,
                                                           std::int16_t progress);

// A storage migration's copy is out (its commands sent): a record still preparing moves on to
// replicating_storage, so that a restart follows the copy instead of starting another. A record
// the copy's replies moved on already keeps its phase.
Result<std::uint64_t, DbError> mark_copy_under_way(Tx& tx, const core::Uuid& migration_id);

// Puts `status` under `controller_key` of controller_status (other keys stay), inside the
// statement so concurrent reports of different controllers both survive. A status that cannot
// be serialised fails with "merge_controller_status serialize: {}".
Result<std::uint64_t, DbError> merge_controller_status(Tx& tx, const core::Uuid& migration_id,
                                                       std::string_view controller_key, const nlohmann::json& status);

// Deletes the migration's reserved ports; the number deleted.
Result<std::uint64_t, DbError> release_migration_ports(Tx& tx, const core::Uuid& migration_id);

// A storage migration's end as the storage callbacks record it, in the caller's transaction:
// the VM's lock is released (an unknown VM is the RecordNotFound error of the VM store, and the
// caller's transaction should roll back), then the migration is marked done or failed. The rows
// of vm.migration_state changed.
Result<std::uint64_t, DbError> unlock_and_mark_terminal_done(Tx& tx, const core::Uuid& migration_id,
                                                             std::int32_t vm_id);
Result<std::uint64_t, DbError> unlock_and_mark_terminal_failed(Tx& tx, const core::Uuid& migration_id,
                                                               std::int32_t vm_id, MigrationPhaseValue phase,
                                                               const nlohmann::json& error);

}  // namespace ndd::db::entities::migration
