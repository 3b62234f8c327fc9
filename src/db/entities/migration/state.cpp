/*
 * Keeps the course of VM migrations in vm.migration_state and their ports in vm.migration_port. A
 * row starts as accepted and preparing, is moved on by single-statement updates and ends as done
 * or failed. Each update of vm.migration_state skips rows already done or failed, so the first
 * ending stands and a later writer changes 0 rows. Enum values are stored as words through two
 * tables that serve both writing and decoding. The functions run on the caller's Tx, which also
 * holds the advisory lock for port allocation until it ends.
 */
#include "db/entities/migration/state.hpp"

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "db/entities/vm/lock.hpp"

namespace ndd::db::entities::migration {

namespace {

// The SQL in this file spells these words out as literals, so changing a word here means changing
// the statements and the stored rows as well.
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

// A value without an entry gives an empty view, not an error, so a new enum value needs its entry
// in the table before it is written.
template <class E, std::size_t N>
std::string_view word_of(const std::array<std::pair<E, std::string_view>, N>& words, E v) noexcept {
  for (const auto& [value, word] : words)
    if (value == v) return word;
  return {};
}

// The comparison is exact and case-sensitive: "done" is found, "Done" is not.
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
    // Callers serialize before they run their statement, so a document that can't be written
    // leaves the row untouched and comes back as an error naming the operation.
    return doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return unexpected(DbError::custom(fmt::format("{} serialize: {}", operation, e.what())));
  }
}

// The two states of a migration that is still going on.
const std::vector<std::string>& active_states() {
  // count_active_migrations binds elements 0 and 1 to a fixed pair of placeholders, so a third
  // active state would have to be added there and in the claim statement too.
  static const std::vector<std::string> kActive = {"accepted", "running"};
  return kActive;
}

struct CountRow {
  std::int64_t count = 0;
  static Result<CountRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return CountRow{field<std::int64_t>(row, p, "count")}; });
  }
};

struct MigrationKeyRow {
  core::Uuid migration_id;
  static Result<MigrationKeyRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return MigrationKeyRow{field<core::Uuid>(row, p, "migration_id")}; });
  }
};

struct PortRow {
  std::int32_t port = 0;
  static Result<PortRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return PortRow{field<std::int32_t>(row, p, "port")}; });
  }
};

}  // namespace

std::string_view as_str(MigrationStateValue v) noexcept { return word_of(kStateWords, v); }
std::string_view as_str(MigrationPhaseValue v) noexcept { return word_of(kPhaseWords, v); }

std::optional<MigrationStateValue> parse_migration_state(std::string_view word) noexcept {
  return value_of(kStateWords, word);
}

std::optional<MigrationPhaseValue> parse_migration_phase(std::string_view word) noexcept {
  return value_of(kPhaseWords, word);
}

Result<VmMigrationStateRow, DbError> VmMigrationStateRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    VmMigrationStateRow r;
    r.migration_id = field<core::Uuid>(row, p, "migration_id");
    r.vm_id = field<std::int32_t>(row, p, "vm_id");
    r.migration_type = field<std::int16_t>(row, p, "migration_type");
    const auto state = field<std::string>(row, p, "state");
    const auto state_value = parse_migration_state(state);
    // An unknown word fails the decoding instead of falling back to a default, so a row written
    // with newer words can't pass for another state. The phase below is treated alike.
    if (!state_value) throw DecodeError(unexpected_enum_value("MigrationStateValue", state));
    r.state = *state_value;
    const auto phase = field<std::string>(row, p, "phase");
    const auto phase_value = parse_migration_phase(phase);
    if (!phase_value) throw DecodeError(unexpected_enum_value("MigrationPhaseValue", phase));
    r.phase = *phase_value;
    r.progress = field<std::int16_t>(row, p, "progress");
    r.source_node_id = field<std::optional<std::int32_t>>(row, p, "source_node_id");
    r.target_node_id = field<std::optional<std::int32_t>>(row, p, "target_node_id");
    r.source_pool_id = field<std::optional<Decimal>>(row, p, "source_pool_id");
    r.target_pool_id = field<std::optional<Decimal>>(row, p, "target_pool_id");
    r.controller_status = field<nlohmann::json>(row, p, "controller_status");
    r.error = field<std::optional<nlohmann::json>>(row, p, "error");
    r.created_at = field<Timestamp>(row, p, "created_at");
    r.updated_at = field<Timestamp>(row, p, "updated_at");
    r.finished_at = field<std::optional<Timestamp>>(row, p, "finished_at");
    r.owner = field<std::optional<std::string>>(row, p, "owner");
    return r;
  });
}

