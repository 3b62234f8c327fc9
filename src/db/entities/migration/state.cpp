#include "db/entities/migration/state.hpp"

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace ndd::db::entities::migration {

namespace {

std::string col(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out += name;
  return out;
}

// An optional column the statement does not return reads as absent, like a NULL.
template <class T>
std::optional<T> opt(const Row& row, const std::string& name) {
  if (!row.has_column(name)) return std::nullopt;
  return row.get<std::optional<T>>(name);
}

constexpr std::array<std::pair<MigrationStateValue, std::string_view>, 4> kStateWords{{
    {MigrationStateValue::Accepted, "accepted"},
    {MigrationStateValue::Running, "running"},
    {MigrationStateValue::Done, "done"},
    {MigrationStateValue::Failed, "failed"},
}};

constexpr std::array<std::pair<MigrationPhaseValue, std::string_view>, 12> kPhaseWords{{
    {MigrationPhaseValue::Preparing, "preparing"},
    {MigrationPhaseValue::ReplicatingStorage, "replicating_storage"},
    {MigrationPhaseValue::Receiving, "receiving"},
    {MigrationPhaseValue::Sending, "sending"},
    {MigrationPhaseValue::Running, "running"},
    {MigrationPhaseValue::Finalizing, "finalizing"},
    {MigrationPhaseValue::Done, "done"},
    {MigrationPhaseValue::ReceiveFailed, "receive_failed"},
    {MigrationPhaseValue::SendFailed, "send_failed"},
    {MigrationPhaseValue::StorageFailed, "storage_failed"},
    {MigrationPhaseValue::Timeout, "timeout"},
    {MigrationPhaseValue::CleanupFailed, "cleanup_failed"},
}};

template <class E, std::size_t N>
std::string_view word_of(const std::array<std::pair<E, std::string_view>, N>& words, E v) noexcept {
  for (const auto& [value, word] : words)
    if (value == v) return word;
  return {};
}

template <class E, std::size_t N>
std::optional<E> value_of(const std::array<std::pair<E, std::string_view>, N>& words,
                          std::string_view w) noexcept {
  for (const auto& [value, word] : words)
    if (word == w) return value;
  return std::nullopt;
}

// The JSON text of a caller's document; nlohmann refuses strings that are not UTF-8.
Result<std::string, DbError> serialize(const nlohmann::json& doc, std::string_view operation) {
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return unexpected(DbError::custom(fmt::format("{} serialize: {}", operation, e.what())));
  }
}

}  // namespace

std::string_view as_str(MigrationStateValue v) noexcept { return word_of(kStateWords, v); }
std::string_view as_str(MigrationPhaseValue v) noexcept { return word_of(kPhaseWords, v); }

std::optional<MigrationStateValue> parse_migration_state(std::string_view word) noexcept {
  return value_of(kStateWords, word);
}

std::optional<MigrationPhaseValue> parse_migration_phase(std::string_view word) noexcept {
  return value_of(kPhaseWords, word);
}

VmMigrationStateRow VmMigrationStateRow::decode(const Row& row, std::string_view p) {
  VmMigrationStateRow r;
  r.migration_id = row.get<core::Uuid>(col(p, "migration_id"));
  r.vm_id = row.get<std::int32_t>(col(p, "vm_id"));
  r.migration_type = row.get<std::int16_t>(col(p, "migration_type"));
  const auto state = row.get<std::string>(col(p, "state"));
  const auto state_value = parse_migration_state(state);
  if (!state_value) {
    throw DecodeError(
        DbError::type_error(fmt::format("unexpected value for MigrationStateValue enum: {}", state)));
  }
  r.state = *state_value;
  const auto phase = row.get<std::string>(col(p, "phase"));
  const auto phase_value = parse_migration_phase(phase);
  if (!phase_value) {
    throw DecodeError(
        DbError::type_error(fmt::format("unexpected value for MigrationPhaseValue enum: {}", phase)));
  }
  r.phase = *phase_value;
  r.progress = row.get<std::int16_t>(col(p, "progress"));
  r.source_node_id = opt<std::int32_t>(row, col(p, "source_node_id"));
  r.target_node_id = opt<std::int32_t>(row, col(p, "target_node_id"));
  r.source_pool_id = opt<std::string>(row, col(p, "source_pool_id"));
  r.target_pool_id = opt<std::string>(row, col(p, "target_pool_id"));
  r.controller_status = row.get<nlohmann::json>(col(p, "controller_status"));
  r.error = opt<nlohmann::json>(row, col(p, "error"));
  r.created_at = row.get<Timestamp>(col(p, "created_at"));
  r.updated_at = row.get<Timestamp>(col(p, "updated_at"));
  r.finished_at = opt<Timestamp>(row, col(p, "finished_at"));
  return r;
}

