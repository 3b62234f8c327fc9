// iSCSI portal groups (san.portal_group) of a storage pool, the portals they share (san.portal,
// one row per address and port), their assignments (san.portal_assignment), and the maps that
// export a target through a portal group to an initiator group (san.target_group_maps).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"

namespace ndd::db::entities::target {

inline constexpr ColumnDecl kSanPortalGroupColumns[] = {{"id"}, {"name"}, {"pool"}};
inline constexpr std::string_view kSanPortalGroupKey[] = {"id"};
inline constexpr TableDecl kSanPortalGroup{"san", "portal_group", kSanPortalGroupColumns, kSanPortalGroupKey};

inline constexpr ColumnDecl kSanPortalAssignmentColumns[] = {{"aportal"}, {"agroup"}, {"port"}};
inline constexpr TableDecl kSanPortalAssignment{"san", "portal_assignment", kSanPortalAssignmentColumns, {}};

inline constexpr ColumnDecl kSanTargetGroupMapsColumns[] = {{"qn"}, {"pg"}, {"ig"}};
inline constexpr std::string_view kSanTargetGroupMapsKey[] = {"qn", "pg", "ig"};
inline constexpr TableDecl kSanTargetGroupMaps{"san", "target_group_maps", kSanTargetGroupMapsColumns,
                                               kSanTargetGroupMapsKey};

struct SanPortalGroupRow {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::optional<Decimal> pool;

  static Result<SanPortalGroupRow, DbError> decode(const Row& row, std::string_view prefix);
};

struct SanPortalAssignmentRow {
  IpNetwork aportal;
  std::int32_t agroup = 0;
  std::int32_t port = 0;

  static Result<SanPortalAssignmentRow, DbError> decode(const Row& row, std::string_view prefix);
};

struct SanTargetGroupMapsRow {
  std::string qn;
  std::int32_t pg = 0;
  std::int32_t ig = 0;
  bool operator==(const SanTargetGroupMapsRow&) const = default;

  static Result<SanTargetGroupMapsRow, DbError> decode(const Row& row, std::string_view prefix);
};

// One portal: an IP address (text without prefix length) and a TCP port.
struct Portal {
  std::string address;
  std::int32_t port = 0;
  bool operator==(const Portal&) const = default;
};

// The next id of the group sequence (used up even when the group is never registered); a value
// beyond int32 is the Custom error "portal_group id <v> is out of i32 range".
Result<std::int32_t, DbError> reserve_portal_group_id(Tx& tx);

// One statement: the group row, the portals not stored yet, and one assignment per portal; the
// number of assignments inserted. `addresses[i]` goes with `ports[i]`: lists of different
// lengths are refused before the statement runs, with a Custom error.
Result<std::uint64_t, DbError> register_portal_group(Tx& tx, std::int32_t id, std::optional<std::string_view> name,
                                                     std::optional<std::string_view> pool,
                                                     std::span<const std::string> addresses,
                                                     std::span<const std::int32_t> ports);
Result<std::uint64_t, DbError> register_portal_group(Tx& tx, std::int32_t id, std::optional<std::string_view> name,
                                                     std::optional<std::string_view> pool,
                                                     std::span<const Portal> portals);

Result<std::optional<SanPortalGroupRow>, DbError> find_portal_group_by_id(Tx& tx, std::int32_t id);
// Every group by ascending id, and every assignment row (the portal group list).
Result<std::vector<SanPortalGroupRow>, DbError> list_portal_groups(Tx& tx);
Result<std::vector<SanPortalAssignmentRow>, DbError> list_all_portal_assignments(Tx& tx);
// The group's portals in the order the database returns them.
Result<std::vector<Portal>, DbError> list_portal_assignments(Tx& tx, std::int32_t group);
// One statement: the group's assignments, the portals no other group lists, the group row; 1
// when the group existed.
Result<std::uint64_t, DbError> delete_portal_group_cascade(Tx& tx, std::int32_t id);

// A map of the target (whichever the database returns first when it has several).
Result<std::optional<SanTargetGroupMapsRow>, DbError> find_target_group_map_by_target(Tx& tx, std::string_view qn);
// The map of the lowest target name exported through the group.
Result<std::optional<SanTargetGroupMapsRow>, DbError> find_target_group_map_by_portal_group(Tx& tx,
                                                                                           std::int32_t pg);
Result<bool, DbError> target_group_map_exists(Tx& tx, std::string_view qn, std::int32_t pg, std::int32_t ig);
// The map as stored; an identical map already there is the unique violation of its key.
Result<SanTargetGroupMapsRow, DbError> insert_target_group_map(Tx& tx, std::string_view qn, std::int32_t pg,
                                                               std::int32_t ig);

// The address part of an inet text ("10.0.0.5/24" -> "10.0.0.5").
std::string inet_host(std::string_view inet_text);

}  // namespace ndd::db::entities::target
