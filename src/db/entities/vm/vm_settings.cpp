/*
 * Reads a VM's settings, writes the changed ones and takes them back, building each UPDATE from
 * only the columns that carry a value. Both writers walk the values through one helper that fixes
 * the column order, and the text of the statement and its bound parameters grow together in that
 * walk. The undo takes the earlier values and the applied ones, and compares the latter with what
 * the row holds at that moment. Each call runs at most one statement on the caller's transaction,
 * so committing or rolling back is left to the caller.
 */
#include "db/entities/vm/vm_settings.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/entities/common.hpp"
#include "db/entities/vm/grants.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::vm {

namespace {

constexpr std::string_view kFetchForUpdate =
    "SELECT locked, rhost, name, cpu_count, memory_count, description, boot_media\n"
    "FROM vm.machine WHERE id = $1 FOR UPDATE";

constexpr std::string_view kNameVdcRoleGlobal =
    "SELECT m.id, m.name AS vm_name, m.vdc, NULL::integer AS role_id\nFROM vm.machine m\nWHERE m.id = $1";
// The user id is bound as $1 and the VM id as $2, the reverse of what the global statement's
// single $1 might suggest. A VM whose vDC has no row in grants_all yields no row at all.
constexpr std::string_view kNameVdcRoleScoped =
    "SELECT m.id, m.name AS vm_name, m.vdc, a.role_id\nFROM vm.machine m, grants_all a\nWHERE m.id = $2 AND a.vdc_id = m.vdc";

// The columns in the order of the update; the SQL type of each placeholder.
struct Column {
  // Goes into the SQL text itself, so it has to come from the constants below; the values are
  // bound as parameters.
  std::string_view name;
  std::string_view type;
};
constexpr Column kName{"name", "text"};
constexpr Column kCpuCount{"cpu_count", "integer"};
constexpr Column kMemoryCount{"memory_count", "bigint"};
constexpr Column kDescription{"description", "text"};
constexpr Column kBootMedia{"boot_media", "integer"};

// Calls f(column, value as Param) for each column given in `values`, in update order.
template <class F>
void each_given(const VmSettingsValues& values, F f) {
  // The order of these lines matters beyond the look of the SQL: revert_vm_settings walks two sets
  // of values side by side and relies on both coming out in the same sequence.
  if (values.name) f(kName, Param(*values.name));
  if (values.cpu_count) f(kCpuCount, Param(*values.cpu_count));
  if (values.memory_count) f(kMemoryCount, Param(*values.memory_count));
  // The outer optional says whether the description is part of the change, the inner one whether
  // it is text or NULL, so an empty inner value is bound as NULL instead of being skipped.
  if (values.description) f(kDescription, *values.description ? Param(**values.description) : Param(nullptr));
  if (values.boot_media) f(kBootMedia, Param(*values.boot_media));
}

}  // namespace

Result<std::optional<VmSettingsRow>, DbError> fetch_vm_settings_for_update(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<std::optional<VmSettingsRow>, DbError> {
    auto rows = tx.query(kFetchForUpdate, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    VmSettingsRow out;
    out.locked = row->get<std::optional<bool>>("locked").value_or(false);
    out.rhost = row->get<std::optional<std::int32_t>>("rhost");
    out.values.name = row->get<std::string>("name");
    out.values.cpu_count = row->get<std::int32_t>("cpu_count");
    out.values.memory_count = row->get<std::int64_t>("memory_count");
    // A NULL description still fills the outer optional, which lets a later undo tell "was NULL"
    // from "not known".
    out.values.description = row->get<std::optional<std::string>>("description");
    out.values.boot_media = row->get<std::int32_t>("boot_media");
    return out;
  });
}

