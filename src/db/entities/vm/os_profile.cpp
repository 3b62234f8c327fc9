/*
 * Reads and updates vm.os_profile, with at most one statement per call on the caller's Tx. Queries
 * whose filters vary are put together with the Select builder, while the fixed ones are SQL
 * constants with positional parameters. Readers run inside decoding and keep three outcomes apart:
 * a query error is handed back, no match gives an empty optional or vector, and found rows are
 * copied into plain structs. The tenant scope condition is separate from the query that uses it
 * here, so other selects on the bare os_profile table can add it too.
 */
#include "db/entities/vm/os_profile.hpp"

#include <nlohmann/json.hpp>

#include "db/tx.hpp"

namespace ndd::db::entities::vm {

// An empty list differs from no list: it still returns a condition, so the caller stays
// restricted. With vDCs 3 and 7 the result reads: cluster-shared is TRUE, or the profile id is in
// the subquery of link rows whose vDC is 3 or 7.
std::optional<SqlExpr> golden_image_vdc_scope_condition(const std::optional<std::vector<std::int32_t>>& vdc_ids) {
  if (!vdc_ids) return std::nullopt;
  std::vector<Param> values;
  values.reserve(vdc_ids->size());
  for (auto id : *vdc_ids) values.emplace_back(id);
  // The subquery selects the profile id alone because IN compares against a single column.
  Select linked(kLinkImageVdcModel.table);
  linked.column(column(LinkImageVdcColumn::OsProfileId).expr());
  linked.and_where(in_list(column(LinkImageVdcColumn::VdcId).expr(), std::move(values)));
  SqlExpr in_linked = column(OsProfileColumn::Id).expr();
  in_linked.append_text(" IN ");
  in_linked.append(linked.as_subquery());
  return any_of({eq(column(OsProfileColumn::IsClusterShared).expr(), SqlExpr("TRUE")), in_linked});
}

// Returns one row per link, not per image: an image linked to two vDCs appears twice and an
// unlinked one not at all. No order is set, so callers must group by image themselves.
Result<std::vector<VmLinkImageVdcRow>, DbError> fetch_image_vdc_links(Tx& tx,
                                                                     const std::vector<core::Uuid>& image_ids) {
  if (image_ids.empty()) return std::vector<VmLinkImageVdcRow>{};
  std::vector<Param> ids(image_ids.begin(), image_ids.end());
  Select s = find(kLinkImageVdcModel);
  s.and_where(in_list(column(LinkImageVdcColumn::OsProfileId).expr(), std::move(ids)));
  return decoding([&]() -> Result<std::vector<VmLinkImageVdcRow>, DbError> {
    auto rows = query(tx, s.build());
    if (!rows) return unexpected(rows.error());
    std::vector<VmLinkImageVdcRow> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) out.push_back(VmLinkImageVdcRow::from_row(r));
    return out;
  });
}

// The aliases are the names the reader below asks for, so both must change together.
constexpr std::string_view kFetchVmsUsingOsProfile =
    R"(SELECT "machine"."id" AS "vm_id", "machine"."name" AS "name" FROM "vm"."machine" )"
    R"(WHERE "machine"."os_profile" = $1 ORDER BY "machine"."id" ASC)";

Result<std::vector<VmIdNameRow>, DbError> fetch_vms_using_os_profile(Tx& tx, const core::Uuid& profile_id) {
  return decoding([&]() -> Result<std::vector<VmIdNameRow>, DbError> {
    auto rows = tx.query(kFetchVmsUsingOsProfile, profile_id);
    if (!rows) return unexpected(rows.error());
    std::vector<VmIdNameRow> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) out.push_back({r.get<std::int32_t>("vm_id"), r.get<std::string>("name")});
    return out;
  });
}

// An image outside the scope gives the same empty result as an unknown id. State is not filtered,
// so a failed image is returned too and the caller has to look at the state.
Result<std::optional<GoldenImageProfileRow>, DbError> fetch_golden_image_profile(
    Tx& tx, const std::optional<std::vector<std::int32_t>>& vdc_scope, const core::Uuid& image_id) {
  Select s(os_profile_table_ref());
  s.column_as(column(OsProfileColumn::Id).read(), "id");
  s.column_as(column(OsProfileColumn::Name).read(), "name");
  s.column_as(column(OsProfileColumn::Zvol).read(), "zvol");
  s.column_as(column(OsProfileColumn::State).read(), "state");
  s.column_as(column(OsProfileColumn::IsClusterShared).read(), "is_cluster_shared");
  s.and_where(eq(column(OsProfileColumn::Id).expr(), SqlExpr::value(Param(image_id))));
  if (auto scope = golden_image_vdc_scope_condition(vdc_scope)) s.and_where(std::move(*scope));
  s.limit(1);
  return decoding([&]() -> Result<std::optional<GoldenImageProfileRow>, DbError> {
    auto rows = query(tx, s.build());
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    auto id = row->get<core::Uuid>("id");
    auto name = row->get<std::string>("name");
    auto zvol = row->get<std::optional<std::string>>("zvol");
    // This decode returns its own Result, so its error must be passed on by hand; otherwise the
    // row would have no valid state to carry.
    auto state = ImageState::decode(*row, "state");
    if (!state) return unexpected(std::move(state.error()));
    return GoldenImageProfileRow{std::move(id), std::move(name), std::move(zvol), *state,
                                 row->get<bool>("is_cluster_shared")};
  });
}

