// iSCSI initiator groups of a tenant (san.initiator_group) with their initiators
// (san.initiator_assignment) and networks (san.initiator_group_network). Create, replace and
// delete run in transactions of their own, so a reader sees a group whole or not at all.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"

namespace ndd::db::entities::target {

inline constexpr ColumnDecl kSanInitiatorGroupColumns[] = {{"id"}, {"name"}, {"vdc"}};
inline constexpr std::string_view kSanInitiatorGroupKey[] = {"id"};
inline constexpr TableDecl kSanInitiatorGroup{"san", "initiator_group", kSanInitiatorGroupColumns,
                                              kSanInitiatorGroupKey};

inline constexpr ColumnDecl kSanInitiatorAssignmentColumns[] = {{"aninitiator"}, {"agroup"}};
inline constexpr std::string_view kSanInitiatorAssignmentKey[] = {"aninitiator", "agroup"};
inline constexpr TableDecl kSanInitiatorAssignment{"san", "initiator_assignment", kSanInitiatorAssignmentColumns,
                                                   kSanInitiatorAssignmentKey};

inline constexpr ColumnDecl kSanInitiatorGroupNetworkColumns[] = {{"ig"}, {"cidr"}};
inline constexpr std::string_view kSanInitiatorGroupNetworkKey[] = {"ig", "cidr"};
inline constexpr TableDecl kSanInitiatorGroupNetwork{"san", "initiator_group_network",
                                                     kSanInitiatorGroupNetworkColumns, kSanInitiatorGroupNetworkKey};

// A group name is unique within its tenant.
inline constexpr std::string_view kInitiatorGroupVdcNameKey = "initiator_group_vdc_name_key";

struct SanInitiatorGroupRow {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::int32_t vdc = 0;

  static Result<SanInitiatorGroupRow, DbError> decode(const Row& row, std::string_view prefix);
};

struct SanInitiatorAssignmentRow {
  std::string aninitiator;
  std::int32_t agroup = 0;

  static Result<SanInitiatorAssignmentRow, DbError> decode(const Row& row, std::string_view prefix);
};

struct SanInitiatorGroupNetworkRow {
  std::int32_t ig = 0;
  IpNetwork cidr;