VmMigrationPortRow VmMigrationPortRow::decode(const Row& row, std::string_view p) {
  VmMigrationPortRow r;
  r.port = row.get<std::int32_t>(col(p, "port"));
  r.migration_id = row.get<core::Uuid>(col(p, "migration_id"));
  r.node_id = row.get<std::int32_t>(col(p, "node_id"));
  r.allocated_at = row.get<Timestamp>(col(p, "allocated_at"));
  return r;
}

constexpr std::string_view kMarkTerminalFailed =
    "UPDATE vm.migration_state SET state = 'failed', phase = $2, progress = GREATEST(progress, "
    "100::smallint), error = $3::jsonb, finished_at = now(), updated_at = now() WHERE "
    "migration_id = $1 AND state NOT IN ('done','failed')";

Result<void, DbError> mark_terminal_failed(Tx& tx, const core::Uuid& migration_id,
                                           MigrationPhaseValue phase, const nlohmann::json& error) {
  auto text = serialize(error, "mark_terminal_failed");
  if (!text) return unexpected(text.error());
  auto rows = tx.execute(kMarkTerminalFailed, migration_id, as_str(phase), *text);
  if (!rows) return unexpected(rows.error());
  return {};
}

constexpr std::string_view kUpdateStatePhaseProgress =
    "UPDATE vm.migration_state SET state = $2, phase = $3, progress = GREATEST(progress, "
    "$4::smallint), updated_at = now() WHERE migration_id = $1 AND state NOT IN ('done','failed')";

Result<void, DbError> update_state_phase_progress(Tx& tx, const core::Uuid& migration_id,
                                                  MigrationStateValue state,
                                                  MigrationPhaseValue phase, std::int16_t progress) {
  auto rows = tx.execute(kUpdateStatePhaseProgress, migration_id, as_str(state), as_str(phase),
                         static_cast<std::int32_t>(progress));
  if (!rows) return unexpected(rows.error());
  return {};
}

constexpr std::string_view kMergeControllerStatus =
    "UPDATE vm.migration_state SET controller_status = controller_status || "
    "jsonb_build_object($2::text, $3::jsonb), updated_at = now() WHERE migration_id = $1 AND "
    "state NOT IN ('done','failed')";

Result<void, DbError> merge_controller_status(Tx& tx, const core::Uuid& migration_id,
                                              std::string_view controller_key,
                                              const nlohmann::json& status) {
  auto text = serialize(status, "merge_controller_status");
  if (!text) return unexpected(text.error());
  auto rows = tx.execute(kMergeControllerStatus, migration_id, controller_key, *text);
  if (!rows) return unexpected(rows.error());
  return {};
}

constexpr std::string_view kReleaseMigrationPorts =
    "DELETE FROM vm.migration_port WHERE migration_id = $1";

Result<std::uint64_t, DbError> release_migration_ports(Tx& tx, const core::Uuid& migration_id) {
  auto rows = tx.execute(kReleaseMigrationPorts, migration_id);
  if (!rows) return unexpected(rows.error());
  return static_cast<std::uint64_t>(rows->affected_rows());
}

}  // namespace ndd::db::entities::migration
