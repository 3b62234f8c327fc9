/*
 * Runs one fixed statement for each question and turns the first row, if there is one, into a
 * plain value. The reads work inside decoding(), since Row::get throws while callers expect a
 * DbError in the Result. A missing row is a normal answer there, absent or false, and only a
 * failed statement or an undecodable column becomes an error. The pool flag is the one write, and
 * it is judged by its affected row count instead of a row.
 */
#include "db/entities/vm/lookups.hpp"

#include <string_view>

#include "db/tx.hpp"

namespace ndd::db::entities::vm {

// count() yields a bigint in PostgreSQL, hence the 64-bit read; the statement must alias it to
// "cnt".
std::int64_t decode_count_row(const Row& row) { return row.get<std::int64_t>("cnt"); }

std::optional<std::int32_t> decode_current_node_column(const Row& row) {
  return row.get<std::optional<std::int32_t>>("current_node");
}

std::string decode_name_column(const Row& row) { return row.get<std::string>("name"); }

constexpr std::string_view kFetchVmVdc =
    R"(SELECT "machine"."vdc" FROM "vm"."machine" WHERE "machine"."id" = $1 LIMIT $2)";

Result<std::optional<std::int32_t>, DbError> fetch_vm_vdc(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<std::optional<std::int32_t>, DbError> {
    auto rows = tx.query(kFetchVmVdc, vm_id, std::int64_t{1});
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    // Read as a plain integer, so an absent result can only mean that the VM is missing.
    return row->get<std::int32_t>("vdc");
  });
}

constexpr std::string_view kFetchVmRhost =
    R"(SELECT "machine"."rhost" FROM "vm"."machine" WHERE "machine"."id" = $1 LIMIT $2)";

Result<std::optional<std::int32_t>, DbError> fetch_vm_rhost(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<std::optional<std::int32_t>, DbError> {
    auto rows = tx.query(kFetchVmRhost, vm_id, std::int64_t{1});
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    // The optional read folds a NULL into the same absent result as a missing VM; a caller that
    // must tell them apart can ask vm_exists.
    return row->get<std::optional<std::int32_t>>("rhost");
  });
}

constexpr std::string_view kVmExists = "SELECT count(id) AS cnt FROM vm.machine WHERE id = $1";

Result<bool, DbError> vm_exists(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<bool, DbError> {
    auto rows = tx.query(kVmExists, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    // An aggregate without GROUP BY returns one row even when nothing matches, so a missing VM
    // arrives as cnt 0; the row test only guards the dereference.
    return row && decode_count_row(*row) > 0;
  });
}

// The comma join drops a VM whose pool value matches no pool guid, so that case ends in the no-row
// branch.
constexpr std::string_view kFetchPoolNodeOfVm =
    "SELECT p.current_node FROM vm.machine m, storage.pool p WHERE m.id = $1 AND m.pool = p.guid";

Result<std::optional<std::int32_t>, DbError> fetch_pool_node_of_vm(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<std::optional<std::int32_t>, DbError> {
    auto rows = tx.query(kFetchPoolNodeOfVm, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return decode_current_node_column(*row);
  });
}

// The cast delivers the numeric guid as its decimal digits, which fit a string whatever their
// length.
constexpr std::string_view kFetchVmPool =
    "SELECT p.guid::text AS pool_guid, p.name AS pool_name FROM vm.machine m, storage.pool p "
    "WHERE m.pool = p.guid AND m.id = $1";

Result<std::optional<VmPoolRefRow>, DbError> fetch_vm_pool(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<std::optional<VmPoolRefRow>, DbError> {
    auto rows = tx.query(kFetchVmPool, vm_id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return VmPoolRefRow{row->get<std::string>("pool_guid"), row->get<std::string>("pool_name")};
  });
}

constexpr std::string_view kFetchVmPoolViaJoin =
    R"(SELECT "pool"."guid"::text AS "pool_guid", "pool"."name" AS "pool_name" FROM "vm"."machine" )"
    R"(INNER JOIN "storage"."pool" ON "machine"."pool" = "pool"."guid" WHERE "machine"."id" = $1 LIMIT $2)";

Result<std::optional<VmPoolJoinRow>, DbError> fetch_vm_pool_via_join(Tx& tx, VmId vm_id) {
  return decoding([&]() -> Result<std::optional<VmPoolJoinRow>, DbError> {
    auto rows = tx.query(kFetchVmPoolViaJoin, vm_id, std::int64_t{1});
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return VmPoolJoinRow{row->get<std::string>("pool_guid"), row->get<std::optional<std::string>>("pool_name")};
  });
}

// Switching the flag on is a test-and-set: of two concurrent callers exactly one gets true.
constexpr std::string_view kSetPoolConsuming =
    "UPDATE storage.pool SET consuming = true WHERE name = $1 AND consuming IS DISTINCT FROM true";
// Unlike the set statement this has no condition on the old value, so it clears the flag whoever
// switched it on.
constexpr std::string_view kClearPoolConsuming = "UPDATE storage.pool SET consuming = false WHERE name = $1";

Result<bool, DbError> update_pool_consuming_status(Tx& tx, const std::string& pool_name, bool consuming) {
  auto r = tx.execute(consuming ? kSetPoolConsuming : kClearPoolConsuming, pool_name);
  if (!r) return unexpected(r.error());
  // When setting, zero rows means either that the flag was already on or that no pool has the
  // name; both give false. A NULL flag counts as off and can be taken, because of IS DISTINCT
  // FROM.
  return consuming && r->affected_rows() > 0;
}

}  // namespace ndd::db::entities::vm
