// A tenant's root dataset (san.root_dataset_assignment, one row per tenant): its storage
// reservation (guid absent), its confirmed dataset, and its teardown marker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"

namespace ndd::db::entities::target {

inline constexpr ColumnDecl kSanRootDatasetAssignmentColumns[] = {
    {"vdc"}, {"guid"}, {"fs_name"}, {"reserved_at"}, {"teardown_state"}};
inline constexpr std::string_view kSanRootDatasetAssignmentKey[] = {"vdc"};
inline constexpr TableDecl kSanRootDatasetAssignment{"san", "root_dataset_assignment",
                                                     kSanRootDatasetAssignmentColumns, kSanRootDatasetAssignmentKey};

// The tenant already has a row; the root dataset name is taken.
inline constexpr std::string_view kRootDatasetAssignmentPkey = "root_dataset_assignment_pkey";
inline constexpr std::string_view kRootDatasetAssignmentFsNameKey = "root_dataset_assignment_fs_name_key";

inline constexpr std::string_view kTeardownInProgress = "in_progress";
inline constexpr std::string_view kTeardownInterrupted = "interrupted";

struct SanRootDatasetAssignmentRow {
  std::int32_t vdc = 0;
  std::optional<Decimal> guid;
  std::optional<std::string> fs_name;
  Timestamp reserved_at{};
  std::optional<std::string> teardown_state;

  static Result<SanRootDatasetAssignmentRow, DbError> decode(const Row& row, std::string_view prefix);
};

struct VdcStorageRow {
  std::int32_t vdc = 0;
  bool storage_enabled = false;    // any row, a pending reservation included
  std::int64_t capacity_used = 0;  // bytes of completed volumes
  std::optional<std::int32_t> quota_space_gb;

  static Result<VdcStorageRow, DbError> decode(const Row& row, std::string_view prefix);
};

// Reserves the tenant's root dataset name; the tenant id back. A unique violation comes back as
// the database's error: its constraint tells a second enable (kRootDatasetAssignmentPkey) from a
// taken name (kRootDatasetAssignmentFsNameKey).
// `rpc_id`: the request that made it, which keeps it from the reconciler while it is open.
Result<std::int32_t, DbError> insert_root_dataset_reservation(Tx& tx, std::int32_t vdc, std::string_view fs_name,
                                                              std::optional<core::Uuid> rpc_id = std::nullopt);

// Records the created dataset's guid (decimal text). When the reconciler released the
// reservation first, the Custom error "RESERVE_GONE: storage reservation for vdc <id> ...".
Result<void, DbError> confirm_root_dataset_assignment(Tx& tx, std::int32_t vdc, std::string_view guid);
Result<std::uint64_t, DbError> delete_root_dataset_assignment(Tx& tx, std::int32_t vdc);
// The reservation of request `rpc_id` while it is still unconfirmed (no guid): a reply that
// confirmed it keeps it.
Result<std::uint64_t, DbError> delete_root_dataset_reservation(Tx& tx, std::int32_t vdc, const core::Uuid& rpc_id);
// "in_progress", or "interrupted" when `interrupted`.
Result<std::uint64_t, DbError> set_teardown_state(Tx& tx, std::int32_t vdc, bool interrupted);
// "in_progress", by request `rpc_id`, with `portal_groups` added to the portal groups the teardown
// still has to remove; all of these back, ascending and without repeats.
Result<std::vector<std::int32_t>, DbError> mark_teardown_in_progress(Tx& tx, std::int32_t vdc, const core::Uuid& rpc_id,
                                                                     const std::vector<std::int32_t>& portal_groups);
// Strikes portal group `pg` off the ones the teardown still has to remove.
Result<std::uint64_t, DbError> forget_teardown_portal_group(Tx& tx, std::int32_t vdc, std::int32_t pg);
// Whether the tenant's storage is being torn down by a request still open in the journal.
Result<bool, DbError> teardown_request_open(Tx& tx, std::int32_t vdc);
// Whether the tenant's storage carries a teardown mark, in progress or interrupted: its deletion
// has begun, and what it would add could be left behind.
Result<bool, DbError> storage_teardown_marked(Tx& tx, std::int32_t vdc);

Result<std::vector<std::int32_t>, DbError> list_stale_storage_reservations(Tx& tx, double age_secs,
                                                                          std::int64_t limit);
Result<std::uint64_t, DbError> release_stale_storage_reservation(Tx& tx, std::int32_t vdc, double age_secs);

// One row per tenant above 1, by id; only the given tenants when `vdcs` is given (an empty list
// answers an empty list without a statement).
Result<std::vector<VdcStorageRow>, DbError> list_vdc_storage(Tx& tx,
                                                             const std::optional<std::vector<std::int32_t>>& vdcs);

}  // namespace ndd::db::entities::target
