// SAN targets, their assignments to tenants and volume datasets, tenant volumes (san.volume)
// with their reservations, and the LUN mappings that export a volume.
//
// A volume row is written before the SAN controller creates the volume: `completed` false is a
// reservation, which already counts for the tenant's quota. The controller's answer confirms it
// (confirm_volume_reservation) or removes it; the reconciler releases stale ones.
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

inline constexpr ColumnDecl kSanTargetColumns[] = {{"qn"}, {"ctrl_vol"}, {"type"}, {"pool"}, {"auth_group"}};
inline constexpr std::string_view kSanTargetKey[] = {"qn"};
inline constexpr TableDecl kSanTarget{"san", "target", kSanTargetColumns, kSanTargetKey};

struct SanTargetRow {
  std::string qn;
  std::optional<std::string> ctrl_vol;
  std::int32_t type = 0;
  std::optional<Decimal> pool;
  std::optional<std::int32_t> auth_group;

  static Result<SanTargetRow, DbError> decode(const Row& row, std::string_view prefix);
};

inline constexpr ColumnDecl kSanTargetAssignmentColumns[] = {{"target"}, {"vdc"}};
inline constexpr std::string_view kSanTargetAssignmentKey[] = {"target", "vdc"};
inline constexpr TableDecl kSanTargetAssignment{"san", "target_assignment", kSanTargetAssignmentColumns,
                                                kSanTargetAssignmentKey};

struct SanTargetAssignmentRow {
  std::string target;
  std::int32_t vdc = 0;

  static Result<SanTargetAssignmentRow, DbError> decode(const Row& row, std::string_view prefix);
};

inline constexpr ColumnDecl kSanTargetVolumeAssignmentColumns[] = {{"target"}, {"guid"}};
inline constexpr std::string_view kSanTargetVolumeAssignmentKey[] = {"target", "guid"};
inline constexpr TableDecl kSanTargetVolumeAssignment{"san", "target_volume_assignment",
                                                      kSanTargetVolumeAssignmentColumns,
                                                      kSanTargetVolumeAssignmentKey};

struct SanTargetVolumeAssignmentRow {
  std::string target;
  Decimal guid;

  static Result<SanTargetVolumeAssignmentRow, DbError> decode(const Row& row, std::string_view prefix);
};

inline constexpr ColumnDecl kSanVolumeColumns[] = {{"id"},      {"vdc"},          {"pool"},      {"name"},   {"volname"},
                                                   {"volsize"}, {"volblocksize"}, {"completed"}, {"created"}};
inline constexpr std::string_view kSanVolumeKey[] = {"id"};
inline constexpr TableDecl kSanVolume{"san", "volume", kSanVolumeColumns, kSanVolumeKey};

struct SanVolumeRow {
  std::int32_t id = 0;
  std::int32_t vdc = 0;
  Decimal pool;
  std::string name;
  std::string volname;
  std::int64_t volsize = 0;
  std::optional<std::int64_t> volblocksize;
  bool completed = false;
  Timestamp created{};

  static Result<SanVolumeRow, DbError> decode(const Row& row, std::string_view prefix);
};

inline constexpr ColumnDecl kSanLunMappingColumns[] = {{"volume"}, {"target"}, {"lun_id"}, {"ig"}, {"rpc_id"}};
inline constexpr std::string_view kSanLunMappingKey[] = {"volume"};
inline constexpr TableDecl kSanLunMapping{"san", "lun_mapping", kSanLunMappingColumns, kSanLunMappingKey};

// A volume is mapped at most once (lun_mapping_pkey); a LUN number is used once per target
// (lun_mapping_target_lun_key).
inline constexpr std::string_view kLunMappingPkey = "lun_mapping_pkey";
inline constexpr std::string_view kLunMappingTargetLunKey = "lun_mapping_target_lun_key";

