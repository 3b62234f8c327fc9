// What the tenant storage methods read and write beside the rows of volume.hpp and
// root_dataset.hpp: a tenant's storage rows found by tenant, the per-tenant volume lock, volume
// names, LUN numbers, and the reads of the tenant volume list by sets of keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/entities/storage/dataset.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/entities/target/initiator_group.hpp"
#include "db/entities/target/root_dataset.hpp"
#include "db/entities/target/volume.hpp"
#include "db/error.hpp"

namespace ndd::db::entities::target {

// Two volumes never share a name on the controller: a pool's ".vol" directory holds every
// tenant's volumes, so the name is unique over all tenants of the pool.
inline constexpr std::string_view kVolumeVolnameKey = "volume_volname_key";
inline constexpr std::string_view kVolumeVdcNameKey = "volume_vdc_name_key";

// The first key of the transaction lock that serialises the volume creations of one tenant; the
// second is the tenant id. Its bytes spell "vdcq".
inline constexpr std::int32_t kVdcVolumeLockClass = 1986290545;

// The tenant's root dataset row (reserved or confirmed), or nothing.
Result<std::optional<SanRootDatasetAssignmentRow>, DbError> find_root_dataset_assignment(Tx& tx, std::int32_t vdc);
// The first target assignment of the tenant, or nothing.
Result<std::optional<SanTargetAssignmentRow>, DbError> find_target_assignment_by_vdc(Tx& tx, std::int32_t vdc);
// Every target assignment of the tenant, in the database's order.
Result<std::vector<SanTargetAssignmentRow>, DbError> list_target_assignments_by_vdc(Tx& tx, std::int32_t vdc);
Result<std::optional<SanTargetRow>, DbError> find_target_by_qn(Tx& tx, std::string_view qn);
Result<std::vector<SanTargetRow>, DbError> list_targets_by_qns(Tx& tx, const std::vector<std::string>& qns);
Result<std::vector<SanTargetVolumeAssignmentRow>, DbError> list_target_volume_assignments_by_targets(
    Tx& tx, const std::vector<std::string>& qns);

// Takes the tenant's volume lock until the transaction ends.
Result<void, DbError> lock_vdc_volumes(Tx& tx, std::int32_t vdc);
// Whether the tenant has a volume (reserved or created) of that name.
Result<bool, DbError> volume_name_exists(Tx& tx, std::int32_t vdc, std::string_view name);
// Whether any tenant's volume has that name on the controller.
Result<bool, DbError> volname_exists(Tx& tx, std::string_view volname);
// Whether the insert failed on one of the two volume name keys.
bool is_volume_name_taken(const DbError& error);

// The tenant's created volumes (completed), in the database's order.
Result<std::vector<SanVolumeRow>, DbError> list_completed_volumes_of_vdc(Tx& tx, std::int32_t vdc);
// The LUNs exported on the target: its complete san.lun_mapping rows (a pending one is a mapping
// in progress).
Result<std::int64_t, DbError> count_lun_mappings_of_target(Tx& tx, std::string_view target);
Result<std::optional<SanLunMappingRow>, DbError> find_lun_mapping_by_target_lun(Tx& tx, std::string_view target,
                                                                              std::int32_t lun_id);
// The complete mappings of the volumes.
Result<std::vector<SanLunMappingRow>, DbError> list_lun_mappings_by_volumes(Tx& tx,
                                                                           const std::vector<std::int32_t>& volumes);

// Datasets and pools whose guid (decimal text) is in the set, in the database's order.
Result<std::vector<storage::StorageDatasetRow>, DbError> list_datasets_by_guids(Tx& tx,
                                                                              const std::vector<Decimal>& guids);
Result<std::vector<storage::StoragePoolRow>, DbError> list_pools_by_guids(Tx& tx, const std::vector<Decimal>& guids);

// The root dataset a storage agent created for a tenant: type 1, no size, no parent, sds.
Result<void, DbError> insert_root_dataset(Tx& tx, std::string_view guid, std::string_view name,
                                          std::string_view pool_guid);

}  // namespace ndd::db::entities::target
