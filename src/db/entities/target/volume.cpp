/*
 * Keeps the SAN targets, volumes and LUN mappings in the database and turns result rows into row
 * structs. A volume starts as a reservation with completed false, and is then confirmed, deleted
 * by its own request, or released as stale; a LUN mapping is pending in the same way while its
 * rpc_id is set. The changes run in the caller's transaction, which decides when they take effect
 * together. The cluster volume list and its count share one filter builder, so a page and its
 * total follow the same conditions.
 */
#include "db/entities/target/volume.hpp"

#include "db/tx.hpp"

namespace ndd::db::entities::target {

Result<SanTargetRow, DbError> SanTargetRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return SanTargetRow{field<std::string>(row, p, "qn"), field<std::optional<std::string>>(row, p, "ctrl_vol"),
                        field<std::int32_t>(row, p, "type"), field<std::optional<Decimal>>(row, p, "pool"),
                        field<std::optional<std::int32_t>>(row, p, "auth_group")};
  });
}

Result<SanTargetAssignmentRow, DbError> SanTargetAssignmentRow::decode(const Row& row, std::string_view p) {
  return decoding(
      [&] { return SanTargetAssignmentRow{field<std::string>(row, p, "target"), field<std::int32_t>(row, p, "vdc")}; });
}

Result<SanTargetVolumeAssignmentRow, DbError> SanTargetVolumeAssignmentRow::decode(const Row& row,
                                                                                   std::string_view p) {
  return decoding([&] {
    return SanTargetVolumeAssignmentRow{field<std::string>(row, p, "target"), field<Decimal>(row, p, "guid")};
  });
}

Result<SanVolumeRow, DbError> SanVolumeRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    SanVolumeRow r;
    r.id = field<std::int32_t>(row, p, "id");
    r.vdc = field<std::int32_t>(row, p, "vdc");
    r.pool = field<Decimal>(row, p, "pool");
    r.name = field<std::string>(row, p, "name");
    r.volname = field<std::string>(row, p, "volname");
    r.volsize = field<std::int64_t>(row, p, "volsize");
    r.volblocksize = field<std::optional<std::int64_t>>(row, p, "volblocksize");
    r.completed = field<bool>(row, p, "completed");
    r.created = field<Timestamp>(row, p, "created");
    return r;
  });
}

Result<SanLunMappingRow, DbError> SanLunMappingRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    // Members are filled by position, so these calls must keep the order of the struct's
    // declaration. volume, lun_id and ig share one type: swapping two of them would still compile.
    return SanLunMappingRow{field<std::int32_t>(row, p, "volume"), field<std::string>(row, p, "target"),
                            field<std::int32_t>(row, p, "lun_id"), field<std::int32_t>(row, p, "ig"),
                            field<std::optional<core::Uuid>>(row, p, "rpc_id")};
  });
}

Result<ClusterVolumeRow, DbError> ClusterVolumeRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    // Several names here are aliases from kListVolumes and not table columns: vdc_id is v.vdc,
    // pool_guid is v.pool and target_qn is lm.target. Rename one in both places or the decode no
    // longer finds it.
    ClusterVolumeRow r;
    r.id = field<std::int32_t>(row, p, "id");
    r.name = field<std::string>(row, p, "name");
    r.vdc_id = field<std::int32_t>(row, p, "vdc_id");
    r.vdc_name = field<std::optional<std::string>>(row, p, "vdc_name");
    r.pool_name = field<std::optional<std::string>>(row, p, "pool_name");
    r.pool_guid = field<Decimal>(row, p, "pool_guid");
    r.volsize = field<std::int64_t>(row, p, "volsize");
    r.volblocksize = field<std::optional<std::int64_t>>(row, p, "volblocksize");
    r.mapped = field<bool>(row, p, "mapped");
    r.target_qn = field<std::optional<std::string>>(row, p, "target_qn");
    return r;
  });
}

