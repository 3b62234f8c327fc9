/*
 * Stores initiator groups and their two kinds of members, initiator names and networks, which sit
 * in separate tables and point to the group by id. Creating and replacing a whole group open their
 * own transaction from the pool, and so does one overload of the cascade delete; the other
 * statements run on the caller's transaction. The shared steps are insert_initiator_group_members
 * and delete_members_where, and members are written after their group and deleted before it. A
 * group can also be stored pending, marked by a set rpc_id, until it is confirmed or removed.
 */
#include "db/entities/target/initiator_group.hpp"

#include <algorithm>
#include <limits>

#include "db/entities/target/portal_group.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::target {

// Filled by position, so the order id, name, vdc must match the struct; id and vdc share a type
// and could be swapped unnoticed.
Result<SanInitiatorGroupRow, DbError> SanInitiatorGroupRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return SanInitiatorGroupRow{field<std::int32_t>(row, p, "id"), field<std::optional<std::string>>(row, p, "name"),
                                field<std::int32_t>(row, p, "vdc")};
  });
}

// The group id is called agroup in this table but ig in the network table, which is why the delete
// helper takes the column as an argument.
Result<SanInitiatorAssignmentRow, DbError> SanInitiatorAssignmentRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return SanInitiatorAssignmentRow{field<std::string>(row, p, "aninitiator"), field<std::int32_t>(row, p, "agroup")};
  });
}

// The network is decoded to an IpNetwork, while insert_initiator_group_members takes networks as
// strings.
Result<SanInitiatorGroupNetworkRow, DbError> SanInitiatorGroupNetworkRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return SanInitiatorGroupNetworkRow{field<std::int32_t>(row, p, "ig"), field<IpNetwork>(row, p, "cidr")};
  });
}

namespace {
// Kept at 64 bits so that reserve_initiator_group_id can check the range before narrowing.
struct ReservedIdRow {
  std::int64_t id = 0;
  static Result<ReservedIdRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return ReservedIdRow{field<std::int64_t>(row, p, "id")}; });
  }
};
// Both count queries must deliver their columns under the names ig and cnt to be decoded here.
struct GroupCountRow {
  std::int32_t ig = 0;
  std::int64_t cnt = 0;
  static Result<GroupCountRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return GroupCountRow{field<std::int32_t>(row, p, "ig"), field<std::int64_t>(row, p, "cnt")}; });
  }
};
}  // namespace

constexpr std::string_view kReserveInitiatorGroupId =
    "SELECT nextval(pg_get_serial_sequence('san.initiator_group', 'id')) AS id";

Result<std::int32_t, DbError> reserve_initiator_group_id(Tx& tx) {
  auto row = read_one<ReservedIdRow>(tx, kReserveInitiatorGroupId);
  if (!row) return unexpected(std::move(row.error()));
  if (!*row) return unexpected(DbError::custom("initiator_group id reservation returned no row"));
  const auto id = (*row)->id;
  // A sequence value of 2147483648 is one above the largest 32-bit id and is reported as an error
  // here instead of being cut down to a different number. The value is used up all the same.
  if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) {
    return unexpected(DbError::custom(fmt::format("initiator_group id {} is out of i32 range", id)));
  }
  return static_cast<std::int32_t>(id);
}

// Only the name constraint counts as a duplicate; a clash on the id or on a member stays an
// ordinary error.
bool is_duplicate_initiator_group_error(const DbError& error) {
  return is_unique_violation_of(error, kInitiatorGroupVdcNameKey);
}

// ---- Members ----------------------------------------------------------------------------------

Result<void, DbError> insert_initiator_group_members(Tx& tx, std::int32_t group,
                                                     const std::vector<std::string>& initiators,
                                                     const std::vector<std::string>& networks) {
  // An INSERT needs at least one row of values, so an empty list skips its statement. With both
  // lists empty nothing is sent and the call succeeds.
  if (!initiators.empty()) {
    constexpr std::string_view cols[] = {"aninitiator", "agroup"};
    // The number of value rows depends on the list, so this text is built on each call and can't
    // be kept in a static.
    const auto sql = build_insert(kSanInitiatorAssignment, cols, initiators.size());
    std::vector<Param> params;
    params.reserve(initiators.size() * 2);
    // Values go in row by row in the order of cols: names {"a", "b"} for group 5 give a, 5, b, 5.
    for (const auto& name : initiators) {
      params.emplace_back(name);
      params.emplace_back(group);
    }
    auto r = rows_affected_params(tx, sql, params);
    if (!r) return unexpected(std::move(r.error()));
  }
  // If this second insert fails, the initiators inserted above are undone only by the caller's
  // transaction rolling back, so the error must be passed on.
  if (!networks.empty()) {
    constexpr std::string_view cols[] = {"ig", "cidr"};
    const auto sql = build_insert(kSanInitiatorGroupNetwork, cols, networks.size());
    std::vector<Param> params;
    params.reserve(networks.size() * 2);
    for (const auto& net : networks) {
      // The group comes first here, the other way round from the initiators, because cols lists ig
      // before cidr.
      params.emplace_back(group);
      params.emplace_back(net);
    }
    auto r = rows_affected_params(tx, sql, params);
    if (!r) return unexpected(std::move(r.error()));
  }
  return {};
}