// The inner joins and the WHERE do the checking: a profile of type 2 asked for with os_type_id 1
// matches no row, and neither does one whose os_name is NULL.
constexpr std::string_view kFetchVmNetLinkNaming =
    R"(SELECT "os_name"."net_link_pattern" AS "net_link_pattern", "os_name"."zero_based_link" AS "zero_based_link" )"
    R"(FROM "vm"."os_profile" INNER JOIN "vm"."os_type" ON "os_profile"."type_id" = "os_type"."id" )"
    R"(INNER JOIN "vm"."os_name" ON "os_profile"."os_name" = "os_name"."id" )"
    R"(WHERE "os_type"."id" = $1 AND "os_profile"."id" = $2 LIMIT $3)";

Result<std::optional<VmNetLinkNamingRow>, DbError> fetch_vm_net_link_naming(Tx& tx, std::int32_t os_type_id,
                                                                            const core::Uuid& profile_id) {
  return decoding([&]() -> Result<std::optional<VmNetLinkNamingRow>, DbError> {
    // PostgreSQL takes a LIMIT parameter as bigint, hence the 64-bit 1.
    auto rows = tx.query(kFetchVmNetLinkNaming, os_type_id, profile_id, std::int64_t{1});
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return VmNetLinkNamingRow{row->get<std::string>("net_link_pattern"), row->get<bool>("zero_based_link")};
  });
}

// Rebuilds the per-pool object entry by entry: {"a":{"status":"pending"},"b":{"status":"active"}}
// becomes {"a":{"status":"failed","reason":"not_distributed"},"b":{"status":"active"}}. The inner
// COALESCE covers a NULL column, the outer one an object without entries, for which
// jsonb_object_agg yields NULL.
constexpr std::string_view kMarkOsProfileFailed =
    "UPDATE vm.os_profile SET state = 'failed', fail_reason = $2, fail_error = $3, per_pool_status = ( SELECT "
    "COALESCE(jsonb_object_agg(e.key, CASE WHEN e.value->>'status' = 'pending' THEN e.value || "
    "'{\"status\":\"failed\",\"reason\":\"not_distributed\"}'::jsonb ELSE e.value END), '{}'::jsonb) FROM "
    "jsonb_each(COALESCE(per_pool_status, '{}'::jsonb)) e ) WHERE id = $1";

// Overwrites whatever state was there. Without a fail_error the column is set to NULL, which
// clears an earlier message. A count of 0 means no profile has the id.
Result<std::uint64_t, DbError> mark_os_profile_failed(Tx& tx, const core::Uuid& profile_id,
                                                      const std::string& fail_reason,
                                                      const std::optional<std::string>& fail_error) {
  auto r = tx.execute(kMarkOsProfileFailed, profile_id, fail_reason, fail_error);
  if (!r) return unexpected(r.error());
  return static_cast<std::uint64_t>(r->affected_rows());
}

// With || the right side wins per top-level key: a stored "a" of {"status":"pending","x":1}
// patched with {"status":"active"} loses "x". The ::text cast is needed because jsonb_build_object
// accepts any type and gives the parameter none.
constexpr std::string_view kMarkOsProfilePartial =
    "UPDATE vm.os_profile SET per_pool_status = COALESCE(per_pool_status, '{}'::jsonb) || $2::jsonb || "
    "jsonb_build_object('_partial_reason', $3::text), state = 'partial_active' WHERE id = $1";

// The patch must be a JSON object, since || with any other kind of value would turn the column
// into an array. Earlier fail_reason and fail_error values are left as they are.
Result<std::uint64_t, DbError> mark_os_profile_partial(Tx& tx, const core::Uuid& profile_id,
                                                       const nlohmann::json& per_pool_patch,
                                                       const std::string& partial_reason) {
  auto r = tx.execute(kMarkOsProfilePartial, profile_id, per_pool_patch, partial_reason);
  if (!r) return unexpected(r.error());
  return static_cast<std::uint64_t>(r->affected_rows());
}

}  // namespace ndd::db::entities::vm
