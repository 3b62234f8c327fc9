/*
 * Reads and writes the storage rows of one tenant, or of a set of keys, inside the caller's
 * transaction. Lookups by plain column matches get their text from build_select, once per
 * function; counts, existence checks, the lock and the insert are written out as SQL. Each result
 * row passes through the decode of its row type, and a database error goes back to the caller.
 * Names and quotas stay consistent when lock_vdc_volumes comes first, then the checks, then the
 * insert, all in one transaction.
 */
#include "db/entities/target/tenant_storage.hpp"

#include "db/tx.hpp"

namespace ndd::db::entities::target {

namespace {

// The column name asked for here has to match the alias in the SQL, so a counting statement must
// end its expression with AS cnt.
struct CntRow {
  std::int64_t cnt = 0;
  static Result<CntRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return CntRow{field<std::int64_t>(row, p, "cnt")}; });
  }
};

struct FoundRow {
  bool found = false;
  static Result<FoundRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return FoundRow{field<bool>(row, p, "found")}; });
  }
};

// Three outcomes: a database error is passed on, a missing row reads as false, and otherwise the
// found column decides. Every statement given to it needs a boolean column of that name.
Result<bool, DbError> exists(Tx& tx, std::string_view sql, const std::vector<Param>& params) {
  auto row = read_one_params<FoundRow>(tx, sql, params);
  if (!row) return unexpected(std::move(row.error()));
  return *row && (*row)->found;
}

}  // namespace

Result<std::optional<SanRootDatasetAssignmentRow>, DbError> find_root_dataset_assignment(Tx& tx, std::int32_t vdc) {
  // The text is built on the first call and reused after that; C++ makes the initialisation of a
  // local static safe between threads.
  static const std::string kSql = [] {
    const Where where[] = {{"vdc"}};
    return build_select(kSanRootDatasetAssignment, where, {}, true);
  }();
  return read_one<SanRootDatasetAssignmentRow>(tx, kSql, vdc);
}

Result<std::optional<SanTargetAssignmentRow>, DbError> find_target_assignment_by_vdc(Tx& tx, std::int32_t vdc) {
  static const std::string kSql = [] {
    const Where where[] = {{"vdc"}};
    return build_select(kSanTargetAssignment, where, {}, true);
  }();
  return read_one<SanTargetAssignmentRow>(tx, kSql, vdc);
}

Result<std::vector<SanTargetAssignmentRow>, DbError> list_target_assignments_by_vdc(Tx& tx, std::int32_t vdc) {
  static const std::string kSql = [] {
    const Where where[] = {{"vdc"}};
    return build_select(kSanTargetAssignment, where);
  }();
  return read_all<SanTargetAssignmentRow>(tx, kSql, vdc);
}

Result<std::optional<SanTargetRow>, DbError> find_target_by_qn(Tx& tx, std::string_view qn) {
  static const std::string kSql = [] {
    const Where where[] = {{"qn"}};
    return build_select(kSanTarget, where, {}, true);
  }();
  return read_one<SanTargetRow>(tx, kSql, qn);
}

Result<std::vector<SanTargetRow>, DbError> list_targets_by_qns(Tx& tx, const std::vector<std::string>& qns) {
  static const std::string kSql = [] {
    // All names travel as one array parameter, so the same text serves a list of any length. Names
    // without a target are missing from the result, so match rows by qn and not by position.
    const Where where[] = {{"qn", Where::Op::EqAny}};
    return build_select(kSanTarget, where);
  }();
  return read_all<SanTargetRow>(tx, kSql, qns);
}

Result<std::vector<SanTargetVolumeAssignmentRow>, DbError> list_target_volume_assignments_by_targets(
    Tx& tx, const std::vector<std::string>& qns) {
  static const std::string kSql = [] {
    const Where where[] = {{"target", Where::Op::EqAny}};
    return build_select(kSanTargetVolumeAssignment, where);
  }();
  return read_all<SanTargetVolumeAssignmentRow>(tx, kSql, qns);
}

// The casts select the two-key form of the PostgreSQL lock. There is no unlock: commit or rollback
// frees it.
constexpr std::string_view kLockVdcVolumes = "SELECT pg_advisory_xact_lock($1::int4, $2::int4)";

Result<void, DbError> lock_vdc_volumes(Tx& tx, std::int32_t vdc) {
  // Waits while another transaction holds the same tenant's lock. Take it before reading what it
  // protects, or the read may miss a volume the previous holder has just added.
  if (auto r = tx.exec(kLockVdcVolumes, kVdcVolumeLockClass, vdc); !r) return unexpected(r.error());
  return {};
}

