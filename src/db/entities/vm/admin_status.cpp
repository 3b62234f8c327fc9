/*
 * Reads and changes the wanted status and node binding of one vm.machine row, each operation being
 * a single SQL statement on the caller's transaction, which is neither committed nor rolled back
 * here. The claim and swap operations overwrite the row and return the status, rhost and last_node
 * it held before. A caller keeps that triple and, when the command that follows fails, feeds it to
 * the restore operation, which writes only while the row still has the status the caller set. A
 * database failure travels as the error of the Result, while a missing row or an unmet condition
 * is an ordinary success value: an empty optional, false or 0.
 */
#include "db/entities/vm/admin_status.hpp"

#include <string_view>

#include <nivaro_observability/log.hpp>
#include <nlohmann/json.hpp>

#include "db/tx.hpp"

namespace ndd::db::entities::vm {

namespace {
// An absent value prints as nothing after its equals sign.
std::string opt_text(const std::optional<std::int32_t>& v) { return v ? std::to_string(*v) : std::string(); }
}  // namespace

// The result fits the expected_current argument of the revert functions below: a code that differs
// from the status stored in the row matches nothing there, and the revert returns false. A method
// that starts writing a status therefore needs its code here too.
std::int32_t method_admin_status_code(std::string_view method) noexcept {
  if (method == "vms-stop") return 1;
  if (method == "vms-start" || method == "vms-resume" || method == "vms-restart") return kStatusRunning;
  if (method == "vms-remove") return 9;
  if (method == "vms-suspend") return 11;
  return 0;
}

constexpr std::string_view kFetchVmAdminStatus = "SELECT status FROM vm.machine WHERE id = $1";

// Three outcomes stay apart: an error when the query fails, an empty optional when no row matches,
// and the status otherwise. The column reads return plain values with no Result to test, so they
// sit inside the decoding wrapper.
Result<std::optional<std::int32_t>, DbError> fetch_vm_admin_status(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<std::optional<std::int32_t>, DbError> {
    auto rows = tx.query(kFetchVmAdminStatus, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::optional<std::int32_t>{};
    return std::optional<std::int32_t>(row->get<std::int32_t>("status"));
  });
}

constexpr std::string_view kFetchVmWantedState =
    "SELECT status, rhost, last_node FROM vm.machine WHERE id = $1";

Result<std::optional<VmWantedState>, DbError> fetch_vm_wanted_state(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<std::optional<VmWantedState>, DbError> {
    auto rows = tx.query(kFetchVmWantedState, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::optional<VmWantedState>{};
    // rhost and last_node are read as optionals because NULL is a normal value for them, meaning
    // no node; status is read as a plain integer and has to be present.
    return std::optional<VmWantedState>(VmWantedState{row->get<std::int32_t>("status"),
                                                      row->get<std::optional<std::int32_t>>("rhost"),
                                                      row->get<std::optional<std::int32_t>>("last_node")});
  });
}

constexpr std::string_view kUpdateVmWantedStatus =
    R"(UPDATE "vm"."machine" SET "status" = $1, "rhost" = $2, "modified" = NOW() WHERE "machine"."id" = $3)";
// The extra column shifts the id from $3 to $4, so the argument order of the two execute calls
// differs. The shorter statement leaves last_node out altogether, which keeps the stored value.
constexpr std::string_view kUpdateVmWantedStatusWithLastNode =
    R"(UPDATE "vm"."machine" SET "status" = $1, "rhost" = $2, "modified" = NOW(), "last_node" = $3 WHERE "machine"."id" = $4)";

Result<std::uint64_t, DbError> update_vm_wanted_status(Tx& tx, VmId vm_id, std::int32_t wanted_status,
                                                       std::optional<std::int32_t> node_id,
                                                       std::optional<std::int32_t> last_node_record) {
  NLOG_DEBUG(kLogTarget, "update_vm_wanted_status: vm_id={} wanted_status={} node_id={} last_node_record={}",
             vm_id, wanted_status, opt_text(node_id), opt_text(last_node_record));
  Result<Rows, DbError> r;
  // With status 3, node 7 and no record, rhost and last_node both become 7; with record 5 as well,
  // rhost is 7 and last_node 5. With record 5 alone, rhost becomes NULL and last_node 5. The test
  // also guarantees that node_id holds a value whenever the fallback below dereferences it.
  if (wanted_status == kStatusRunning && (node_id || last_node_record)) {
    r = tx.execute(kUpdateVmWantedStatusWithLastNode, wanted_status, node_id,
                   last_node_record ? *last_node_record : *node_id, vm_id);
  } else {
    // Any status other than 3 lands here, and a last_node_record passed with it is not written.
    r = tx.execute(kUpdateVmWantedStatus, wanted_status, node_id, vm_id);
  }
  if (!r) return unexpected(r.error());
  NLOG_DEBUG(kLogTarget, "update_vm_wanted_status: vm_id={} updated OK", vm_id);
  return static_cast<std::uint64_t>(r->affected_rows());
}

// The CTE locks the row and captures it before the change, so one statement tests the current
// status, writes the new one and hands back the old values.
constexpr std::string_view kClaimVmWantedState =
    "WITH prev AS (SELECT status, rhost, last_node FROM vm.machine WHERE id = $1 FOR UPDATE) "
    "UPDATE vm.machine m SET status = $2, rhost = $3::int, last_node = COALESCE($4::int, m.last_node), "
    "modified = NOW() FROM prev WHERE m.id = $1 AND m.status = ANY($5) "
    "RETURNING prev.status AS prev_status, prev.rhost AS prev_rhost, prev.last_node AS prev_last_node";

// IS NOT TRUE accepts both false and NULL in locked; a plain NOT would turn NULL into NULL and
// refuse the row. Placeholders and result names match the statement above, so claim_with can run
// either.
constexpr std::string_view kClaimUnlockedVmWantedState =
    "WITH prev AS (SELECT status, rhost, last_node FROM vm.machine WHERE id = $1 FOR UPDATE) "
    "UPDATE vm.machine m SET status = $2, rhost = $3::int, last_node = COALESCE($4::int, m.last_node), "
    "modified = NOW() FROM prev WHERE m.id = $1 AND m.status = ANY($5) AND m.locked IS NOT TRUE "
    "RETURNING prev.status AS prev_status, prev.rhost AS prev_rhost, prev.last_node AS prev_last_node";

namespace {

// The statement passed as sql must take these five parameters in this order and return the prev_
// columns. An empty allowed list matches no status, so nothing is claimed.
Result<std::optional<VmWantedState>, DbError> claim_with(Tx& tx, std::string_view sql, VmId vm_id,
                                                         std::int32_t target_status,
                                                         std::optional<std::int32_t> node_id,
                                                         std::optional<std::int32_t> last_node_to_write,
                                                         const std::vector<std::int32_t>& allowed) {
  NLOG_DEBUG(kLogTarget, "claim_vm_wanted_state: vm_id={} to={} node_id={} last_node_to_write={}", vm_id,
             target_status, opt_text(node_id), opt_text(last_node_to_write));
  return decoding([&]() -> Result<std::optional<VmWantedState>, DbError> {
    auto rows = tx.query(sql, vm_id, target_status, node_id, last_node_to_write, allowed);
    if (!rows) return unexpected(rows.error());
    std::optional<VmWantedState> prev;
    // Take a row at (1, 4, 4) claimed for status 3 on node 7 with allowed {1} and no last_node: it
    // becomes (3, 7, 4) and (1, 4, 4) is returned. No row means no such VM or a refused condition,
    // and the result does not say which.
    if (auto row = rows->first()) {
      prev = VmWantedState{row->get<std::int32_t>("prev_status"),
                           row->get<std::optional<std::int32_t>>("prev_rhost"),
                           row->get<std::optional<std::int32_t>>("prev_last_node")};
    }
    NLOG_DEBUG(kLogTarget, "claim_vm_wanted_state: vm_id={} claimed={}", vm_id, prev.has_value());
    return prev;
  });
}

}  // namespace

Result<std::optional<VmWantedState>, DbError> claim_vm_wanted_state(
    Tx& tx, VmId vm_id, std::int32_t target_status, std::optional<std::int32_t> node_id,
    std::optional<std::int32_t> last_node_to_write, const std::vector<std::int32_t>& allowed) {
  // The lock column is not looked at, so a locked VM can be claimed this way.
  return claim_with(tx, kClaimVmWantedState, vm_id, target_status, node_id, last_node_to_write, allowed);
}

Result<std::optional<VmWantedState>, DbError> claim_unlocked_vm_wanted_state(
    Tx& tx, VmId vm_id, std::int32_t target_status, std::optional<std::int32_t> node_id,
    std::optional<std::int32_t> last_node_to_write, const std::vector<std::int32_t>& allowed) {
  return claim_with(tx, kClaimUnlockedVmWantedState, vm_id, target_status, node_id, last_node_to_write, allowed);
}

constexpr std::string_view kSwapVmWantedState =
    "WITH prev AS (SELECT status, rhost, last_node FROM vm.machine WHERE id = $1 FOR UPDATE) "
    "UPDATE vm.machine m SET status = $2, rhost = $3::int, last_node = COALESCE($4::int, m.last_node), "
    "modified = NOW() FROM prev WHERE m.id = $1 "
    "RETURNING prev.status AS prev_status, prev.rhost AS prev_rhost, prev.last_node AS prev_last_node";

// Unlike update_vm_wanted_status, this never derives last_node from node_id: status 3 on node 7
// without a last_node argument leaves the stored last_node as it was.
Result<std::optional<VmWantedState>, DbError> swap_vm_wanted_state(Tx& tx, VmId vm_id, std::int32_t wanted_status,
                                                                  std::optional<std::int32_t> node_id,
                                                                  std::optional<std::int32_t> last_node_to_write) {
  NLOG_DEBUG(kLogTarget, "update_vm_wanted_status: vm_id={} wanted_status={} node_id={} last_node_record={}", vm_id,
             wanted_status, opt_text(node_id), opt_text(last_node_to_write));
  return decoding([&]() -> Result<std::optional<VmWantedState>, DbError> {
    auto rows = tx.query(kSwapVmWantedState, vm_id, wanted_status, node_id, last_node_to_write);
    if (!rows) return unexpected(rows.error());
    std::optional<VmWantedState> prev;
    if (auto row = rows->first()) {
      prev = VmWantedState{row->get<std::int32_t>("prev_status"), row->get<std::optional<std::int32_t>>("prev_rhost"),
                           row->get<std::optional<std::int32_t>>("prev_last_node")};
      // Logged only when a row was replaced; an unknown id leaves just the first log line.
      NLOG_DEBUG(kLogTarget, "update_vm_wanted_status: vm_id={} updated OK", vm_id);
    }
    return prev;
  });
}

// Only the status goes back; rhost and last_node keep what the earlier write gave them.
constexpr std::string_view kRevertVmAdminStatus =
    "UPDATE vm.machine SET status = $1, modified = now() WHERE id = $2 AND status = $3";

Result<bool, DbError> revert_vm_admin_status(Tx& tx, VmId vm_id, std::int32_t restore_status,
                                             std::int32_t expected_current) {
  // Returns before any statement is sent, so false here is a skip and not a database failure.
  if (vm_id < kFirstUserVmId) return false;
  auto r = tx.execute(kRevertVmAdminStatus, restore_status, vm_id, expected_current);
  if (!r) return unexpected(r.error());
  return r->affected_rows() > 0;
}

// last_node is assigned directly, without the COALESCE of the claims, so an absent value writes
// NULL. Pass the whole saved triple: with (1, 4, 4) saved and the row at (3, 7, 7),
// expected_current 3 brings back (1, 4, 4). If the status has become 9 meanwhile, no row matches
// and the newer state stays.
constexpr std::string_view kRestoreVmNodeBinding =
    "UPDATE vm.machine SET status = $1, rhost = $2, last_node = $3, modified = now() WHERE id = $4 AND status = $5";

Result<bool, DbError> restore_vm_node_binding(Tx& tx, VmId vm_id, std::int32_t restore_status,
                                              std::optional<std::int32_t> rhost,
                                              std::optional<std::int32_t> last_node,
                                              std::int32_t expected_current) {
  if (vm_id < kFirstUserVmId) return false;
  auto r = tx.execute(kRestoreVmNodeBinding, restore_status, rhost, last_node, vm_id, expected_current);
  if (!r) return unexpected(r.error());
  return r->affected_rows() > 0;
}

}  // namespace ndd::db::entities::vm

namespace ndd::db::entities::vm {

// last_node is left alone, so the row still tells where the VM was last bound.
constexpr std::string_view kClearVmRhost =
    "UPDATE vm.machine SET rhost = NULL, modified = now() WHERE id = $1 AND status = $2";

Result<bool, DbError> clear_vm_rhost(Tx& tx, VmId vm_id, std::int32_t expected_current) {
  NLOG_DEBUG(kLogTarget, "clear_vm_rhost: vm_id={}", vm_id);
  auto r = tx.execute(kClearVmRhost, vm_id, expected_current);
  if (!r) return unexpected(r.error());
  // True means the status matched, even when rhost was already NULL, since the update counts the
  // row either way.
  return r->affected_rows() > 0;
}

}  // namespace ndd::db::entities::vm