namespace {

// Removes the member rows of one group from whichever member table is named. The text is built per
// call because table and column vary; only the group id is bound. Finding no rows is not an error.
Result<std::uint64_t, DbError> delete_members_where(Tx& tx, const TableDecl& table, std::string_view column,
                                                    std::int32_t group) {
  const Where where[] = {{column}};
  return rows_affected(tx, build_delete(table, where), group);
}

}  // namespace

// ---- Whole-group changes ----------------------------------------------------------------------

boost::asio::awaitable<Result<bool, DbError>> create_initiator_group(PgPool pool, std::int32_t id, std::string name,
                                                                     std::int32_t vdc,
                                                                     std::vector<std::string> initiators,
                                                                     std::vector<std::string> networks) {
  static const std::string kInsertInitiatorGroup = [] {
    constexpr std::string_view cols[] = {"id", "name", "vdc"};
    return build_insert(kSanInitiatorGroup, cols, 1, {}, Returning::Row);
  }();
  // A failure returned from the body rolls the transaction back; only then is it looked at.
  auto done = co_await pool.tx([&](Tx& tx) -> Result<bool, DbError> {
    // The body captures the arguments by reference. That holds across the co_await because they
    // are taken by value and so live in the coroutine's frame.
    auto group = insert_one_record<SanInitiatorGroupRow>(tx, kInsertInitiatorGroup, {Param(id), Param(name), Param(vdc)});
    if (!group) return unexpected(std::move(group.error()));
    // The members carry the group's id, so the group row goes in first.
    auto members = insert_initiator_group_members(tx, id, initiators, networks);
    if (!members) return unexpected(std::move(members.error()));
    // False means the group was stored without a name clash; the body itself never returns true.
    return false;
  });
  // The outcome has three forms: false for stored, true for a name the tenant already uses with
  // nothing stored, and an error for everything else.
  if (!done && is_duplicate_initiator_group_error(done.error())) co_return true;
  co_return done;
}

Result<std::uint64_t, DbError> rename_initiator_group(Tx& tx, std::int32_t id, std::string_view name) {
  static const std::string kRenameInitiatorGroup = [] {
    const Assign set[] = {{"name"}};
    const Where where[] = {{"id"}};
    return build_update(kSanInitiatorGroup, set, where);
  }();
  // The value to set is bound before the one in the condition, so name comes ahead of id.
  return rows_affected(tx, kRenameInitiatorGroup, name, id);
}

// Swaps both member lists and the name in a single transaction, so a failure in any step leaves
// the group as it was. The result reads as in create_initiator_group: true means the name is
// taken.
boost::asio::awaitable<Result<bool, DbError>> replace_initiator_group(PgPool pool, std::int32_t id, std::string name,
                                                                      std::vector<std::string> initiators,
                                                                      std::vector<std::string> networks) {
  auto done = co_await pool.tx([&](Tx& tx) -> Result<bool, DbError> {
    // The old members must go before the new ones come in: the delete matches on the group id
    // alone and would otherwise take the new rows too.
    if (auto r = delete_members_where(tx, kSanInitiatorAssignment, "agroup", id); !r) return unexpected(r.error());
    if (auto r = delete_members_where(tx, kSanInitiatorGroupNetwork, "ig", id); !r) return unexpected(r.error());
    // A name clash surfaces here, after the old members were deleted; the rollback brings them
    // back.
    if (auto r = rename_initiator_group(tx, id, name); !r) return unexpected(r.error());
    auto members = insert_initiator_group_members(tx, id, initiators, networks);
    if (!members) return unexpected(std::move(members.error()));
    return false;
  });
  if (!done && is_duplicate_initiator_group_error(done.error())) co_return true;
  co_return done;
}