struct SanLunMappingRow {
  std::int32_t volume = 0;
  std::string target;
  std::int32_t lun_id = 0;
  std::int32_t ig = 0;
  // The request mapping it, until the controller has the LUN masked: a mapping in progress.
  std::optional<core::Uuid> rpc_id;

  bool pending() const noexcept { return rpc_id.has_value(); }

  static Result<SanLunMappingRow, DbError> decode(const Row& row, std::string_view prefix);
};

// What the cluster volume list asks for.
struct VolumeFilter {
  std::optional<std::int32_t> vdc;
  std::optional<Decimal> pool;  // a pool guid
  bool iscsi_only = false;      // the client asked for the protocol "iscsi"
  std::optional<bool> mapped;
};

// A WHERE clause over the aliases v (san.volume) and lm (san.lun_mapping), always beginning
// with "v.completed = true", and the values of its placeholders in order.
struct VolumeFilterSql {
  std::string clause;
  std::vector<Param> params;
};
VolumeFilterSql build_volume_filter_sql(const VolumeFilter& filter);

struct ClusterVolumeRow {
  std::int32_t id = 0;
  std::string name;
  std::int32_t vdc_id = 0;
  std::optional<std::string> vdc_name;
  std::optional<std::string> pool_name;
  Decimal pool_guid;
  std::int64_t volsize = 0;
  std::optional<std::int64_t> volblocksize;
  bool mapped = false;  // a complete mapping; one in progress is not yet
  std::optional<std::string> target_qn;

  static Result<ClusterVolumeRow, DbError> decode(const Row& row, std::string_view prefix);
};

struct SanObjectCountsRow {
  std::int64_t initiators = 0;
  std::int64_t portal_groups = 0;
  std::int64_t vdc_with_storage = 0;  // confirmed root datasets only
  std::int64_t targets = 0;
  std::int64_t luns = 0;  // complete mappings only

  static Result<SanObjectCountsRow, DbError> decode(const Row& row, std::string_view prefix);
};

struct PoolOwnerRow {
  Decimal pool_guid;
  std::optional<std::string> pool_name;
  std::optional<std::int32_t> vdc_id;  // absent when no tenant's target lies on the pool
  std::optional<std::string> vdc_name;

  static Result<PoolOwnerRow, DbError> decode(const Row& row, std::string_view prefix);
};

// ---- Rows the callers write (the SAN reply handling, the volume methods, the tenant delete) ----

// A target the SAN controller created; its key back.
Result<std::string, DbError> insert_target(Tx& tx, const SanTargetRow& target);
// The target's tenant; the key back.
Result<SanTargetAssignmentRow, DbError> insert_target_assignment(Tx& tx, std::string_view target, std::int32_t vdc);
// The target's authentication group (nothing clears it); rows changed.
Result<std::uint64_t, DbError> set_target_auth_group(Tx& tx, std::string_view qn,
                                                     std::optional<std::int32_t> auth_group);
// The tenant delete removes a target's assignments, then the target.
Result<std::uint64_t, DbError> delete_target_assignments_of_target(Tx& tx, std::string_view qn);
Result<std::uint64_t, DbError> delete_target(Tx& tx, std::string_view qn);
// Every row, as the tenant volume list and the tenant storage read take them.
Result<std::vector<SanTargetVolumeAssignmentRow>, DbError> list_target_volume_assignments(Tx& tx);

// A volume reservation (completed false); id and created come from the database. The id back.
// `rpc_id`: the request that made it, which keeps it from the reconciler while it is open.
Result<std::int32_t, DbError> insert_volume_reservation(Tx& tx, std::int32_t vdc, std::string_view pool,
                                                        std::string_view name, std::string_view volname,
                                                        std::int64_t volsize,
                                                        std::optional<std::int64_t> volblocksize,
                                                        std::optional<core::Uuid> rpc_id = std::nullopt);