Result<SanObjectCountsRow, DbError> SanObjectCountsRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    // Five counters of one type, filled by position: a wrong order would compile and report one
    // count under another's name.
    return SanObjectCountsRow{field<std::int64_t>(row, p, "initiators"), field<std::int64_t>(row, p, "portal_groups"),
                              field<std::int64_t>(row, p, "vdc_with_storage"), field<std::int64_t>(row, p, "targets"),
                              field<std::int64_t>(row, p, "luns")};
  });
}

Result<PoolOwnerRow, DbError> PoolOwnerRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    // The tenant fields are optional because a pool without an assigned target still gets a row,
    // with both of them NULL.
    return PoolOwnerRow{field<Decimal>(row, p, "pool_guid"), field<std::optional<std::string>>(row, p, "pool_name"),
                        field<std::optional<std::int32_t>>(row, p, "vdc_id"),
                        field<std::optional<std::string>>(row, p, "vdc_name")};
  });
}

namespace {

struct BytesRow {
  std::int64_t bytes = 0;
  static Result<BytesRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return BytesRow{field<std::int64_t>(row, p, "bytes")}; });
  }
};

struct CntRow {
  std::int64_t cnt = 0;
  static Result<CntRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return CntRow{field<std::int64_t>(row, p, "cnt")}; });
  }
};

// Serves both the key returned by the reservation insert and the ids of the stale list.
struct IdRow {
  std::int32_t id = 0;
  static Result<IdRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return IdRow{field<std::int32_t>(row, p, "id")}; });
  }
};

}  // namespace

// ---- Rows the callers write -------------------------------------------------------------------

namespace {
// An insert with Returning::Key answers with the key columns of its table, so the row that decodes
// it must use that table's key name.
struct QnKeyRow {
  std::string qn;
  static Result<QnKeyRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return QnKeyRow{field<std::string>(row, p, "qn")}; });
  }
};
// The mapping table is keyed by volume, so a volume has at most one mapping, pending or complete.
struct VolumeKeyRow {
  std::int32_t volume = 0;
  static Result<VolumeKeyRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return VolumeKeyRow{field<std::int32_t>(row, p, "volume")}; });
  }
};
}  // namespace

Result<std::string, DbError> insert_target(Tx& tx, const SanTargetRow& t) {
  static const std::string kInsertTarget = [] {
    constexpr std::string_view cols[] = {"qn", "ctrl_vol", "type", "pool", "auth_group"};
    return build_insert(kSanTarget, cols, 1, {}, Returning::Key);
  }();
  // The values must stand in the same order as cols above, one for each column.
  auto key = insert_one_record<QnKeyRow>(
      tx, kInsertTarget, {Param(t.qn), Param(t.ctrl_vol), Param(t.type), Param(t.pool), Param(t.auth_group)});
  if (!key) return unexpected(std::move(key.error()));
  // qn is a member of a local and not a local itself, so without the move the string would be
  // copied.
  return std::move(key->qn);
}

Result<SanTargetAssignmentRow, DbError> insert_target_assignment(Tx& tx, std::string_view target, std::int32_t vdc) {
  static const std::string kInsertTargetAssignment = [] {
    constexpr std::string_view cols[] = {"target", "vdc"};
    return build_insert(kSanTargetAssignment, cols, 1, {}, Returning::Key);
  }();
  // The returned key holds both target and vdc, which is the whole row, so no separate key struct
  // is needed.
  return insert_one_record<SanTargetAssignmentRow>(tx, kInsertTargetAssignment, {Param(target), Param(vdc)});
}

Result<std::uint64_t, DbError> set_target_auth_group(Tx& tx, std::string_view qn,
                                                     std::optional<std::int32_t> auth_group) {
  static const std::string kSetTargetAuthGroup = [] {
    const Assign set[] = {{"auth_group"}};
    const Where where[] = {{"qn"}};
    return build_update(kSanTarget, set, where);
  }();
  // Parameters of the assignments come before those of the conditions: the group is first, the
  // name second. A result of 0 means that no target has this name.
  return rows_affected(tx, kSetTargetAuthGroup, auth_group, qn);
}