// Runs on the caller's transaction and stops at the first failure, so the caller has to roll back
// to undo the deletes already made. An unknown id deletes nothing and still succeeds.
Result<void, DbError> delete_initiator_group_cascade(Tx& tx, std::int32_t id) {
  if (auto r = delete_members_where(tx, kSanInitiatorGroupNetwork, "ig", id); !r) return unexpected(r.error());
  if (auto r = delete_members_where(tx, kSanInitiatorAssignment, "agroup", id); !r) return unexpected(r.error());
  static const std::string kDeleteInitiatorGroup = [] {
    const Where where[] = {{"id"}};
    return build_delete(kSanInitiatorGroup, where);
  }();
  if (auto r = rows_affected(tx, kDeleteInitiatorGroup, id); !r) return unexpected(r.error());
  return {};
}

// Calls the overload above inside a transaction of its own, for callers that have none open. Its
// Result passes straight through, so a failed step rolls back the ones before it.
boost::asio::awaitable<Result<void, DbError>> delete_initiator_group_cascade(PgPool pool, std::int32_t id) {
  co_return co_await pool.tx([&](Tx& tx) { return delete_initiator_group_cascade(tx, id); });
}

// ---- Reads ------------------------------------------------------------------------------------

Result<std::optional<SanInitiatorGroupRow>, DbError> find_initiator_group_by_id(Tx& tx, std::int32_t id) {
  static const std::string kFindInitiatorGroupById = [] {
    const Where where[] = {{"id"}};
    return build_select(kSanInitiatorGroup, where, {}, true);
  }();
  // Pending groups are returned as well, since only the id is compared; an unknown id gives an
  // empty optional.
  return read_one<SanInitiatorGroupRow>(tx, kFindInitiatorGroupById, id);
}

Result<std::vector<SanInitiatorGroupRow>, DbError> find_initiator_groups_by_ids(Tx& tx,
                                                                               const std::vector<std::int32_t>& ids) {
  // No ids means no rows, so the database isn't asked.
  if (ids.empty()) return std::vector<SanInitiatorGroupRow>{};
  static const std::string kFindInitiatorGroupsByIds = [] {
    const Where where[] = {{"id", Where::Op::EqAny}};
    return build_select(kSanInitiatorGroup, where);
  }();
  // The rows come in no fixed order, and unknown ids are left out. Ids {3, 3, 9} with no group 9
  // give one row, so callers must match by id and not by position.
  return read_all<SanInitiatorGroupRow>(tx, kFindInitiatorGroupsByIds, ids);
}

Result<std::vector<SanInitiatorGroupRow>, DbError> list_initiator_groups_of_vdc(Tx& tx, std::int32_t vdc) {
  static const std::string kListInitiatorGroupsOfVdc = [] {
    const Where where[] = {{"vdc"}};
    const OrderBy order[] = {{"id"}};
    return build_select(kSanInitiatorGroup, where, order);
  }();
  // Includes pending groups; list_confirmed_initiator_groups_of_vdc is the read that leaves them
  // out.
  return read_all<SanInitiatorGroupRow>(tx, kListInitiatorGroupsOfVdc, vdc);
}

Result<bool, DbError> initiator_group_name_exists(Tx& tx, std::int32_t vdc, std::string_view name) {
  static const std::string kInitiatorGroupNameExists = [] {
    const Where where[] = {{"vdc"}, {"name"}};
    return build_select(kSanInitiatorGroup, where, {}, true);
  }();
  // A pending group also counts as having the name.
  auto row = read_one<SanInitiatorGroupRow>(tx, kInitiatorGroupNameExists, vdc, name);
  if (!row) return unexpected(std::move(row.error()));
  return row->has_value();
}

Result<std::vector<std::string>, DbError> list_initiator_assignments(Tx& tx, std::int32_t group) {
  static const std::string kListInitiatorAssignments = [] {
    const Where where[] = {{"agroup"}};
    // No order is asked for, so callers that compare or display the names must sort them.
    return build_select(kSanInitiatorAssignment, where);
  }();
  auto rows = read_all<SanInitiatorAssignmentRow>(tx, kListInitiatorAssignments, group);
  if (!rows) return unexpected(std::move(rows.error()));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(std::move(r.aninitiator));
  return out;
}