Result<VmMigrationPortRow, DbError> VmMigrationPortRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return VmMigrationPortRow{field<std::int32_t>(row, p, "port"), field<core::Uuid>(row, p, "migration_id"),
                              field<std::int32_t>(row, p, "node_id"), field<Timestamp>(row, p, "allocated_at")};
  });
}

// The inner pairs each start with a string, which makes nlohmann build an object and not an array.
// needs_attention finds the mark only if it is stored in controller_status under
// kAttentionController.
nlohmann::json attention_mark(std::string_view why) {
  return nlohmann::json{{"needs_attention", true}, {"error", why}};
}

// controller_status is free-form JSON, so each level is checked for its type before it is used. A
// missing key, a mark that is no object or a flag such as "true" in quotes counts as false, and
// get<bool> can't throw.
bool needs_attention(const VmMigrationStateRow& row) {
  if (!row.controller_status.is_object()) return false;
  const auto mark = row.controller_status.find(kAttentionController);
  if (mark == row.controller_status.end() || !mark->is_object()) return false;
  const auto flag = mark->find("needs_attention");
  return flag != mark->end() && flag->is_boolean() && flag->get<bool>();
}

// ---- Creation -----------------------------------------------------------------------------------

Result<core::Uuid, DbError> insert_migration_state(Tx& tx, const NewVmMigration& m) {
  // The statement text is built once and reused. The column order here must match the order of the
  // Param list below, since values are bound by position.
  static const std::string kInsertMigrationState = [] {
    constexpr std::string_view cols[] = {"migration_id",   "vm_id",          "migration_type",    "state",
                                         "phase",          "progress",       "source_node_id",    "target_node_id",
                                         "source_pool_id", "target_pool_id", "controller_status", "error",
                                         "owner"};
    return build_insert(kVmMigrationState, cols, 1, {}, Returning::Key);
  }();
  // State, phase, progress 0 and the empty controller_status are fixed here and not taken from the
  // caller. It has to be an object from the start, because merge_controller_status adds keys to it
  // with ||.
  auto key = insert_one_record<MigrationKeyRow>(
      tx, kInsertMigrationState,
      {Param(m.migration_id), Param(m.vm_id), Param(m.migration_type), Param(as_str(MigrationStateValue::Accepted)),
       Param(as_str(MigrationPhaseValue::Preparing)), Param(std::int16_t{0}), Param(m.source_node_id),
       Param(m.target_node_id), Param(m.source_pool_id), Param(m.target_pool_id), Param(nlohmann::json::object()),
       Param(std::nullopt), Param(m.owner)});
  if (!key) return unexpected(std::move(key.error()));
  return key->migration_id;
}

namespace {

// Tells the two outcomes of the upsert apart: true when an existing row was changed, false when a
// new one was inserted.
struct UpdatedRow {
  bool updated = false;
  static Result<UpdatedRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return UpdatedRow{field<bool>(row, p, "updated")}; });
  }
};

// A conflict on the key waits for the request's own insert to commit or roll back; xmax is set
// only on the row an update changed.
constexpr std::string_view kEndUnansweredMigration =
    "INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, progress, source_node_id, "
    "target_node_id, source_pool_id, target_pool_id, controller_status, error, finished_at, owner) "
    "VALUES ($1, $2, $3, 'failed', $4, 100, $5, $6, $7, $8, '{}'::jsonb, $9::jsonb, now(), $10) "
    "ON CONFLICT (migration_id) DO UPDATE SET state = 'failed', phase = EXCLUDED.phase, "
    "progress = GREATEST(vm.migration_state.progress, 100::smallint), error = EXCLUDED.error, finished_at = now(), "
    "updated_at = now() WHERE vm.migration_state.state NOT IN ('done','failed') "
    "RETURNING (xmax <> 0) AS updated";

}  // namespace