// Takes the target away from all its tenants at once, as vdc is not part of the condition.
Result<std::uint64_t, DbError> delete_target_assignments_of_target(Tx& tx, std::string_view qn) {
  static const std::string kDeleteTargetAssignments = [] {
    const Where where[] = {{"target"}};
    return build_delete(kSanTargetAssignment, where);
  }();
  return rows_affected(tx, kDeleteTargetAssignments, qn);
}

Result<std::uint64_t, DbError> delete_target(Tx& tx, std::string_view qn) {
  static const std::string kDeleteTarget = [] {
    const Where where[] = {{"qn"}};
    return build_delete(kSanTarget, where);
  }();
  return rows_affected(tx, kDeleteTarget, qn);
}

Result<std::vector<SanTargetVolumeAssignmentRow>, DbError> list_target_volume_assignments(Tx& tx) {
  // With no conditions this reads the assignments of all targets, whichever tenant they belong to.
  static const std::string kListTargetVolumeAssignments = build_select(kSanTargetVolumeAssignment, {});
  return read_all<SanTargetVolumeAssignmentRow>(tx, kListTargetVolumeAssignments);
}

// The request a reservation belongs to.
constexpr std::string_view kTagVolumeReservation = "UPDATE san.volume SET rpc_id = $1 WHERE id = $2";

Result<std::int32_t, DbError> insert_volume_reservation(Tx& tx, std::int32_t vdc, std::string_view pool,
                                                        std::string_view name, std::string_view volname,
                                                        std::int64_t volsize,
                                                        std::optional<std::int64_t> volblocksize,
                                                        std::optional<core::Uuid> rpc_id) {
  static const std::string kInsertVolumeReservation = [] {
    constexpr std::string_view cols[] = {"vdc", "pool", "name", "volname", "volsize", "volblocksize", "completed"};
    return build_insert(kSanVolume, cols, 1, {}, Returning::Key);
  }();
  // completed goes in as false, which keeps the volume out of the cluster list and the completed
  // count until confirm_volume_reservation runs. Its name and size are taken from this moment on:
  // the row already counts in sum_volume_bytes_by_vdc.
  auto key = insert_one_record<IdRow>(tx, kInsertVolumeReservation,
                                      {Param(vdc), Param(pool), Param(name), Param(volname), Param(volsize),
                                       Param(volblocksize), Param(false)});
  if (!key) return unexpected(std::move(key.error()));
  // The tag is a second statement in the same transaction, so other transactions do not see the
  // row without it. A reservation left untagged is protected from the stale release by its age
  // alone, and delete_volume_reservation cannot match it, since a NULL rpc_id equals nothing.
  if (rpc_id) {
    auto tagged = rows_affected(tx, kTagVolumeReservation, *rpc_id, key->id);
    if (!tagged) return unexpected(std::move(tagged.error()));
  }
  return key->id;
}

// A row with rpc_id set is a pending mapping that waits for confirm_lun_mapping; with no rpc_id it
// is complete at once. On a unique violation, is_volume_already_mapped and is_lun_number_taken
// tell the two collisions apart.
Result<std::int32_t, DbError> insert_lun_mapping(Tx& tx, const SanLunMappingRow& m) {
  static const std::string kInsertLunMapping = [] {
    constexpr std::string_view cols[] = {"volume", "target", "lun_id", "ig", "rpc_id"};
    return build_insert(kSanLunMapping, cols, 1, {}, Returning::Key);
  }();
  auto key = insert_one_record<VolumeKeyRow>(
      tx, kInsertLunMapping, {Param(m.volume), Param(m.target), Param(m.lun_id), Param(m.ig), Param(m.rpc_id)});
  if (!key) return unexpected(std::move(key.error()));
  return key->volume;
}

// Clearing rpc_id is what makes a mapping complete. Matching on it first keeps a late reply from
// confirming a mapping that another request has since made for the same volume; such a reply gets
// 0 rows.
constexpr std::string_view kConfirmLunMapping = "UPDATE san.lun_mapping SET rpc_id = NULL WHERE volume = $1 AND rpc_id = $2";

