// VM migration records, vm.migration_state and vm.migration_port: the updates that drive a
// migration after its creation. A finished migration (state done or failed) is never changed
// here, so the first terminal write wins and progress never goes back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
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
  std::optional<std::string> source_pool_id;
  std::optional<std::string> target_pool_id;
  nlohmann::json controller_status;  // one key per controller
  std::optional<nlohmann::json> error;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> finished_at;

  // Throws DecodeError, a Type error "unexpected value for MigrationStateValue enum: ..." (or
  // MigrationPhaseValue) for a word outside the lists.
  static VmMigrationStateRow decode(const Row& row, std::string_view prefix = {});
};

// One port reserved for a migration's data stream.
struct VmMigrationPortRow {
  std::int32_t port = 0;
  core::Uuid migration_id;
  std::int32_t node_id = 0;
  Timestamp allocated_at;

  static VmMigrationPortRow decode(const Row& row, std::string_view prefix = {});
};

// The unfinished migration becomes failed at `phase`, with progress at least 100, the error
// document and finished_at now(). An error that cannot be serialised fails with
// "mark_terminal_failed serialize: {}" before any statement.
Result<void, DbError> mark_terminal_failed(Tx& tx, const core::Uuid& migration_id,
                                           MigrationPhaseValue phase, const nlohmann::json& error);

// Sets state and phase of an unfinished migration and raises progress to `progress` when larger.
Result<void, DbError> update_state_phase_progress(Tx& tx, const core::Uuid& migration_id,
                                                  MigrationStateValue state,
                                                  MigrationPhaseValue phase, std::int16_t progress);

// Puts `status` under `controller_key` of controller_status (other keys stay), inside the
// statement so concurrent reports of different controllers both survive. A status that cannot
// be serialised fails with "merge_controller_status serialize: {}".
Result<void, DbError> merge_controller_status(Tx& tx, const core::Uuid& migration_id,
                                              std::string_view controller_key,
                                              const nlohmann::json& status);

// Deletes the migration's reserved ports; the number deleted.
Result<std::uint64_t, DbError> release_migration_ports(Tx& tx, const core::Uuid& migration_id);

}  // namespace ndd::db::entities::migration
