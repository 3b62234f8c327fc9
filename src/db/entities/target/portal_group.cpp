/*
 * Stores iSCSI portal groups, their portal assignments and the target maps, with SQL run on the
 * caller's transaction. A new group first takes an id from reserve_portal_group_id, then
 * register_portal_group writes group, portals and assignments under that id in one statement.
 * Portal rows are shared between groups, so registering accepts portals already stored, and
 * deleting keeps those another group still uses. Failures travel back as DbError in the Result;
 * nothing here commits or rolls back.
 */
#include "db/entities/target/portal_group.hpp"

#include <limits>

#include "db/tx.hpp"

namespace ndd::db::entities::target {

Result<SanPortalGroupRow, DbError> SanPortalGroupRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return SanPortalGroupRow{field<std::int32_t>(row, p, "id"), field<std::optional<std::string>>(row, p, "name"),
                             field<std::optional<Decimal>>(row, p, "pool")};
  });
}

// aportal is kept in its stored network form. Only list_portal_assignments reduces it to a bare
// address, so callers of list_all_portal_assignments must use inet_host themselves to compare it
// with a Portal.
Result<SanPortalAssignmentRow, DbError> SanPortalAssignmentRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return SanPortalAssignmentRow{field<IpNetwork>(row, p, "aportal"), field<std::int32_t>(row, p, "agroup"),
                                  field<std::int32_t>(row, p, "port")};
  });
}

Result<SanTargetGroupMapsRow, DbError> SanTargetGroupMapsRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return SanTargetGroupMapsRow{field<std::string>(row, p, "qn"), field<std::int32_t>(row, p, "pg"),
                                 field<std::int32_t>(row, p, "ig")};
  });
}

std::string inet_host(std::string_view inet_text) { return std::string(inet_text.substr(0, inet_text.find('/'))); }

namespace {
// nextval yields a bigint, so the id is read as 64 bits first and narrowed only after the range
// check in reserve_portal_group_id.
struct ReservedIdRow {
  std::int64_t id = 0;
  static Result<ReservedIdRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return ReservedIdRow{field<std::int64_t>(row, p, "id")}; });
  }
};
}  // namespace

constexpr std::string_view kReservePortalGroupId =
    "SELECT nextval(pg_get_serial_sequence('san.portal_group', 'id')) AS id";

Result<std::int32_t, DbError> reserve_portal_group_id(Tx& tx) {
  auto row = read_one<ReservedIdRow>(tx, kReservePortalGroupId);
  if (!row) return unexpected(std::move(row.error()));
  // The outer Result tells whether the statement failed, the inner optional whether it gave a row;
  // both must be tested before the id is read.
  if (!*row) return unexpected(DbError::custom("portal_group id reservation returned no row"));
  const auto id = (*row)->id;
  // 2147483647 still passes, while 2147483648 is refused; without this test the cast below would
  // silently turn it into a negative id.
  if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) {
    return unexpected(DbError::custom(fmt::format("portal_group id {} is out of i32 range", id)));
  }
  return static_cast<std::int32_t>(id);
}

// One statement: a portal another group already uses is shared, every portal gets the new
// group's assignment.
constexpr std::string_view kRegisterPortalGroup = R"sql(
WITH new_group AS (
    INSERT INTO san.portal_group (id, name, pool)
    VALUES ($1, $2, $3)
),
new_portals AS (
    INSERT INTO san.portal (address, port)
    SELECT address, port FROM unnest($4::inet[], $5::int[]) AS t(address, port)
    ON CONFLICT (address, port) DO NOTHING
)
INSERT INTO san.portal_assignment (aportal, agroup, port)
SELECT address, $1, port FROM unnest($4::inet[], $5::int[]) AS t(address, port)
)sql";

// All parts of the statement see the same snapshot, and the CTE inserts run although the final
// insert never reads from them. The count covers that final insert alone: three address and port
// pairs give 3 even when all three portals were stored before, and two empty lists still create
// the group but give 0.
Result<std::uint64_t, DbError> register_portal_group(Tx& tx, std::int32_t id, std::optional<std::string_view> name,
                                                     std::optional<std::string_view> pool,
                                                     std::span<const std::string> addresses,
                                                     std::span<const std::int32_t> ports) {
  // unnest would pad the shorter array with NULLs and pair addresses with the wrong ports.
  if (addresses.size() != ports.size()) {
    return unexpected(DbError::custom(fmt::format(
        "portal group {}: {} portal addresses but {} ports", id, addresses.size(), ports.size())));
  }
  // The vectors become $4 and $5; both unnest calls pair them by position, so their order must
  // stay as the caller gave it.
  const std::vector<std::string> address_list(addresses.begin(), addresses.end());
  const std::vector<std::int32_t> port_list(ports.begin(), ports.end());
  return rows_affected(tx, kRegisterPortalGroup, id, name, pool, address_list, port_list);
}

// Splits each portal into two parallel lists, pushed together so that their lengths agree, and
// hands them to the overload above.
Result<std::uint64_t, DbError> register_portal_group(Tx& tx, std::int32_t id, std::optional<std::string_view> name,
                                                     std::optional<std::string_view> pool,
                                                     std::span<const Portal> portals) {
  std::vector<std::string> addresses;
  std::vector<std::int32_t> ports;
  for (const auto& p : portals) {
    addresses.push_back(p.address);
    ports.push_back(p.port);
  }
  return register_portal_group(tx, id, name, pool, addresses, ports);
}