Result<std::uint64_t, DbError> confirm_lun_mapping(Tx& tx, std::int32_t volume, const core::Uuid& rpc_id) {
  return rows_affected(tx, kConfirmLunMapping, volume, rpc_id);
}

// Once the mapping is confirmed its rpc_id is NULL and this matches nothing, so a release that
// comes after the confirmation leaves the exported LUN in place.
constexpr std::string_view kReleaseLunMapping = "DELETE FROM san.lun_mapping WHERE volume = $1 AND rpc_id = $2";

Result<std::uint64_t, DbError> release_lun_mapping(Tx& tx, std::int32_t volume, const core::Uuid& rpc_id) {
  return rows_affected(tx, kReleaseLunMapping, volume, rpc_id);
}

// A pending mapping is stale once its request has a result in the journal, since nothing is left
// in progress that would confirm it. There is no age limit, and a mapping whose request has no
// journal row is kept.
constexpr std::string_view kReleaseStalePendingLunMappings =
    "DELETE FROM san.lun_mapping m WHERE m.rpc_id IS NOT NULL AND EXISTS (SELECT 1 FROM management.api_request r "
    "WHERE r.id = m.rpc_id AND r.process_result IS NOT NULL)";

Result<std::uint64_t, DbError> release_stale_pending_lun_mappings(Tx& tx) {
  return rows_affected(tx, kReleaseStalePendingLunMappings);
}

// ---- One volume -------------------------------------------------------------------------------

Result<std::optional<SanVolumeRow>, DbError> find_volume_by_id(Tx& tx, std::int32_t id) {
  static const std::string kFindVolumeById = [] {
    const Where where[] = {{"id"}};
    return build_select(kSanVolume, where, {}, true);
  }();
  return read_one<SanVolumeRow>(tx, kFindVolumeById, id);
}

// Deletes the volume whether or not it is completed. To undo a reservation use
// delete_volume_reservation, which spares a confirmed one.
Result<std::uint64_t, DbError> delete_volume_by_id(Tx& tx, std::int32_t id) {
  static const std::string kDeleteVolumeById = [] {
    const Where where[] = {{"id"}};
    return build_delete(kSanVolume, where);
  }();
  return rows_affected(tx, kDeleteVolumeById, id);
}

// All three conditions matter: a volume confirmed in the meantime, or reserved by another request,
// survives and the caller gets 0.
constexpr std::string_view kDeleteVolumeReservation =
    "DELETE FROM san.volume WHERE id = $1 AND completed = false AND rpc_id = $2";

Result<std::uint64_t, DbError> delete_volume_reservation(Tx& tx, std::int32_t id, const core::Uuid& rpc_id) {
  return rows_affected(tx, kDeleteVolumeReservation, id, rpc_id);
}

// ---- The cluster volume list ------------------------------------------------------------------

VolumeFilterSql build_volume_filter_sql(const VolumeFilter& filter) {
  // Conditions and parameters grow together, and each placeholder takes the size of the list just
  // after its value was added. With both vdc and pool they are $1 and $2; with pool alone, pool is
  // $1. The first condition takes no parameter and is there for every filter, so WHERE is never
  // left empty. The clause uses the aliases v and lm, which the statement in front of it has to
  // define.
  VolumeFilterSql out;
  std::vector<std::string> conditions{"v.completed = true"};
  if (filter.vdc) {
    out.params.emplace_back(*filter.vdc);
    conditions.push_back(fmt::format("v.vdc = ${}", out.params.size()));
  }
  if (filter.pool) {
    out.params.emplace_back(*filter.pool);
    conditions.push_back(fmt::format("v.pool = ${}", out.params.size()));
  }
  // Without iscsi_only, mapped decides alone, and an absent mapped adds no condition.
  if (!filter.iscsi_only) {
    // mapped is an optional bool: the outer test asks whether it was given, the dereference asks
    // which way.
    if (filter.mapped) conditions.emplace_back(*filter.mapped ? "lm.volume IS NOT NULL" : "lm.volume IS NULL");
  } else if (filter.mapped == false) {
    conditions.emplace_back("FALSE");  // only exported volumes are iSCSI volumes
  } else {
    // Reached when mapped is true or absent, since an empty optional does not compare equal to
    // false.
    conditions.emplace_back("lm.volume IS NOT NULL");
  }
  out.clause = fmt::format("WHERE {}", fmt::join(conditions, " AND "));
  return out;
}