// Makes sure the migration ends as failed whether or not its row was ever committed. Without a
// row, one is inserted that is already failed, at progress 100 and with finished_at set, so that a
// late insert under the same key conflicts. With an active row, only its state, phase, progress,
// error and times change; the nodes, pools and owner passed in serve the insert alone.
Result<void, DbError> end_unanswered_migration(Tx& tx, const NewVmMigration& m, const nlohmann::json& error) {
  auto text = serialize(error, "mark_terminal_failed");
  if (!text) return unexpected(text.error());
  auto row = read_one<UpdatedRow>(tx, kEndUnansweredMigration, m.migration_id, m.vm_id, m.migration_type,
                                  as_str(MigrationPhaseValue::Preparing), m.source_node_id, m.target_node_id,
                                  m.source_pool_id, m.target_pool_id, *text, m.owner);
  if (!row) return unexpected(std::move(row.error()));
  // Unlocks only when an active row was ended here. No returned row means the migration had
  // already finished, and updated = false means the row was just inserted; in both cases the VM's
  // lock is left alone.
  if (*row && (*row)->updated) return vm::unlock_vm(tx, m.vm_id);
  return {};
}

// ---- Reads --------------------------------------------------------------------------------------

Result<std::optional<VmMigrationStateRow>, DbError> find_active_migration(Tx& tx, std::int32_t vm_id) {
  // The conditions stand in the order of the arguments bound below: vm_id first, then the array of
  // active states.
  static const std::string kFindActiveMigration = [] {
    const Where where[] = {{"vm_id"}, {"state", Where::Op::EqAny}};
    return build_select(kVmMigrationState, where, {}, true);
  }();
  return read_one<VmMigrationStateRow>(tx, kFindActiveMigration, vm_id, active_states());
}

constexpr std::string_view kCountActiveMigrations =
    "SELECT count(*) AS count FROM vm.migration_state WHERE vm_id = $1 AND state IN ($2, $3)";

// Counts all active rows of the VM, where find_active_migration hands back a single one, so more
// than one can be noticed.
Result<std::int64_t, DbError> count_active_migrations(Tx& tx, std::int32_t vm_id) {
  auto row = read_one<CountRow>(tx, kCountActiveMigrations, vm_id, active_states()[0], active_states()[1]);
  if (!row) return unexpected(std::move(row.error()));
  return *row ? (*row)->count : 0;
}

// Covers all VMs and owners and changes nothing, unlike claim_recoverable_migrations, which takes
// the rows over.
Result<std::vector<VmMigrationStateRow>, DbError> list_active_migrations(Tx& tx) {
  static const std::string kListActiveMigrations = [] {
    const Where where[] = {{"state", Where::Op::EqAny}};
    return build_select(kVmMigrationState, where);
  }();
  return read_all<VmMigrationStateRow>(tx, kListActiveMigrations, active_states());
}

// Taking the rows over in the statement that lists them: of two instances starting at once, the
// second waits for the first's row locks and then finds the rows owned by the other.
constexpr std::string_view kClaimRecoverableMigrations =
    "UPDATE vm.migration_state SET owner = $1, updated_at = now() WHERE state IN ('accepted', 'running') "
    "AND (owner = $1 OR updated_at < $2) RETURNING *";

// Rows already owned by `instance` are returned whatever their age; others, including those with
// no owner, only when last updated before the cut-off. With a cut-off of 12:00, another owner's
// row from 11:58 is taken and one from 12:01 is left. Setting updated_at to now() makes a claimed
// row fresh, so the next claimant with an earlier cut-off skips it. A live migration must
// therefore be updated more often than the cut-off allows.
Result<std::vector<VmMigrationStateRow>, DbError> claim_recoverable_migrations(Tx& tx, std::string_view instance,
                                                                               Timestamp abandoned_before) {
  return read_all<VmMigrationStateRow>(tx, kClaimRecoverableMigrations, instance, abandoned_before);
}

constexpr std::string_view kCountMigrationPorts = "SELECT count(*) AS count FROM vm.migration_port";

// Counts the ports held by all migrations together, not those of one.
Result<std::int64_t, DbError> count_migration_ports(Tx& tx) {
  auto row = read_one<CountRow>(tx, kCountMigrationPorts);
  if (!row) return unexpected(std::move(row.error()));
  return *row ? (*row)->count : 0;
}

// Finds the row in any state, finished ones included, so the caller must look at its state before
// treating it as active.
Result<std::optional<VmMigrationStateRow>, DbError> find_migration_state_by_id(Tx& tx,
                                                                               const core::Uuid& migration_id) {
  static const std::string kFindMigrationStateById = [] {
    const Where where[] = {{"migration_id"}};
    return build_select(kVmMigrationState, where, {}, true);
  }();
  return read_one<VmMigrationStateRow>(tx, kFindMigrationStateById, migration_id);
}