Result<std::optional<SanPortalGroupRow>, DbError> find_portal_group_by_id(Tx& tx, std::int32_t id) {
  // The SQL text is built on the first call and reused afterwards; initialisation of a
  // function-local static is thread-safe. The other built statements follow the same pattern, so
  // no text may depend on a call's arguments.
  static const std::string kFindPortalGroupById = [] {
    const Where where[] = {{"id"}};
    return build_select(kSanPortalGroup, where, {}, true);
  }();
  return read_one<SanPortalGroupRow>(tx, kFindPortalGroupById, id);
}

Result<std::vector<SanPortalGroupRow>, DbError> list_portal_groups(Tx& tx) {
  static const std::string kListPortalGroups = [] {
    const OrderBy order[] = {{"id"}};
    return build_select(kSanPortalGroup, {}, order);
  }();
  return read_all<SanPortalGroupRow>(tx, kListPortalGroups);
}

Result<std::vector<SanPortalAssignmentRow>, DbError> list_all_portal_assignments(Tx& tx) {
  static const std::string kListAllPortalAssignments = build_select(kSanPortalAssignment, {});
  return read_all<SanPortalAssignmentRow>(tx, kListAllPortalAssignments);
}

// An unknown group and a group without assignments both give an empty list, not an error.
Result<std::vector<Portal>, DbError> list_portal_assignments(Tx& tx, std::int32_t group) {
  static const std::string kListPortalAssignments = [] {
    const Where where[] = {{"agroup"}};
    return build_select(kSanPortalAssignment, where);
  }();
  auto rows = read_all<SanPortalAssignmentRow>(tx, kListPortalAssignments, group);
  if (!rows) return unexpected(std::move(rows.error()));
  std::vector<Portal> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(Portal{inet_host(r.aportal), r.port});
  return out;
}

// The group's assignments, its portals no other group uses, then the group.
constexpr std::string_view kDeletePortalGroupCascade = R"sql(
WITH removed_assignments AS (
    DELETE FROM san.portal_assignment
    WHERE agroup = $1
    RETURNING aportal, port
),
removed_portals AS (
    DELETE FROM san.portal p
    USING removed_assignments ra
    WHERE p.address = ra.aportal
      AND p.port = ra.port
      AND NOT EXISTS (
          SELECT 1
          FROM san.portal_assignment pa
          WHERE pa.aportal = p.address
            AND pa.port = p.port
            AND pa.agroup <> $1
      )
    RETURNING p.address
)
DELETE FROM san.portal_group WHERE id = $1
)sql";

// The NOT EXISTS test still sees the assignments being deleted, since the whole statement reads
// one snapshot; the condition agroup <> $1 is what keeps the group's own rows from holding its
// portals back. If groups 4 and 7 share a portal, deleting 4 leaves it and deleting 7 later
// removes it. The count is that of the group row alone, so an unknown id gives 0.
Result<std::uint64_t, DbError> delete_portal_group_cascade(Tx& tx, std::int32_t id) {
  return rows_affected(tx, kDeletePortalGroupCascade, id);
}

Result<std::optional<SanTargetGroupMapsRow>, DbError> find_target_group_map_by_target(Tx& tx, std::string_view qn) {
  static const std::string kFindTargetGroupMapByTarget = [] {
    const Where where[] = {{"qn"}};
    return build_select(kSanTargetGroupMaps, where, {}, true);
  }();
  return read_one<SanTargetGroupMapsRow>(tx, kFindTargetGroupMapByTarget, qn);
}

Result<std::optional<SanTargetGroupMapsRow>, DbError> find_target_group_map_by_portal_group(Tx& tx,
                                                                                           std::int32_t pg) {
  static const std::string kFindTargetGroupMapByPortalGroup = [] {
    const Where where[] = {{"pg"}};
    // Several targets may be mapped through one portal group; the order on qn makes the answer the
    // same on each call.
    const OrderBy order[] = {{"qn"}};
    return build_select(kSanTargetGroupMaps, where, order, true);
  }();
  return read_one<SanTargetGroupMapsRow>(tx, kFindTargetGroupMapByPortalGroup, pg);
}

// Looks for the full key, so a map of the same target through another portal group or to another
// initiator group does not count.
Result<bool, DbError> target_group_map_exists(Tx& tx, std::string_view qn, std::int32_t pg, std::int32_t ig) {
  static const std::string kTargetGroupMapExists = [] {
    const Where where[] = {{"qn"}, {"pg"}, {"ig"}};
    return build_select(kSanTargetGroupMaps, where, {}, true);
  }();
  auto row = read_one<SanTargetGroupMapsRow>(tx, kTargetGroupMapExists, qn, pg, ig);
  if (!row) return unexpected(std::move(row.error()));
  return row->has_value();
}

Result<SanTargetGroupMapsRow, DbError> insert_target_group_map(Tx& tx, std::string_view qn, std::int32_t pg,
                                                               std::int32_t ig) {
  static const std::string kInsertTargetGroupMap = [] {
    constexpr std::string_view cols[] = {"qn", "pg", "ig"};
    return build_insert(kSanTargetGroupMaps, cols, 1, {}, Returning::Row);
  }();
  // The parameters must stand in the order of cols, because pg and ig are both int32 and a swap
  // would compile unnoticed.
  return insert_one_record<SanTargetGroupMapsRow>(tx, kInsertTargetGroupMap, {Param(qn), Param(pg), Param(ig)});
}

}  // namespace ndd::db::entities::target