  static Result<SanInitiatorGroupNetworkRow, DbError> decode(const Row& row, std::string_view prefix);
};

// The next id of the group sequence (used up even when the group is never created); a value
// beyond int32 is the Custom error "initiator_group id <v> is out of i32 range".
Result<std::int32_t, DbError> reserve_initiator_group_id(Tx& tx);

// In one transaction of its own: the group row and its members. True (and nothing stored) when
// the tenant already has a group of that name; any other failure, a member's key included, is
// returned and nothing is stored.
boost::asio::awaitable<Result<bool, DbError>> create_initiator_group(PgPool pool, std::int32_t id, std::string name,
                                                                     std::int32_t vdc,
                                                                     std::vector<std::string> initiators,
                                                                     std::vector<std::string> networks);
// Sets the group's name; 0 for an unknown id.
Result<std::uint64_t, DbError> rename_initiator_group(Tx& tx, std::int32_t id, std::string_view name);
// In one transaction of its own: the group's members replaced and its name set. True (nothing
// changed) when another group of the tenant has that name.
boost::asio::awaitable<Result<bool, DbError>> replace_initiator_group(PgPool pool, std::int32_t id, std::string name,
                                                                      std::vector<std::string> initiators,
                                                                      std::vector<std::string> networks);
// The group's networks, initiators and row. An unknown id deletes nothing and is no error.
Result<void, DbError> delete_initiator_group_cascade(Tx& tx, std::int32_t id);
// The same in one transaction of its own.
boost::asio::awaitable<Result<void, DbError>> delete_initiator_group_cascade(PgPool pool, std::int32_t id);

Result<std::optional<SanInitiatorGroupRow>, DbError> find_initiator_group_by_id(Tx& tx, std::int32_t id);
// The groups among `ids` that exist, in the order the database returns them.
Result<std::vector<SanInitiatorGroupRow>, DbError> find_initiator_groups_by_ids(Tx& tx,
                                                                               const std::vector<std::int32_t>& ids);
// The tenant's groups by ascending id.
Result<std::vector<SanInitiatorGroupRow>, DbError> list_initiator_groups_of_vdc(Tx& tx, std::int32_t vdc);
// Whether the tenant has a group of exactly that name (case-sensitive; a nameless group never
// matches). A test ahead of the create, not a guard.
Result<bool, DbError> initiator_group_name_exists(Tx& tx, std::int32_t vdc, std::string_view name);

// Whether the failure is the tenant already having a group of that name: the unique violation
// of initiator_group_vdc_name_key. A member's duplicate key is a database error like any other.
bool is_duplicate_initiator_group_error(const DbError& error);

Result<std::vector<std::string>, DbError> list_initiator_assignments(Tx& tx, std::int32_t group);
Result<std::vector<IpNetwork>, DbError> list_initiator_group_networks(Tx& tx, std::int32_t group);
// The distinct targets exported to the group, in ascending byte order.
Result<std::vector<std::string>, DbError> list_targets_of_initiator_group(Tx& tx, std::int32_t group);
// The same with the targets of the LUN mappings naming the group, those in progress included: a
// mapping reserves its row before it asks the controller for anything, the group's map among it.
Result<std::vector<std::string>, DbError> list_targets_using_initiator_group(Tx& tx, std::int32_t group);

// On the caller's transaction: all initiators in one insert, then all networks in another
// (none when a list is empty). A member already there, or named twice, is the unique violation
// of the member table's key; the networks are then not inserted.
Result<void, DbError> insert_initiator_group_members(Tx& tx, std::int32_t group,
                                                     const std::vector<std::string>& initiators,
                                                     const std::vector<std::string>& networks);

// Group id -> count from `sql` (a statement reading `ig` and `cnt` with the ids as $1); groups
// without rows are absent. No ids: no statement.
Result<std::map<std::int32_t, std::int64_t>, DbError> count_by_group(Tx& tx, std::string_view sql,
                                                                     const std::vector<std::int32_t>& ids);
Result<std::map<std::int32_t, std::int64_t>, DbError> count_initiator_assignments_by_group(
    Tx& tx, const std::vector<std::int32_t>& ids);
Result<std::map<std::int32_t, std::int64_t>, DbError> count_initiator_group_networks_by_group(
    Tx& tx, const std::vector<std::int32_t>& ids);

// ---- Pending groups ----------------------------------------------------------------------------
// A group is reserved before the SAN controller is asked to create it: its row, without members,
// carries the request that reserved it (rpc_id) until the controller's reply confirms it. Pending
// rows hold their name (the name key refuses a second group of it) but are no group yet: the
// reads below marked "confirmed" never see them.

// The pending row of a new group. A name the tenant already uses is the unique violation that
// is_duplicate_initiator_group_error recognises.
Result<void, DbError> insert_pending_initiator_group(Tx& tx, std::int32_t id, std::int32_t vdc, std::string_view name,
                                                     const core::Uuid& rpc_id);
// Marks the group (id, vdc, name) confirmed; 0 when no such row exists (released meanwhile).
Result<std::uint64_t, DbError> confirm_pending_initiator_group(Tx& tx, std::int32_t id, std::int32_t vdc,
                                                               std::string_view name);
// Removes the group's row while it is still pending; 0 when it is confirmed or gone.
Result<std::uint64_t, DbError> delete_pending_initiator_group(Tx& tx, std::int32_t id);
// The insert of a confirmed group row, for a reply whose pending row is gone.
Result<void, DbError> insert_initiator_group(Tx& tx, std::int32_t id, std::int32_t vdc, std::string_view name);
// Removes the pending groups whose request has an outcome in the journal (its reply never came
// and the time-out finalised it); the number removed.
Result<std::uint64_t, DbError> release_stale_pending_initiator_groups(Tx& tx);

// The confirmed group of that id, or none (pending rows included in none).
Result<std::optional<SanInitiatorGroupRow>, DbError> find_confirmed_initiator_group(Tx& tx, std::int32_t id);
// The tenant's confirmed groups by ascending id.
Result<std::vector<SanInitiatorGroupRow>, DbError> list_confirmed_initiator_groups_of_vdc(Tx& tx, std::int32_t vdc);
// Another group of the tenant (pending or confirmed) with exactly that name, other than `except`.
Result<bool, DbError> initiator_group_name_taken(Tx& tx, std::int32_t vdc, std::string_view name,
                                                 std::int32_t except);
// The group's members replaced, on the caller's transaction.
Result<void, DbError> delete_initiator_group_members(Tx& tx, std::int32_t group);

}  // namespace ndd::db::entities::target