Result<std::vector<VmMigrationPortRow>, DbError> list_migration_ports(Tx& tx, const core::Uuid& migration_id) {
  static const std::string kListMigrationPorts = [] {
    const Where where[] = {{"migration_id"}};
    return build_select(kVmMigrationPort, where);
  }();
  return read_all<VmMigrationPortRow>(tx, kListMigrationPorts, migration_id);
}

constexpr std::string_view kFindMigrationPort =
    "SELECT port, migration_id, node_id, allocated_at FROM vm.migration_port WHERE migration_id = $1 LIMIT 1";
// Released only by the end of the transaction, so a chosen port is committed or rolled back before
// the next holder looks for a free one.
constexpr std::string_view kLockMigrationPorts = "SELECT pg_advisory_xact_lock($1)";

// The port is the key of vm.migration_port: should a writer without the lock choose the same free
// port at once, the later one waits for the earlier and then inserts nothing instead of failing
// its caller's transaction, and chooses again. The range bounds are cast because parameters reach
// the server untyped and generate_series has several signatures.
constexpr std::string_view kAllocateMigrationPort =
    "INSERT INTO vm.migration_port (port, migration_id, node_id, allocated_at) SELECT g, $1, $2, now() "
    "FROM generate_series($3::integer, $4::integer) g WHERE NOT EXISTS (SELECT 1 FROM vm.migration_port WHERE port = g) "
    "ORDER BY g LIMIT 1 ON CONFLICT (port) DO NOTHING RETURNING port";

// Gives the migration a port in lowest to highest, both included, or the one it already holds.
// That makes a repeated call harmless, but a held port is returned without checking it against the
// range or node_id.
Result<std::optional<std::int32_t>, DbError> allocate_migration_port(Tx& tx, const core::Uuid& migration_id,
                                                                     std::int32_t node_id, std::int32_t lowest,
                                                                     std::int32_t highest) {
  auto held = read_one<VmMigrationPortRow>(tx, kFindMigrationPort, migration_id);
  if (!held) return unexpected(std::move(held.error()));
  if (*held) return std::optional<std::int32_t>((*held)->port);
  // Taken in its own statement, before the search: under READ COMMITTED the insert that follows
  // then sees the ports the previous holder committed.
  if (auto locked = tx.exec(kLockMigrationPorts, kMigrationPortLock); !locked) return unexpected(locked.error());
  // A full range also inserts nothing; a few tries bound what that costs.
  constexpr int kAttempts = 4;
  // Each try takes the lowest free port: in 100 to 103 with 100 and 101 held, it is 102. If
  // another writer commits 102 first, nothing is inserted, and under READ COMMITTED the next try
  // sees that row and picks 103.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto port = read_one<PortRow>(tx, kAllocateMigrationPort, migration_id, node_id, lowest, highest);
    // The error is passed on under the Execution kind, whatever kind the read gave it.
    if (!port) return unexpected(port.error().as(DbErrorKind::Execution));
    if (*port) return std::optional<std::int32_t>((*port)->port);
  }
  // Success with no port: the range is full or each try lost its port to another writer. The
  // caller must handle this apart from an error.
  return std::optional<std::int32_t>();
}

// ---- Updates ------------------------------------------------------------------------------------

constexpr std::string_view kMarkTerminalDone =
    "UPDATE vm.migration_state SET state = 'done', phase = 'done', progress = 100, finished_at = now(), "
    "updated_at = now() WHERE migration_id = $1 AND state NOT IN ('done','failed')";

// A count of 0 means the migration had already ended or the id is unknown; the two can't be told
// apart from the count. Ports and the VM's lock are not touched here.
Result<std::uint64_t, DbError> mark_terminal_done(Tx& tx, const core::Uuid& migration_id) {
  return rows_affected(tx, kMarkTerminalDone, migration_id);
}

constexpr std::string_view kMarkTerminalFailed =
    "UPDATE vm.migration_state SET state = 'failed', phase = $2, progress = GREATEST(progress, "
    "100::smallint), error = $3::jsonb, finished_at = now(), updated_at = now() WHERE "
    "migration_id = $1 AND state NOT IN ('done','failed')";

// Progress goes to 100 here too, so 100 means the migration is over, not that it succeeded; the
// state tells which. The phase is the caller's and records where it failed.
Result<std::uint64_t, DbError> mark_terminal_failed(Tx& tx, const core::Uuid& migration_id,
                                                    MigrationPhaseValue phase, const nlohmann::json& error) {
  auto text = serialize(error, "mark_terminal_failed");
  if (!text) return unexpected(text.error());
  return rows_affected(tx, kMarkTerminalFailed, migration_id, as_str(phase), *text);
}

