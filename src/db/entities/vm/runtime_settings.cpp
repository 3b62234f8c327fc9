/*
 * Decides whether a caller may see a VM, and reads and writes three settings kept in its
 * vm.machine row. The access reads choose between a plain select by id and one joined to the
 * caller's grants, so a scoped caller without a grant gets the same empty result as for a VM that
 * does not exist. Reads run inside decoding(), which turns a column that does not fit its type
 * into an error. Writes go through execute(), which reports errors only. The only shared state is
 * the pair of joined SQL texts in scoped(), built once.
 */
#include "db/entities/vm/runtime_settings.hpp"

#include <string>
#include <string_view>

#include "db/entities/vm/grants.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vm {

namespace {

constexpr std::string_view kBalloonAccessUnrestricted =
    "SELECT m.id, 0 AS role_id, m.balloon_slot, m.rhost FROM vm.machine m WHERE m.id = $1";
// The select only completes the statement: grants_all comes from the text that scoped() puts
// before it, and that text uses $1 for the user id, so the VM id is $2 here. A VM whose vdc is
// NULL matches no grant and stays hidden from a scoped caller.
constexpr std::string_view kBalloonAccessScoped =
    "SELECT m.id, a.role_id, m.balloon_slot, m.rhost\n"
    "FROM vm.machine m\n"
    "JOIN grants_all a ON a.vdc_id = m.vdc\n"
    "WHERE m.id = $2";

constexpr std::string_view kVcpuClassAccessUnrestricted =
    "SELECT m.id AS vm_id, 1 AS role_id, m.rhost FROM vm.machine m WHERE m.id = $1";
constexpr std::string_view kVcpuClassAccessScoped =
    "SELECT m.id AS vm_id, a.role_id, m.rhost\n"
    "FROM vm.machine m\n"
    "JOIN grants_all a ON a.vdc_id = m.vdc\n"
    "WHERE m.id = $2";

constexpr std::string_view kFetchBalloonBytesReq = "SELECT balloon_bytes_req FROM vm.machine WHERE id = $1";
constexpr std::string_view kUpdateBalloonBytesReq = "UPDATE vm.machine SET balloon_bytes_req = $1 WHERE id = $2";
constexpr std::string_view kFetchCpuPriority = "SELECT cpu_priority FROM vm.machine WHERE id = $1";
// now() is the start time of the transaction in PostgreSQL, so several updates in one transaction
// stamp the same `modified`.
constexpr std::string_view kUpdateCpuPriority =
    "UPDATE vm.machine SET cpu_priority = $1, modified = now() WHERE id = $2";
constexpr std::string_view kFetchVcpuClass = "SELECT vcpu_class FROM vm.machine WHERE id = $1";
constexpr std::string_view kUpdateVcpuClass =
    "UPDATE vm.machine SET vcpu_class = $1, modified = now() WHERE id = $2";

// The joined texts are function-local statics: built on the first call, thread-safe to initialise,
// and valid for the rest of the program, so returning a reference is fine. The choice compares
// text, and a select other than the balloon one yields the vCPU statement; a third scoped select
// needs its own branch.
const std::string& scoped(std::string_view select) {
  static const std::string balloon = std::string(kGrantsRoleScoped) + std::string(kBalloonAccessScoped);
  static const std::string vcpu = std::string(kGrantsRoleScoped) + std::string(kVcpuClassAccessScoped);
  return select == kBalloonAccessScoped ? balloon : vcpu;
}

// `column` must be the name the statement in `sql` returns. A missing row gives none, while the
// non-optional get makes a NULL an error, so the two cases stay apart.
Result<std::optional<std::int32_t>, DbError> fetch_int_column(Tx& tx, std::string_view sql, const char* column,
                                                              VmId vm_id) {
  return decoding([&]() -> Result<std::optional<std::int32_t>, DbError> {
    auto rows = tx.query(sql, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return row->get<std::int32_t>(column);
  });
}

// The affected row count is dropped: an update for an id that no VM has changes nothing and still
// succeeds. Arguments bind in order, the first as $1.
Result<void, DbError> execute(Tx& tx, std::string_view sql, const auto&... args) {
  auto r = tx.execute(sql, args...);
  if (!r) return unexpected(r.error());
  return {};
}

}  // namespace

Result<std::optional<VmBalloonAccessRow>, DbError> fetch_vm_balloon_access(Tx& tx, std::int32_t user_id, VmId vm_id,
                                                                          bool unrestricted) {
  return decoding([&]() -> Result<std::optional<VmBalloonAccessRow>, DbError> {
    auto rows = unrestricted ? tx.query(kBalloonAccessUnrestricted, vm_id)
                             : tx.query(scoped(kBalloonAccessScoped), user_id, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    // Only the id must be present; a NULL in the other columns becomes an empty optional instead
    // of failing the read.
    return VmBalloonAccessRow{row->get<std::int32_t>("id"), row->get<std::optional<std::int32_t>>("role_id"),
                              row->get<std::optional<std::int32_t>>("balloon_slot"),
                              row->get<std::optional<std::int32_t>>("rhost")};
  });
}

Result<std::optional<VmVcpuClassAccessRow>, DbError> fetch_vm_vcpu_class_access(Tx& tx, std::int32_t user_id,
                                                                               VmId vm_id, bool unrestricted) {
  return decoding([&]() -> Result<std::optional<VmVcpuClassAccessRow>, DbError> {
    auto rows = unrestricted ? tx.query(kVcpuClassAccessUnrestricted, vm_id)
                             : tx.query(scoped(kVcpuClassAccessScoped), user_id, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return VmVcpuClassAccessRow{row->get<std::int32_t>("vm_id"), row->get<std::optional<std::int32_t>>("role_id"),
                                row->get<std::optional<std::int32_t>>("rhost")};
  });
}

Result<std::optional<std::optional<std::int64_t>>, DbError> fetch_vm_balloon_bytes_req(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<std::optional<std::optional<std::int64_t>>, DbError> {
    auto rows = tx.query(kFetchBalloonBytesReq, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    // The outer optional is built explicitly to keep three answers apart: no VM gives none, a NULL
    // column gives a present but empty value, and a stored 0 gives a present 0.
    return std::optional<std::optional<std::int64_t>>(row->get<std::optional<std::int64_t>>("balloon_bytes_req"));
  });
}

Result<void, DbError> update_vm_balloon_bytes_req(Tx& tx, VmId vm_id, std::optional<std::int64_t> bytes) {
  return execute(tx, kUpdateBalloonBytesReq, bytes, vm_id);
}

Result<std::optional<std::int32_t>, DbError> fetch_vm_cpu_priority(Tx& tx, VmId vm_id) {
  return fetch_int_column(tx, kFetchCpuPriority, "cpu_priority", vm_id);
}

Result<void, DbError> update_vm_cpu_priority(Tx& tx, VmId vm_id, std::int32_t value) {
  return execute(tx, kUpdateCpuPriority, value, vm_id);
}

Result<std::optional<std::int32_t>, DbError> fetch_vm_vcpu_class(Tx& tx, VmId vm_id) {
  return fetch_int_column(tx, kFetchVcpuClass, "vcpu_class", vm_id);
}

Result<void, DbError> update_vm_vcpu_class(Tx& tx, VmId vm_id, std::int32_t value) {
  return execute(tx, kUpdateVcpuClass, value, vm_id);
}

}  // namespace ndd::db::entities::vm