Result<std::optional<VmNameVdcRoleRow>, DbError> fetch_vm_name_vdc_role(Tx& tx, VmId vm_id, std::int32_t user_id,
                                                                        bool is_global) {
  // Joined once, on the first call, and reused afterwards.
  static const std::string scoped = std::string(kGrantsRoleScoped) + std::string(kNameVdcRoleScoped);
  return decoding([&]() -> Result<std::optional<VmNameVdcRoleRow>, DbError> {
    auto rows = is_global ? tx.query(kNameVdcRoleGlobal, vm_id) : tx.query(scoped, user_id, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    // In the scoped case this covers both a VM that does not exist and one the user has no role
    // for; the caller cannot tell them apart.
    if (!row) return std::nullopt;
    return VmNameVdcRoleRow{.id = row->get<std::int32_t>("id"),
                            .vm_name = row->get<std::string>("vm_name"),
                            .vdc = row->get<std::int32_t>("vdc"),
                            .role_id = row->get<std::optional<std::int32_t>>("role_id")};
  });
}

Result<bool, DbError> update_vm_settings(Tx& tx, VmId vm_id, const VmSettingsValues& values) {
  // Without this check the statement would still be valid and would stamp `modified` although
  // nothing was changed.
  if (values.empty()) return false;
  std::vector<Param> params{Param(vm_id)};
  std::string sets;
  each_given(values, [&](const Column& c, Param value) {
    // The value is pushed before its placeholder is written, so the new size is its number: $1 is
    // the id and the first column gets $2. With cpu_count and boot_media given, the list becomes
    // "cpu_count = $2::integer, boot_media = $3::integer, " and the trailing comma leads into
    // `modified`.
    params.push_back(std::move(value));
    sets += fmt::format("{} = ${}::{}, ", c.name, params.size(), c.type);
  });
  const std::string sql =
      fmt::format("UPDATE vm.machine SET {}modified = CURRENT_TIMESTAMP WHERE id = $1", sets);
  auto done = tx.exec_params(sql, params);
  if (!done) return unexpected(done.error().as(DbErrorKind::Execution));
  return true;
}

Result<bool, DbError> revert_vm_settings(Tx& tx, VmId vm_id, const VmSettingsValues& prev,
                                         const VmSettingsValues& applied) {
  // Only the columns the change wrote and whose previous value is known.
  VmSettingsValues written;
  if (applied.name && prev.name) written.name = applied.name;
  if (applied.cpu_count && prev.cpu_count) written.cpu_count = applied.cpu_count;
  if (applied.memory_count && prev.memory_count) written.memory_count = applied.memory_count;
  if (applied.description && prev.description) written.description = applied.description;
  if (applied.boot_media && prev.boot_media) written.boot_media = applied.boot_media;
  // An empty `written` would leave "AND ()" in the WHERE clause, which is not valid SQL.
  if (written.empty()) return false;

  std::vector<Param> params{Param(vm_id)};
  std::vector<Param> previous;
  each_given(prev, [&](const Column&, Param value) { previous.push_back(std::move(value)); });
  std::string sets;
  std::string holds;
  std::size_t i = 0;
  // `prev` lists the same columns as `written` or more; walk both in update order.
  std::vector<std::string_view> prev_columns;
  // Filled by the same walk over `prev` as `previous`, so one index serves both lists.
  each_given(prev, [&](const Column& c, Param) { prev_columns.push_back(c.name); });
  each_given(written, [&](const Column& c, Param value) {
    while (prev_columns[i] != c.name) ++i;
    // Each column takes two parameters, applied then previous. If `prev` has name, cpu_count and
    // memory_count but only memory_count was written, i moves from 0 to 2, the applied size
    // becomes $2 and the earlier one $3.
    params.push_back(std::move(value));
    const std::size_t applied_at = params.size();
    params.push_back(previous[i]);
    const std::size_t prev_at = params.size();
    // A plain "=" would give NULL for a NULL description and the column would never be put back;
    // IS NOT DISTINCT FROM treats two NULLs as equal.
    const std::string same = fmt::format("{} IS NOT DISTINCT FROM ${}::{}", c.name, applied_at, c.type);
    sets += fmt::format("{0} = CASE WHEN {1} THEN ${2}::{3} ELSE {0} END, ", c.name, same, prev_at, c.type);
    holds += (holds.empty() ? "" : " OR ") + same;
  });
  // The ORed tests keep the row, and its `modified`, untouched when no column holds its applied
  // value any more.
  const std::string sql = fmt::format("UPDATE vm.machine SET {}modified = now() WHERE id = $1 AND ({})", sets, holds);
  auto done = tx.exec_params(sql, params);
  if (!done) return unexpected(done.error().as(DbErrorKind::Execution));
  return done->affected_rows() > 0;
}

}  // namespace ndd::db::entities::vm