Result<std::vector<IpNetwork>, DbError> list_initiator_group_networks(Tx& tx, std::int32_t group) {
  static const std::string kListInitiatorGroupNetworks = [] {
    const Where where[] = {{"ig"}};
    return build_select(kSanInitiatorGroupNetwork, where);
  }();
  auto rows = read_all<SanInitiatorGroupNetworkRow>(tx, kListInitiatorGroupNetworks, group);
  if (!rows) return unexpected(std::move(rows.error()));
  std::vector<IpNetwork> out;
  out.reserve(rows->size());
  // The decoded rows are dropped at the end of the function, so their values are moved out, not
  // copied.
  for (auto& r : *rows) out.push_back(std::move(r.cidr));
  return out;
}

Result<std::vector<std::string>, DbError> list_targets_of_initiator_group(Tx& tx, std::int32_t group) {
  static const std::string kListTargetGroupMapsOfGroup = [] {
    const Where where[] = {{"ig"}};
    return build_select(kSanTargetGroupMaps, where);
  }();
  auto rows = read_all<SanTargetGroupMapsRow>(tx, kListTargetGroupMapsOfGroup, group);
  if (!rows) return unexpected(std::move(rows.error()));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(std::move(r.qn));
  // std::unique drops only neighbouring repeats, so the sort has to come first: {"b", "a", "b"}
  // becomes {"a", "b", "b"} and then {"a", "b"}.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {
struct TargetRow {
  std::string target;
  static Result<TargetRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return TargetRow{field<std::string>(row, p, "target")}; });
  }
};
}  // namespace

// UNION, unlike UNION ALL, drops repeats, so a target found in both tables is listed once. This
// covers LUN mappings too, where list_targets_of_initiator_group looks at the group maps alone.
constexpr std::string_view kListTargetsUsingInitiatorGroup =
    "SELECT qn AS target FROM san.target_group_maps WHERE ig = $1 UNION SELECT target FROM san.lun_mapping WHERE ig = "
    "$1 ORDER BY target";

Result<std::vector<std::string>, DbError> list_targets_using_initiator_group(Tx& tx, std::int32_t group) {
  auto rows = read_all<TargetRow>(tx, kListTargetsUsingInitiatorGroup, group);
  if (!rows) return unexpected(std::move(rows.error()));
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(std::move(r.target));
  return out;
}

// ---- Counts -----------------------------------------------------------------------------------

Result<std::map<std::int32_t, std::int64_t>, DbError> count_by_group(Tx& tx, std::string_view sql,
                                                                     const std::vector<std::int32_t>& ids) {
  // The statement passed in must take the id array as $1 and return ig and cnt. A group without
  // rows is missing from the map: ids {2, 8} with three members in 2 and none in 8 give {2: 3}.
  std::map<std::int32_t, std::int64_t> out;
  if (ids.empty()) return out;
  auto rows = read_all<GroupCountRow>(tx, sql, ids);
  if (!rows) return unexpected(std::move(rows.error()));
  for (const auto& r : *rows) out[r.ig] = r.cnt;
  return out;
}

// agroup is renamed to ig to suit GroupCountRow; the network table already uses that name.
constexpr std::string_view kCountInitiatorAssignmentsByGroup =
    "SELECT agroup AS ig, COUNT(*)::bigint AS cnt FROM san.initiator_assignment WHERE agroup = ANY($1) GROUP BY agroup";
constexpr std::string_view kCountInitiatorGroupNetworksByGroup =
    "SELECT ig, COUNT(*)::bigint AS cnt FROM san.initiator_group_network WHERE ig = ANY($1) GROUP BY ig";

Result<std::map<std::int32_t, std::int64_t>, DbError> count_initiator_assignments_by_group(
    Tx& tx, const std::vector<std::int32_t>& ids) {
  return count_by_group(tx, kCountInitiatorAssignmentsByGroup, ids);
}

Result<std::map<std::int32_t, std::int64_t>, DbError> count_initiator_group_networks_by_group(
    Tx& tx, const std::vector<std::int32_t>& ids) {
  return count_by_group(tx, kCountInitiatorGroupNetworksByGroup, ids);
}

// ---- Pending groups ---------------------------------------------------------------------------

constexpr std::string_view kInsertPendingInitiatorGroup =
    "INSERT INTO san.initiator_group (id, vdc, name, rpc_id) VALUES ($1, $2, $3, $4)";
// Names no rpc_id, unlike the pending insert, so that column takes its default.
constexpr std::string_view kInsertInitiatorGroupRow =
    "INSERT INTO san.initiator_group (id, vdc, name) VALUES ($1, $2, $3)";
// Clearing rpc_id is what makes the group visible to the confirmed reads. Id, vdc and name must
// all match, otherwise no row changes and the count is 0.
constexpr std::string_view kConfirmPendingInitiatorGroup =
    "UPDATE san.initiator_group SET rpc_id = NULL WHERE id = $1 AND vdc = $2 AND name = $3";