constexpr std::string_view kUpdateStatePhaseProgress =
    "UPDATE vm.migration_state SET state = $2, phase = $3, progress = GREATEST(progress, "
    "$4::smallint), updated_at = now() WHERE migration_id = $1 AND state NOT IN ('done','failed')";

// Progress never goes down: with 60 stored, a report of 40 leaves 60. State and phase are
// overwritten all the same, so callers must report them in order.
Result<std::uint64_t, DbError> update_state_phase_progress(Tx& tx, const core::Uuid& migration_id,
                                                           MigrationStateValue state, MigrationPhaseValue phase,
                                                           std::int16_t progress) {
  return rows_affected(tx, kUpdateStatePhaseProgress, migration_id, as_str(state), as_str(phase),
                       static_cast<std::int32_t>(progress));
}

constexpr std::string_view kMarkCopyUnderWay =
    "UPDATE vm.migration_state SET state = 'running', phase = 'replicating_storage', updated_at = now() "
    "WHERE migration_id = $1 AND phase = 'preparing' AND state NOT IN ('done','failed')";

// The extra condition on the phase makes this a one-way step out of preparing. A late or repeated
// call, say when the phase is already receiving, changes 0 rows instead of pulling it back.
// Progress is left as it is.
Result<std::uint64_t, DbError> mark_copy_under_way(Tx& tx, const core::Uuid& migration_id) {
  return rows_affected(tx, kMarkCopyUnderWay, migration_id);
}

// The || operator merges at the top level only: the named key is replaced whole and the others
// stay. With {"a": {"x": 1}, "b": 2}, storing {"y": 3} under "a" gives {"a": {"y": 3}, "b": 2}.
// Merging inside the statement spares a read and write back in which one controller could
// overwrite another's key.
constexpr std::string_view kMergeControllerStatus =
    "UPDATE vm.migration_state SET controller_status = controller_status || "
    "jsonb_build_object($2::text, $3::jsonb), updated_at = now() WHERE migration_id = $1 AND "
    "state NOT IN ('done','failed')";

Result<std::uint64_t, DbError> merge_controller_status(Tx& tx, const core::Uuid& migration_id,
                                                       std::string_view controller_key, const nlohmann::json& status) {
  auto text = serialize(status, "merge_controller_status");
  if (!text) return unexpected(text.error());
  return rows_affected(tx, kMergeControllerStatus, migration_id, controller_key, *text);
}

// Deletes the migration's ports whatever its state; a second call finds none and returns 0.
// Marking a migration done or failed doesn't do this, so it needs a call of its own.
Result<std::uint64_t, DbError> release_migration_ports(Tx& tx, const core::Uuid& migration_id) {
  static const std::string kReleaseMigrationPorts = [] {
    const Where where[] = {{"migration_id"}};
    return build_delete(kVmMigrationPort, where);
  }();
  return rows_affected(tx, kReleaseMigrationPorts, migration_id);
}

// Unlock and mark share the caller's transaction, so other sessions see both or neither once it
// commits. The count is that of the mark alone: 0 means the row was already finished or absent,
// while the unlock has still been run.
Result<std::uint64_t, DbError> unlock_and_mark_terminal_done(Tx& tx, const core::Uuid& migration_id,
                                                             std::int32_t vm_id) {
  if (auto unlocked = vm::unlock_vm(tx, vm_id); !unlocked) return unexpected(std::move(unlocked.error()));
  return mark_terminal_done(tx, migration_id);
}

Result<std::uint64_t, DbError> unlock_and_mark_terminal_failed(Tx& tx, const core::Uuid& migration_id,
                                                               std::int32_t vm_id, MigrationPhaseValue phase,
                                                               const nlohmann::json& error) {
  // The unlock runs before the error document is serialized, so a failure in mark_terminal_failed
  // comes back with the unlock pending in the transaction. The caller must roll back on an error,
  // or the VM would be unlocked with its migration still active.
  if (auto unlocked = vm::unlock_vm(tx, vm_id); !unlocked) return unexpected(std::move(unlocked.error()));
  return mark_terminal_failed(tx, migration_id, phase, error);
}

}  // namespace ndd::db::entities::migration