// Pending reservations count as well, since completed is not tested.
constexpr std::string_view kVolumeNameExists =
    "SELECT EXISTS (SELECT 1 FROM san.volume WHERE vdc = $1 AND name = $2) AS found";
constexpr std::string_view kVolnameExists = "SELECT EXISTS (SELECT 1 FROM san.volume WHERE volname = $1) AS found";

Result<bool, DbError> volume_name_exists(Tx& tx, std::int32_t vdc, std::string_view name) {
  return exists(tx, kVolumeNameExists, {Param(vdc), Param(name)});
}

Result<bool, DbError> volname_exists(Tx& tx, std::string_view volname) {
  return exists(tx, kVolnameExists, {Param(volname)});
}

// PostgreSQL has failed the transaction by the time this is asked, so roll back, at least to a
// savepoint, before the next statement.
bool is_volume_name_taken(const DbError& error) {
  return is_unique_violation_of(error, kVolumeVolnameKey) || is_unique_violation_of(error, kVolumeVdcNameKey);
}

Result<std::vector<SanVolumeRow>, DbError> list_completed_volumes_of_vdc(Tx& tx, std::int32_t vdc) {
  static const std::string kSql = [] {
    // Parameters follow the order of the conditions: the tenant is $1 and the literal true passed
    // below is $2.
    const Where where[] = {{"vdc"}, {"completed"}};
    return build_select(kSanVolume, where);
  }();
  return read_all<SanVolumeRow>(tx, kSql, vdc, true);
}

constexpr std::string_view kCountLunMappingsOfTarget =
    "SELECT COUNT(*)::bigint AS cnt FROM san.lun_mapping WHERE target = $1 AND rpc_id IS NULL";

Result<std::int64_t, DbError> count_lun_mappings_of_target(Tx& tx, std::string_view target) {
  auto row = read_one<CntRow>(tx, kCountLunMappingsOfTarget, target);
  if (!row) return unexpected(std::move(row.error()));
  // COUNT yields a row even for an unknown target, so the 0 is just a fallback for an empty
  // answer.
  return *row ? (*row)->cnt : 0;
}

Result<std::optional<SanLunMappingRow>, DbError> find_lun_mapping_by_target_lun(Tx& tx, std::string_view target,
                                                                              std::int32_t lun_id) {
  // No condition on rpc_id, unlike the count above: a pending mapping already occupies its LUN
  // number.
  static const std::string kSql = [] {
    const Where where[] = {{"target"}, {"lun_id"}};
    return build_select(kSanLunMapping, where, {}, true);
  }();
  return read_one<SanLunMappingRow>(tx, kSql, target, lun_id);
}

// rpc_id is NULL in every row selected here, yet it stays in the list because
// SanLunMappingRow::decode reads it.
constexpr std::string_view kListCompleteLunMappingsByVolumes =
    "SELECT volume, target, lun_id, ig, rpc_id FROM san.lun_mapping WHERE volume = ANY($1) AND rpc_id IS NULL";

Result<std::vector<SanLunMappingRow>, DbError> list_lun_mappings_by_volumes(Tx& tx,
                                                                           const std::vector<std::int32_t>& volumes) {
  return read_all<SanLunMappingRow>(tx, kListCompleteLunMappingsByVolumes, volumes);
}

Result<std::vector<storage::StorageDatasetRow>, DbError> list_datasets_by_guids(Tx& tx,
                                                                              const std::vector<Decimal>& guids) {
  static const std::string kSql = [] {
    const Where where[] = {{"guid", Where::Op::EqAny}};
    return build_select(storage::kStorageDataset, where);
  }();
  return read_all<storage::StorageDatasetRow>(tx, kSql, guids);
}

Result<std::vector<storage::StoragePoolRow>, DbError> list_pools_by_guids(Tx& tx, const std::vector<Decimal>& guids) {
  static const std::string kSql = [] {
    const Where where[] = {{"guid", Where::Op::EqAny}};
    return build_select(storage::kStoragePool, where);
  }();
  return read_all<storage::StoragePoolRow>(tx, kSql, guids);
}

constexpr std::string_view kInsertRootDataset =
    "INSERT INTO storage.dataset (guid, name, pool, type, volsize, parent, sds) "
    "VALUES ($1::numeric, $2, $3::numeric, 1, NULL, NULL, true)";

Result<void, DbError> insert_root_dataset(Tx& tx, std::string_view guid, std::string_view name,
                                          std::string_view pool_guid) {
  // The count needs no check: this INSERT adds its one row or fails.
  auto n = rows_affected(tx, kInsertRootDataset, guid, name, pool_guid);
  if (!n) return unexpected(std::move(n.error()));
  return {};
}

}  // namespace ndd::db::entities::target
