/*
 * Runs the lookups an image import needs before it starts, then creates or resets the profile row
 * and patches it afterwards. The functions share no state beyond the caller's transaction, and
 * each one sends a single statement. For the single-row lookups a missing row is an empty
 * optional, not an error, so callers must test both the Result and the optional inside it. The
 * upsert decides atomically whether an import may start; the reads before it only inform that
 * decision.
 */
#include "db/entities/image_import/profile_writes.hpp"

#include "db/entities/common.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::image_import {

namespace {

constexpr std::string_view kItemOwners =
    "SELECT id, owner_vdc, is_cluster_shared, state FROM vm.os_profile WHERE library_id = $1 AND item_name = $2";
constexpr std::string_view kOsTypeByName = "SELECT id FROM vm.os_type WHERE name = $1 LIMIT 1";
constexpr std::string_view kGuestCustomizationByName = "SELECT id FROM vm.guest_customization WHERE name = $1 LIMIT 1";
// The inner join leaves out a pool whose current_node is NULL or names no node. host() gives the
// address as text without its netmask.
constexpr std::string_view kImportPools =
    "SELECT p.name AS pool_name, p.guid::text AS pool_guid, n.id AS node_id, host(n.publicnet_inet) AS node_inet "
    "FROM storage.pool p, node.node n WHERE n.id = p.current_node";
constexpr std::string_view kExistingVersion =
    "SELECT id, state, per_pool_status FROM vm.os_profile WHERE library_id = $1 AND item_name = $2 AND version = $3";
constexpr std::string_view kProfileSource = "SELECT library_id, item_name, version FROM vm.os_profile WHERE id = $1";
// The id is $20 although its column comes first; the other placeholders follow the column order.
// On a conflict only the state, progress and failure columns change, so the existing row keeps its
// id, name, sizes, sha256 and per_pool_status, and the values passed for them are dropped. The
// WHERE turns a row that is importing or being deleted into no result. xmax is 0 for a freshly
// inserted row and not for one that took the conflict path, which is how inserted tells the two
// apart.
constexpr std::string_view kUpsert =
    "INSERT INTO vm.os_profile (id, name, description, type_id, guest_customization, os_name, min_size, size, "
    "sector_size_logical, sector_size_physical, net_link_pattern, zero_based_link, default_shell, sha256, version, "
    "library_id, item_name, state, is_cluster_shared, owner_vdc, per_pool_status, incarnation, progress_pct, "
    "download_bytes_done) VALUES ($20, $1, $2, COALESCE($3, 1), COALESCE($4, 1), NULL, $5, $6, $7, $8, $9, $10, $11, "
    "$12, $13, $14, $15, 'importing', $16, $17, $18::jsonb, to_timestamp($19), 0, 0) ON CONFLICT (library_id, "
    "item_name, version) DO UPDATE SET state = 'importing', progress_pct = 0, download_bytes_done = 0, fail_reason = "
    "NULL, fail_error = NULL WHERE vm.os_profile.state NOT IN ('importing', 'deleting') RETURNING id, (xmax::text = "
    "'0') AS inserted";
constexpr std::string_view kVersionState =
    "SELECT id, state FROM vm.os_profile WHERE library_id = $1 AND item_name = $2 AND version = $3";
constexpr std::string_view kSetZvol = "UPDATE vm.os_profile SET zvol = $1 WHERE id = $2";
// The || operator merges top-level keys only: {"a":1,"b":2} with the patch {"b":3} becomes
// {"a":1,"b":3}, and a nested object is replaced whole. Without the COALESCE a NULL column would
// stay NULL, since NULL || patch is NULL.
constexpr std::string_view kMergePools =
    "UPDATE vm.os_profile SET per_pool_status = COALESCE(per_pool_status, '{}'::jsonb) || $2::jsonb WHERE id = $1";

// Shared by the two name lookups: sql must take the name as its only parameter and return a column
// called id. No match gives an empty optional.
Result<std::optional<std::int32_t>, DbError> id_by_name(Tx& tx, std::string_view sql, const std::string& name) {
  return decoding([&]() -> Result<std::optional<std::int32_t>, DbError> {
    auto rows = tx.query(sql, name);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return row->get<std::int32_t>("id");
  });
}

}  // namespace

Result<std::vector<ItemImageOwnerRow>, DbError> fetch_item_image_owners(Tx& tx, std::int32_t library_id,
                                                                         const std::string& item_name) {
  return decoding([&]() -> Result<std::vector<ItemImageOwnerRow>, DbError> {
    auto rows = tx.query(kItemOwners, library_id, item_name);
    if (!rows) return unexpected(rows.error());
    std::vector<ItemImageOwnerRow> out;
    // Only owner_vdc may be NULL here; an item without images gives an empty vector.
    for (const auto& row : *rows)
      out.push_back({row.get<core::Uuid>("id"), row.get<std::optional<std::int32_t>>("owner_vdc"),
                     row.get<bool>("is_cluster_shared"), row.get<std::string>("state")});
    return out;
  });
}

