/*
 * Keeps the storage assignment of each vdc in san.root_dataset_assignment, from reservation to
 * teardown. A row starts as a reservation with a NULL guid, and confirm_root_dataset_assignment
 * turns it into an assignment by setting the guid. Reservations that stay unconfirmed are found by
 * list_stale_storage_reservations and removed one at a time by release_stale_storage_reservation.
 * Teardown marks the same row with a state, a request id and the portal groups concerned, and
 * api_request tells whether the request behind a row is still open. The statements run on the
 * caller's transaction.
 */
#include "db/entities/target/root_dataset.hpp"

#include "db/tx.hpp"

namespace ndd::db::entities::target {

// guid is empty while the row is only a reservation, and teardown_state is empty until a teardown
// is marked.
Result<SanRootDatasetAssignmentRow, DbError> SanRootDatasetAssignmentRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return SanRootDatasetAssignmentRow{field<std::int32_t>(row, p, "vdc"), field<std::optional<Decimal>>(row, p, "guid"),
                                       field<std::optional<std::string>>(row, p, "fs_name"),
                                       field<Timestamp>(row, p, "reserved_at"),
                                       field<std::optional<std::string>>(row, p, "teardown_state")};
  });
}

Result<VdcStorageRow, DbError> VdcStorageRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return VdcStorageRow{field<std::int32_t>(row, p, "vdc"), field<bool>(row, p, "storage_enabled"),
                         field<std::int64_t>(row, p, "capacity_used"),
                         field<std::optional<std::int32_t>>(row, p, "quota_space_gb")};
  });
}

namespace {
// Serves both the key returned by the reservation insert and the vdc list of stale reservations.
struct VdcKeyRow {
  std::int32_t vdc = 0;
  static Result<VdcKeyRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return VdcKeyRow{field<std::int32_t>(row, p, "vdc")}; });
  }
};
}  // namespace

// The request a reservation belongs to.
constexpr std::string_view kTagRootDatasetReservation =
    "UPDATE san.root_dataset_assignment SET rpc_id = $1 WHERE vdc = $2";

// Runs up to two statements: the insert, then the tag with the request id. If the tag fails, the
// caller must roll back, or no reservation with its owner recorded is left behind. Without an
// rpc_id the second statement is skipped, and delete_root_dataset_reservation, which compares that
// column, has no request id from here to match.
Result<std::int32_t, DbError> insert_root_dataset_reservation(Tx& tx, std::int32_t vdc, std::string_view fs_name,
                                                              std::optional<core::Uuid> rpc_id) {
  static const std::string kInsertRootDatasetReservation = [] {
    constexpr std::string_view cols[] = {"vdc", "guid", "fs_name"};
    return build_insert(kSanRootDatasetAssignment, cols, 1, {}, Returning::Key);
  }();
  auto key = insert_one_record<VdcKeyRow>(tx, kInsertRootDatasetReservation,
                                          {Param(vdc), Param(std::nullopt), Param(fs_name)});
  if (!key) return unexpected(std::move(key.error()));
  if (rpc_id) {
    auto tagged = rows_affected(tx, kTagRootDatasetReservation, *rpc_id, key->vdc);
    if (!tagged) return unexpected(std::move(tagged.error()));
  }
  return key->vdc;
}

Result<void, DbError> confirm_root_dataset_assignment(Tx& tx, std::int32_t vdc, std::string_view guid) {
  static const std::string kConfirmRootDatasetAssignment = [] {
    const Assign set[] = {{"guid"}};
    const Where where[] = {{"vdc"}};
    return build_update(kSanRootDatasetAssignment, set, where);
  }();
  // The value to set comes before the key in the parameters, as the SET part precedes the WHERE
  // part.
  auto n = rows_affected(tx, kConfirmRootDatasetAssignment, guid, vdc);
  if (!n) return unexpected(std::move(n.error()));
  // An update that matches no row is not a database failure, so it is turned into an error here;
  // otherwise the caller would take storage as assigned with no row to show for it.
  if (*n == 0) {
    return unexpected(DbError::custom(fmt::format(
        "RESERVE_GONE: storage reservation for vdc {} no longer exists, controller reply arrived after the "
        "reconciler released it",
        vdc)));
  }
  return {};
}

// Removes the row in whatever state it is, confirmed or not; delete_root_dataset_reservation is
// the narrower form.
Result<std::uint64_t, DbError> delete_root_dataset_assignment(Tx& tx, std::int32_t vdc) {
  static const std::string kDeleteRootDatasetAssignment = [] {
    const Where where[] = {{"vdc"}};
    return build_delete(kSanRootDatasetAssignment, where);
  }();
  return rows_affected(tx, kDeleteRootDatasetAssignment, vdc);
}