// The same joins as the page: the count and the list see the same rows.
constexpr std::string_view kCountVolumes =
    "SELECT COUNT(*)::bigint AS cnt FROM san.volume v JOIN management.vdc vdc ON vdc.id = v.vdc "
    "JOIN storage.pool p ON p.guid = v.pool LEFT JOIN san.lun_mapping lm ON lm.volume = v.id AND lm.rpc_id IS NULL ";

Result<std::int64_t, DbError> count_volumes(Tx& tx, const VolumeFilter& filter) {
  auto where = build_volume_filter_sql(filter);
  // kCountVolumes ends in a space, which separates it from the WHERE that follows.
  auto row = read_one_params<CntRow>(tx, std::string(kCountVolumes) + where.clause, where.params);
  if (!row) return unexpected(std::move(row.error()));
  // COUNT without GROUP BY gives one row even when nothing matches, so an empty answer is treated
  // as an error and not as 0.
  if (!*row) return unexpected(DbError::custom("san.volume cross-vdc count returned no row"));
  return (*row)->cnt;
}

// The test for a complete mapping sits in the ON part of the LEFT JOIN. A volume whose mapping is
// still pending is therefore listed as unmapped; in the WHERE part the same test would drop it
// from the list. With one mapping per volume at most, the join does not repeat a volume.
constexpr std::string_view kListVolumes =
    "SELECT v.id AS id, v.name AS name, v.vdc AS vdc_id, vdc.name AS vdc_name, p.name AS pool_name, v.pool AS "
    "pool_guid, v.volsize AS volsize, v.volblocksize AS volblocksize, (lm.volume IS NOT NULL) AS mapped, lm.target AS "
    "target_qn FROM san.volume v JOIN management.vdc vdc ON vdc.id = v.vdc JOIN storage.pool p ON p.guid = v.pool "
    "LEFT JOIN san.lun_mapping lm ON lm.volume = v.id AND lm.rpc_id IS NULL ";

Result<std::vector<ClusterVolumeRow>, DbError> list_volumes(Tx& tx, const VolumeFilter& filter, std::int64_t page,
                                                            std::int64_t per_page) {
  auto where = build_volume_filter_sql(filter);
  const auto n = where.params.size();
  // The order ends in the volume id, so rows of one tenant have a fixed sequence and pages do not
  // overlap while the data stays the same. LIMIT and OFFSET take the two numbers after the
  // filter's own: with vdc and pool set, n is 2 and they become $3 and $4.
  const std::string sql = fmt::format("{}{} ORDER BY v.vdc, v.id LIMIT ${} OFFSET ${}", kListVolumes, where.clause,
                                      n + 1, n + 2);
  // Pages count from 1: page 3 with 50 per page skips 100 rows. Page 0 or a negative page reads as
  // the first one.
  const std::int64_t offset = page > 1 ? (page - 1) * per_page : 0;
  where.params.emplace_back(per_page);
  where.params.emplace_back(offset);
  return read_all_params<ClusterVolumeRow>(tx, sql, where.params);
}

// ---- Per tenant -------------------------------------------------------------------------------

constexpr std::string_view kSumVolumeBytesByVdc =
    "SELECT COALESCE(SUM(volsize), 0)::bigint AS bytes FROM san.volume WHERE vdc = $1";