// A mapping, pending while it names its request (rpc_id); the volume id back. A second mapping of
// the volume and a LUN number the target already uses fail with their keys' violations
// (is_volume_already_mapped, is_lun_number_taken).
Result<std::int32_t, DbError> insert_lun_mapping(Tx& tx, const SanLunMappingRow& mapping);
// The pending mapping of `volume` by request `rpc_id` made complete; 0 when that row is gone.
Result<std::uint64_t, DbError> confirm_lun_mapping(Tx& tx, std::int32_t volume, const core::Uuid& rpc_id);
// The pending mapping of `volume` by request `rpc_id` taken back; a row another request holds stays.
Result<std::uint64_t, DbError> release_lun_mapping(Tx& tx, std::int32_t volume, const core::Uuid& rpc_id);
// The pending mappings of requests that ended without confirming them (a stop of the service).
Result<std::uint64_t, DbError> release_stale_pending_lun_mappings(Tx& tx);

Result<std::optional<SanVolumeRow>, DbError> find_volume_by_id(Tx& tx, std::int32_t id);
Result<std::uint64_t, DbError> delete_volume_by_id(Tx& tx, std::int32_t id);
// The reservation of request `rpc_id` while it is still pending (completed false): a reply that
// completed it keeps it.
Result<std::uint64_t, DbError> delete_volume_reservation(Tx& tx, std::int32_t id, const core::Uuid& rpc_id);

// The completed volumes the filter selects. Counts exactly the rows list_volumes pages through:
// a volume whose tenant or pool row is gone is in neither.
Result<std::int64_t, DbError> count_volumes(Tx& tx, const VolumeFilter& filter);
// One page, ordered by tenant and volume id; a page below 1 reads like page 1.
Result<std::vector<ClusterVolumeRow>, DbError> list_volumes(Tx& tx, const VolumeFilter& filter, std::int64_t page,
                                                            std::int64_t per_page);

// Bytes of the tenant's volumes, reservations included; run it on the transaction that inserts
// the reservation, after its advisory lock.
Result<std::int64_t, DbError> sum_volume_bytes_by_vdc(Tx& tx, std::int32_t vdc);
Result<std::int64_t, DbError> count_completed_volumes_by_vdc(Tx& tx, std::int32_t vdc);
Result<std::uint64_t, DbError> delete_pending_volumes_by_vdc(Tx& tx, std::int32_t vdc);

// Marks the reservation created. When the reconciler released it first, the Custom error
// "RESERVE_GONE: volume reservation <id> no longer exists, ...".
Result<void, DbError> confirm_volume_reservation(Tx& tx, std::int32_t id);
// Ids of reservations older than `age_secs` whose request (if recorded) has an outcome in the
// journal, oldest first, at most `limit`.
Result<std::vector<std::int32_t>, DbError> list_stale_volume_reservations(Tx& tx, double age_secs,
                                                                         std::int64_t limit);
// Removes the reservation if it is still unconfirmed, still stale and its request (if recorded)
// has an outcome; 0 otherwise (confirmed in the meantime).
Result<std::uint64_t, DbError> release_stale_volume_reservation(Tx& tx, std::int32_t id, double age_secs);

Result<std::optional<SanLunMappingRow>, DbError> find_lun_mapping(Tx& tx, std::int32_t volume);
Result<std::uint64_t, DbError> delete_lun_mapping(Tx& tx, std::int32_t volume);

// One row per pool, ordered by guid, naming the tenant with the smallest id among those with a
// target on it.
Result<std::vector<PoolOwnerRow>, DbError> list_pool_vdc_owners(Tx& tx);
Result<SanObjectCountsRow, DbError> count_cluster_san_objects(Tx& tx);

// Whether the failure is the insert of a second mapping of one volume, or of a LUN number the
// target already uses.
bool is_volume_already_mapped(const DbError& error);
bool is_lun_number_taken(const DbError& error);

}  // namespace ndd::db::entities::target