constexpr std::string_view kDeleteRootDatasetReservation =
    "DELETE FROM san.root_dataset_assignment WHERE vdc = $1 AND guid IS NULL AND rpc_id = $2";

// Both extra conditions protect rows of others: a confirmed assignment has a guid, and a newer
// reservation of the same vdc carries another rpc_id. In either case the result is 0 and the row
// stays.
Result<std::uint64_t, DbError> delete_root_dataset_reservation(Tx& tx, std::int32_t vdc, const core::Uuid& rpc_id) {
  return rows_affected(tx, kDeleteRootDatasetReservation, vdc, rpc_id);
}

// Changes the state only; the request id and the portal groups recorded by
// mark_teardown_in_progress remain, so a later attempt can still pick the groups up.
Result<std::uint64_t, DbError> set_teardown_state(Tx& tx, std::int32_t vdc, bool interrupted) {
  static const std::string kSetTeardownState = [] {
    const Assign set[] = {{"teardown_state"}};
    const Where where[] = {{"vdc"}};
    return build_update(kSanRootDatasetAssignment, set, where);
  }();
  return rows_affected(tx, kSetTeardownState, interrupted ? kTeardownInterrupted : kTeardownInProgress, vdc);
}

namespace {
struct PortalGroupRow {
  std::int32_t pg = 0;
  static Result<PortalGroupRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return PortalGroupRow{field<std::int32_t>(row, p, "pg")}; });
  }
};
}  // namespace

constexpr std::string_view kMarkTeardownInProgress =
    "WITH marked AS (UPDATE san.root_dataset_assignment SET teardown_state = 'in_progress', teardown_rpc_id = $2, "
    "teardown_portal_groups = ARRAY(SELECT DISTINCT g FROM unnest(coalesce(teardown_portal_groups, '{}'::integer[]) "
    "|| $3::integer[]) AS g ORDER BY g) WHERE vdc = $1 RETURNING teardown_portal_groups) "
    "SELECT unnest(teardown_portal_groups) AS pg FROM marked ORDER BY pg";

// Merges the given groups with those already recorded, and returns the sorted union: {3,5} stored
// and {5,2} given yield 2, 3, 5. Groups left over from an earlier attempt are thus not lost, while
// the request id is replaced by the new one. An empty result means either no row for the vdc or no
// groups at all, as unnest of an empty array gives no rows.
Result<std::vector<std::int32_t>, DbError> mark_teardown_in_progress(Tx& tx, std::int32_t vdc, const core::Uuid& rpc_id,
                                                                     const std::vector<std::int32_t>& portal_groups) {
  auto rows = read_all<PortalGroupRow>(tx, kMarkTeardownInProgress, vdc, rpc_id, portal_groups);
  if (!rows) return unexpected(std::move(rows.error()));
  std::vector<std::int32_t> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(r.pg);
  return out;
}

constexpr std::string_view kForgetTeardownPortalGroup =
    "UPDATE san.root_dataset_assignment SET teardown_portal_groups = array_remove(teardown_portal_groups, $2) "
    "WHERE vdc = $1";

// The count tells whether the vdc has a row, not whether pg was recorded: removing an absent group
// leaves the array as it was and still gives 1.
Result<std::uint64_t, DbError> forget_teardown_portal_group(Tx& tx, std::int32_t vdc, std::int32_t pg) {
  return rows_affected(tx, kForgetTeardownPortalGroup, vdc, pg);
}

namespace {
struct YesRow {
  bool yes = false;
  static Result<YesRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return YesRow{field<bool>(row, p, "yes")}; });
  }
};
Result<bool, DbError> yes(Tx& tx, std::string_view sql, std::int32_t vdc) {
  auto row = read_one<YesRow>(tx, sql, vdc);
  if (!row) return unexpected(std::move(row.error()));
  // A missing row reads as false; a failed statement has already been returned as an error above.
  return *row && (*row)->yes;
}
}  // namespace

constexpr std::string_view kTeardownRequestOpen =
    "SELECT EXISTS (SELECT 1 FROM san.root_dataset_assignment a JOIN management.api_request r ON r.id = "
    "a.teardown_rpc_id WHERE a.vdc = $1 AND a.teardown_state = 'in_progress' AND r.process_result IS NULL) AS yes";