// Reservations are included, as completed is not tested, so space promised to a creation in
// progress is already counted. COALESCE turns the NULL sum of a tenant without volumes into 0, and
// the cast brings the numeric result of SUM back to the 64-bit type that BytesRow reads.
Result<std::int64_t, DbError> sum_volume_bytes_by_vdc(Tx& tx, std::int32_t vdc) {
  auto row = read_one<BytesRow>(tx, kSumVolumeBytesByVdc, vdc);
  if (!row) return unexpected(std::move(row.error()));
  if (!*row) return unexpected(DbError::custom("san.volume sum returned no row"));
  return (*row)->bytes;
}

// Unlike the byte sum above, this leaves reservations out.
constexpr std::string_view kCountCompletedVolumesByVdc =
    "SELECT COUNT(*)::bigint AS cnt FROM san.volume WHERE vdc = $1 AND completed = true";

Result<std::int64_t, DbError> count_completed_volumes_by_vdc(Tx& tx, std::int32_t vdc) {
  auto row = read_one<CntRow>(tx, kCountCompletedVolumesByVdc, vdc);
  if (!row) return unexpected(std::move(row.error()));
  if (!*row) return unexpected(DbError::custom("san.volume count returned no row"));
  return (*row)->cnt;
}

// Neither age nor request is tested, so reservations of requests still in progress go too. A later
// confirmation of one of them ends in RESERVE_GONE.
constexpr std::string_view kDeletePendingVolumesByVdc = "DELETE FROM san.volume WHERE vdc = $1 AND completed = false";

Result<std::uint64_t, DbError> delete_pending_volumes_by_vdc(Tx& tx, std::int32_t vdc) {
  return rows_affected(tx, kDeletePendingVolumesByVdc, vdc);
}

// ---- Reservations -----------------------------------------------------------------------------

Result<void, DbError> confirm_volume_reservation(Tx& tx, std::int32_t id) {
  static const std::string kConfirmVolumeReservation = [] {
    const Assign set[] = {{"completed"}};
    const Where where[] = {{"id"}};
    return build_update(kSanVolume, set, where);
  }();
  // The value for completed comes first and the id second, as assignments precede conditions.
  auto n = rows_affected(tx, kConfirmVolumeReservation, true, id);
  if (!n) return unexpected(std::move(n.error()));
  // No row left means the volume exists on the controller but not here, so the caller must see an
  // error and not a silent success. Confirming the same id twice passes, because the update
  // matches the row whatever completed holds.
  if (*n == 0) {
    return unexpected(DbError::custom(fmt::format(
        "RESERVE_GONE: volume reservation {} no longer exists, controller reply arrived after the reconciler "
        "released it",
        id)));
  }
  return {};
}

// A reservation whose request is still open in the journal is left to that request.
constexpr std::string_view kListStaleVolumeReservations =
    "SELECT id FROM san.volume WHERE completed = false AND created < now() - make_interval(secs => $1) AND NOT "
    "EXISTS (SELECT 1 FROM management.api_request r WHERE r.id = san.volume.rpc_id AND r.process_result IS NULL) "
    "ORDER BY created LIMIT $2";

// The oldest come first, so a small limit works through the backlog in order. With age_secs 600, a
// reservation made 11 minutes ago is listed unless its request is still without a result; one with
// no request, or with a request absent from the journal, goes by age alone.
Result<std::vector<std::int32_t>, DbError> list_stale_volume_reservations(Tx& tx, double age_secs,
                                                                         std::int64_t limit) {
  auto rows = read_all<IdRow>(tx, kListStaleVolumeReservations, age_secs, limit);
  if (!rows) return unexpected(std::move(rows.error()));
  std::vector<std::int32_t> ids;
  ids.reserve(rows->size());
  for (const auto& r : *rows) ids.push_back(r.id);
  return ids;
}

// Repeats the conditions of the list, because a reservation may have been confirmed between the
// two statements. In that case nothing is deleted and 0 comes back, so the ids of the list are
// candidates and not a decision.
constexpr std::string_view kReleaseStaleVolumeReservation =
    "DELETE FROM san.volume WHERE id = $1 AND completed = false AND created < now() - make_interval(secs => $2) AND "
    "NOT EXISTS (SELECT 1 FROM management.api_request r WHERE r.id = san.volume.rpc_id AND r.process_result IS NULL)";