// The rpc_id condition protects a group that was confirmed in the meantime: it is kept and the
// count is 0.
constexpr std::string_view kDeletePendingInitiatorGroup =
    "DELETE FROM san.initiator_group WHERE id = $1 AND rpc_id IS NOT NULL";
// Only groups whose request already has a process_result are removed; one whose request is still
// open, or has no row in api_request, stays.
constexpr std::string_view kReleaseStalePendingInitiatorGroups =
    "DELETE FROM san.initiator_group g WHERE g.rpc_id IS NOT NULL AND EXISTS (SELECT 1 FROM management.api_request r "
    "WHERE r.id = g.rpc_id AND r.process_result IS NOT NULL)";
constexpr std::string_view kFindConfirmedInitiatorGroup =
    "SELECT id, name, vdc FROM san.initiator_group WHERE id = $1 AND rpc_id IS NULL";
constexpr std::string_view kListConfirmedInitiatorGroupsOfVdc =
    "SELECT id, name, vdc FROM san.initiator_group WHERE vdc = $1 AND rpc_id IS NULL ORDER BY id";
// The group given as $3 is left out, so renaming a group to the name it already has is not
// reported as taken. Pending groups do count.
constexpr std::string_view kInitiatorGroupNameTaken =
    "SELECT id, name, vdc FROM san.initiator_group WHERE vdc = $1 AND name = $2 AND id <> $3 LIMIT 1";

Result<void, DbError> insert_pending_initiator_group(Tx& tx, std::int32_t id, std::int32_t vdc, std::string_view name,
                                                     const core::Uuid& rpc_id) {
  auto r = rows_affected(tx, kInsertPendingInitiatorGroup, id, vdc, name, rpc_id);
  if (!r) return unexpected(std::move(r.error()));
  return {};
}

Result<std::uint64_t, DbError> confirm_pending_initiator_group(Tx& tx, std::int32_t id, std::int32_t vdc,
                                                               std::string_view name) {
  return rows_affected(tx, kConfirmPendingInitiatorGroup, id, vdc, name);
}

Result<std::uint64_t, DbError> delete_pending_initiator_group(Tx& tx, std::int32_t id) {
  return rows_affected(tx, kDeletePendingInitiatorGroup, id);
}

// Writes the group row alone on the caller's transaction; members need a separate
// insert_initiator_group_members call. A taken name comes back as an error to be tested with
// is_duplicate_initiator_group_error, not as true.
Result<void, DbError> insert_initiator_group(Tx& tx, std::int32_t id, std::int32_t vdc, std::string_view name) {
  auto r = rows_affected(tx, kInsertInitiatorGroupRow, id, vdc, name);
  if (!r) return unexpected(std::move(r.error()));
  return {};
}

// The count of removed groups may be 0, which simply means none were stale.
Result<std::uint64_t, DbError> release_stale_pending_initiator_groups(Tx& tx) {
  return rows_affected(tx, kReleaseStalePendingInitiatorGroups);
}

Result<std::optional<SanInitiatorGroupRow>, DbError> find_confirmed_initiator_group(Tx& tx, std::int32_t id) {
  return read_one<SanInitiatorGroupRow>(tx, kFindConfirmedInitiatorGroup, id);
}

Result<std::vector<SanInitiatorGroupRow>, DbError> list_confirmed_initiator_groups_of_vdc(Tx& tx, std::int32_t vdc) {
  return read_all<SanInitiatorGroupRow>(tx, kListConfirmedInitiatorGroupsOfVdc, vdc);
}

Result<bool, DbError> initiator_group_name_taken(Tx& tx, std::int32_t vdc, std::string_view name,
                                                 std::int32_t except) {
  auto row = read_one<SanInitiatorGroupRow>(tx, kInitiatorGroupNameTaken, vdc, name, except);
  if (!row) return unexpected(std::move(row.error()));
  return row->has_value();
}

// Empties both member tables for the group but keeps its row. To swap members, call this before
// inserting the new ones, in the same transaction.
Result<void, DbError> delete_initiator_group_members(Tx& tx, std::int32_t group) {
  if (auto r = delete_members_where(tx, kSanInitiatorAssignment, "agroup", group); !r) return unexpected(r.error());
  if (auto r = delete_members_where(tx, kSanInitiatorGroupNetwork, "ig", group); !r) return unexpected(r.error());
  return {};
}

}  // namespace ndd::db::entities::target