// Needs the state in_progress and a journal row without a result. An interrupted teardown, or a
// request id with no journal row to join, therefore gives false.
Result<bool, DbError> teardown_request_open(Tx& tx, std::int32_t vdc) { return yes(tx, kTeardownRequestOpen, vdc); }

constexpr std::string_view kStorageTeardownMarked =
    "SELECT EXISTS (SELECT 1 FROM san.root_dataset_assignment WHERE vdc = $1 AND teardown_state IS NOT NULL) AS yes";

// True for either state, in progress or interrupted, whatever the journal says about the request.
Result<bool, DbError> storage_teardown_marked(Tx& tx, std::int32_t vdc) { return yes(tx, kStorageTeardownMarked, vdc); }

// A reservation whose request is still open in the journal is left to that request.
constexpr std::string_view kListStaleStorageReservations =
    "SELECT vdc FROM san.root_dataset_assignment WHERE guid IS NULL AND reserved_at < now() - make_interval(secs => "
    "$1) AND NOT EXISTS (SELECT 1 FROM management.api_request r WHERE r.id = san.root_dataset_assignment.rpc_id AND "
    "r.process_result IS NULL) ORDER BY reserved_at LIMIT $2";

// Oldest reservations come first, at most limit of them. With age_secs 600, one made 11 minutes
// ago is listed unless its request is still open; one without a request id matches no journal row
// and is judged by age alone.
Result<std::vector<std::int32_t>, DbError> list_stale_storage_reservations(Tx& tx, double age_secs,
                                                                          std::int64_t limit) {
  auto rows = read_all<VdcKeyRow>(tx, kListStaleStorageReservations, age_secs, limit);
  if (!rows) return unexpected(std::move(rows.error()));
  std::vector<std::int32_t> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(r.vdc);
  return out;
}

constexpr std::string_view kReleaseStaleStorageReservation =
    "DELETE FROM san.root_dataset_assignment WHERE vdc = $1 AND guid IS NULL AND reserved_at < now() - "
    "make_interval(secs => $2) AND NOT EXISTS (SELECT 1 FROM management.api_request r WHERE r.id = "
    "san.root_dataset_assignment.rpc_id AND r.process_result IS NULL)";

// Repeats the conditions of the list instead of relying on it, because a reservation may be
// confirmed between the two calls; its guid is then set and the delete gives 0.
Result<std::uint64_t, DbError> release_stale_storage_reservation(Tx& tx, std::int32_t vdc, double age_secs) {
  return rows_affected(tx, kReleaseStaleStorageReservation, vdc, age_secs);
}

// storage_enabled asks only whether a row exists, so a mere reservation or a teardown under way
// counts as enabled. Volumes not completed are left out of the sum, and COALESCE gives 0 for a vdc
// without volumes, as capacity_used cannot hold NULL.
constexpr std::string_view kListVdcStorage =
    "SELECT c.id AS vdc, EXISTS (SELECT 1 FROM san.root_dataset_assignment rda WHERE rda.vdc = c.id) AS "
    "storage_enabled, COALESCE((SELECT SUM(v.volsize) FROM san.volume v WHERE v.vdc = c.id AND v.completed = true), "
    "0)::bigint AS capacity_used, c.quota_space_gb FROM management.vdc c WHERE c.id > 1 ORDER BY c.id";
// The id > 1 condition holds for requested ids too: asking for {1, 7} can return only 7.
constexpr std::string_view kListVdcStorageOf =
    "SELECT c.id AS vdc, EXISTS (SELECT 1 FROM san.root_dataset_assignment rda WHERE rda.vdc = c.id) AS "
    "storage_enabled, COALESCE((SELECT SUM(v.volsize) FROM san.volume v WHERE v.vdc = c.id AND v.completed = true), "
    "0)::bigint AS capacity_used, c.quota_space_gb FROM management.vdc c WHERE c.id > 1 AND c.id = ANY($1) ORDER BY "
    "c.id";

// No list means all vdcs, whereas an empty list means none and is answered without a statement.
// Callers that filter must not pass nullopt for "nothing allowed", or they would get the full
// list.
Result<std::vector<VdcStorageRow>, DbError> list_vdc_storage(Tx& tx,
                                                             const std::optional<std::vector<std::int32_t>>& vdcs) {
  if (!vdcs) return read_all<VdcStorageRow>(tx, kListVdcStorage);
  if (vdcs->empty()) return std::vector<VdcStorageRow>{};
  return read_all<VdcStorageRow>(tx, kListVdcStorageOf, *vdcs);
}

}  // namespace ndd::db::entities::target