Result<std::uint64_t, DbError> release_stale_volume_reservation(Tx& tx, std::int32_t id, double age_secs) {
  return rows_affected(tx, kReleaseStaleVolumeReservation, id, age_secs);
}

// ---- LUN mappings -----------------------------------------------------------------------------

Result<std::optional<SanLunMappingRow>, DbError> find_lun_mapping(Tx& tx, std::int32_t volume) {
  // Finds a pending mapping too; look at rpc_id in the row to tell it from a complete one.
  static const std::string kFindLunMapping = [] {
    const Where where[] = {{"volume"}};
    return build_select(kSanLunMapping, where, {}, true);
  }();
  return read_one<SanLunMappingRow>(tx, kFindLunMapping, volume);
}

// Removes the mapping in either state and for whichever request, where release_lun_mapping is
// bound to one request.
Result<std::uint64_t, DbError> delete_lun_mapping(Tx& tx, std::int32_t volume) {
  static const std::string kDeleteLunMapping = [] {
    const Where where[] = {{"volume"}};
    return build_delete(kSanLunMapping, where);
  }();
  return rows_affected(tx, kDeleteLunMapping, volume);
}

// A pending mapping also holds the key, so this can be true before the volume is exported.
bool is_volume_already_mapped(const DbError& error) { return is_unique_violation_of(error, kLunMappingPkey); }

// The volume itself may still be free here: another LUN number on the same target can succeed,
// which would not help in the case above.
bool is_lun_number_taken(const DbError& error) { return is_unique_violation_of(error, kLunMappingTargetLunKey); }

// ---- Cluster overviews ------------------------------------------------------------------------

constexpr std::string_view kListPoolVdcOwners =
    "SELECT DISTINCT ON (p.guid) p.guid AS pool_guid, p.name AS pool_name, ta.vdc AS vdc_id, v.name AS vdc_name "
    "FROM storage.pool p LEFT JOIN san.target t ON t.pool = p.guid LEFT JOIN san.target_assignment ta ON ta.target "
    "= t.qn LEFT JOIN management.vdc v ON v.id = ta.vdc ORDER BY p.guid, ta.vdc NULLS LAST";

// DISTINCT ON keeps the first row of each pool in the sort order, which is the lowest tenant id. A
// pool with targets of tenants 12 and 5 is reported under 5; NULLS LAST lets a target without a
// tenant win only if the pool has no other.
Result<std::vector<PoolOwnerRow>, DbError> list_pool_vdc_owners(Tx& tx) {
  return read_all<PoolOwnerRow>(tx, kListPoolVdcOwners);
}

// Each subquery counts on its own, so the figures do not multiply as they would in a join.
// Reservations without a guid and pending mappings are left out.
constexpr std::string_view kCountClusterSanObjects =
    "SELECT (SELECT COUNT(*) FROM san.initiator_assignment) AS initiators, (SELECT COUNT(*) FROM san.portal_group) "
    "AS portal_groups, (SELECT COUNT(*) FROM san.root_dataset_assignment WHERE guid IS NOT NULL) AS "
    "vdc_with_storage, (SELECT COUNT(*) FROM san.target) AS targets, (SELECT COUNT(*) FROM san.lun_mapping WHERE "
    "rpc_id IS NULL) AS luns";

Result<SanObjectCountsRow, DbError> count_cluster_san_objects(Tx& tx) {
  auto row = read_one<SanObjectCountsRow>(tx, kCountClusterSanObjects);
  if (!row) return unexpected(std::move(row.error()));
  if (!*row) return unexpected(DbError::custom("cluster_storage_counts: пустой результат агрегата"));
  // The first star opens the Result and the second the optional, both checked above.
  return std::move(**row);
}

}  // namespace ndd::db::entities::target