Result<std::optional<std::int32_t>, DbError> find_os_type_id_by_name(Tx& tx, const std::string& name) {
  return id_by_name(tx, kOsTypeByName, name);
}

Result<std::optional<std::int32_t>, DbError> find_guest_customization_id_by_name(Tx& tx, const std::string& name) {
  return id_by_name(tx, kGuestCustomizationByName, name);
}

Result<std::vector<ImportPoolRow>, DbError> fetch_import_pools(Tx& tx) {
  return decoding([&]() -> Result<std::vector<ImportPoolRow>, DbError> {
    auto rows = tx.query(kImportPools);
    if (!rows) return unexpected(rows.error());
    std::vector<ImportPoolRow> out;
    // A NULL pool name becomes an empty string, while a node without an address keeps node_inet
    // absent, so the caller can tell that the node has none.
    for (const auto& row : *rows)
      out.push_back({row.get<std::optional<std::string>>("pool_name").value_or(""), row.get<std::string>("pool_guid"),
                     row.get<std::int32_t>("node_id"), row.get<std::optional<std::string>>("node_inet")});
    return out;
  });
}

Result<std::optional<ExistingVersionRow>, DbError> fetch_existing_version(Tx& tx, std::int32_t library_id,
                                                                          const std::string& item_name,
                                                                          std::int32_t version) {
  return decoding([&]() -> Result<std::optional<ExistingVersionRow>, DbError> {
    auto rows = tx.query(kExistingVersion, library_id, item_name, version);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    // A NULL per_pool_status stays absent, which keeps it distinct from an empty JSON object.
    return ExistingVersionRow{row->get<core::Uuid>("id"), row->get<std::string>("state"),
                              row->get<std::optional<nlohmann::json>>("per_pool_status")};
  });
}

// There are two levels of absence: an empty result means no such profile, while empty members mean
// the profile exists but that column is NULL.
Result<std::optional<ProfileSourceRow>, DbError> fetch_profile_source(Tx& tx, const core::Uuid& id) {
  return decoding([&]() -> Result<std::optional<ProfileSourceRow>, DbError> {
    auto rows = tx.query(kProfileSource, id);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return ProfileSourceRow{row->get<std::optional<std::int32_t>>("library_id"),
                            row->get<std::optional<std::string>>("item_name"),
                            row->get<std::optional<std::int32_t>>("version")};
  });
}

Result<std::optional<UpsertedProfile>, DbError> upsert_importing_profile(Tx& tx, const ImportingProfileValues& v) {
  return decoding([&]() -> Result<std::optional<UpsertedProfile>, DbError> {
    // The values bind by position, $1 to $20, so this list and the placeholders in kUpsert must
    // change together. The id stands last to match $20.
    auto rows = tx.exec_params(kUpsert, {v.name, v.description, v.type_id, v.guest_customization, v.min_size, v.size,
                                         v.sector_size_logical, v.sector_size_physical, v.net_link_pattern,
                                         v.zero_based_link, v.default_shell, v.sha256, v.version, v.library_id,
                                         v.item_name, v.is_cluster_shared, v.owner_vdc, v.per_pool_status,
                                         v.incarnation, v.id});
    if (!rows) return unexpected(rows.error().as(DbErrorKind::Execution));
    auto row = rows->first();
    // The statement succeeded but its conflict WHERE refused the row, so nothing was written.
    if (!row) return std::nullopt;
    // After a reset this is the existing row's id, which can differ from v.id; later writes must
    // use the returned one.
    return UpsertedProfile{row->get<core::Uuid>("id"), row->get<bool>("inserted")};
  });
}

// Supplies the id and state of a version, which an empty upsert result does not carry.
Result<std::optional<VersionStateRow>, DbError> fetch_version_state(Tx& tx, std::int32_t library_id,
                                                                    const std::string& item_name, std::int32_t version) {
  return decoding([&]() -> Result<std::optional<VersionStateRow>, DbError> {
    auto rows = tx.query(kVersionState, library_id, item_name, version);
    if (!rows) return unexpected(rows.error());
    auto row = rows->first();
    if (!row) return std::nullopt;
    return VersionStateRow{row->get<core::Uuid>("id"), row->get<std::string>("state")};
  });
}

// Success means the statement ran: an unknown id changes no row and is not reported. The profile's
// state is not checked either.
Result<void, DbError> set_profile_zvol(Tx& tx, const core::Uuid& id, const std::string& zvol) {
  auto r = tx.execute(kSetZvol, zvol, id);
  if (!r) return unexpected(r.error());
  return {};
}

// Like set_profile_zvol, it ignores the state and the number of rows changed. The patch must be an
// object keyed like per_pool_status for the merge to replace entries.
Result<void, DbError> merge_profile_pool_status(Tx& tx, const core::Uuid& id, const nlohmann::json& patch) {
  auto r = tx.execute(kMergePools, id, patch);
  if (!r) return unexpected(r.error());
  return {};
}

}  // namespace ndd::db::entities::image_import
