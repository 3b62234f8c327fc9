/*
 * Reads and writes the rights tables of the management schema, where roles hold privileges and
 * scope attributes, and users hold roles narrowed by stored scope values. A typical call binds its
 * arguments to a constant SQL statement and runs it on the caller's Tx; rows then pass through the
 * record type's decode, and failures come back as the DbError side of a Result. Only update_role
 * has its statement built at run time, from the table descriptor. Nothing is kept between calls,
 * so grouping several of them into one unit of work is up to whoever owns the transaction.
 */
#include "db/entities/rbac/tables.hpp"

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace ndd::db::entities::rbac {

namespace {

// update_role has its statement built from this list and decodes the returned row as a
// ManagementARoleRow, so the names must stay in step with those its decode reads.
constexpr std::array<ColumnDecl, 5> kARoleColumns = {
    {{"id"}, {"name"}, {"creator"}, {"created_ts"}, {"modified_ts"}}};
constexpr std::array<std::string_view, 1> kARoleKey = {"id"};
constexpr std::array<ColumnDecl, 3> kUserRoleColumns = {{{"user_id"}, {"role_id"}, {"granted_ts"}}};
constexpr std::array<std::string_view, 2> kUserRoleKey = {"user_id", "role_id"};
constexpr std::array<ColumnDecl, 4> kUserRoleScopeColumns = {{{"user_id"}, {"role_id"}, {"attr_id"}, {"value"}}};
// The value is part of the key, so one assignment may hold many values for one attribute; only an
// exact repeat of all four numbers collides.
constexpr std::array<std::string_view, 4> kUserRoleScopeKey = {"user_id", "role_id", "attr_id", "value"};

// Builds any record made of two 32-bit ids. R is filled by position, so `a` must name the column
// of its first member and `b` that of its second; swapped names would still compile and silently
// exchange the ids.
template <class R>
Result<R, DbError> two_ints(const Row& row, std::string_view p, std::string_view a, std::string_view b) {
  // The field calls give plain values and decoding makes the Result around them, so column reads
  // belong inside the lambda.
  return decoding([&] { return R{field<std::int32_t>(row, p, a), field<std::int32_t>(row, p, b)}; });
}

// The 32-bit column `column` of every row the statement returns for the role, in row order.
Result<std::vector<std::int32_t>, DbError> read_ids_of_role(Tx& tx, std::string_view sql, std::string_view column,
                                                           std::int32_t role_id) {
  // `sql` must take the role id as its only parameter and select a column called `column`, because
  // the loop below looks the value up by that name.
  auto rows = tx.exec(sql, role_id);
  if (!rows) return unexpected(rows.error().as(DbErrorKind::Query));
  // One decoding call spans the whole loop and the vector leaves it only at the end, so the caller
  // gets the complete list or an error, not a partial list.
  return decoding([&] {
    std::vector<std::int32_t> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) out.push_back(field<std::int32_t>(row, {}, column));
    return out;
  });
}

}  // namespace

// A const at namespace scope is private to its source file by default; the extern declarations in
// the header are what let other files link to these three descriptors.
const TableDecl kARoleTable{"management", "a_role", kARoleColumns, kARoleKey};
const TableDecl kUserRoleTable{"management", "user_role", kUserRoleColumns, kUserRoleKey};
const TableDecl kUserRoleScopeTable{"management", "user_role_scope", kUserRoleScopeColumns, kUserRoleScopeKey};

// ---- Decoders ---------------------------------------------------------------------------------

Result<ManagementMethodRow, DbError> ManagementMethodRow::decode(const Row& row, std::string_view p) {
  return decoding([&] { return ManagementMethodRow{field<std::int32_t>(row, p, "id"), field<std::string>(row, p, "name")}; });
}

Result<ManagementPrivilegeRow, DbError> ManagementPrivilegeRow::decode(const Row& row, std::string_view p) {
  return decoding(
      [&] { return ManagementPrivilegeRow{field<std::int32_t>(row, p, "id"), field<std::string>(row, p, "name")}; });
}

Result<ManagementPrivilegeScopeRow, DbError> ManagementPrivilegeScopeRow::decode(const Row& row, std::string_view p) {
  // The order follows the struct: privilege_id is its first member and attr_id its second.
  return two_ints<ManagementPrivilegeScopeRow>(row, p, "privilege_id", "attr_id");
}

Result<ManagementScopeAttributeRow, DbError> ManagementScopeAttributeRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return ManagementScopeAttributeRow{field<std::int32_t>(row, p, "id"), field<std::string>(row, p, "name"),
                                       field<bool>(row, p, "self_referencing")};
  });
}

Result<ManagementCategoryRow, DbError> ManagementCategoryRow::decode(const Row& row, std::string_view p) {
  return decoding(
      [&] { return ManagementCategoryRow{field<std::int32_t>(row, p, "id"), field<std::string>(row, p, "name")}; });
}

Result<ManagementPrivilegeCategoryRow, DbError> ManagementPrivilegeCategoryRow::decode(const Row& row,
                                                                                      std::string_view p) {
  return two_ints<ManagementPrivilegeCategoryRow>(row, p, "privilege_id", "category_id");
}

// creator and modified_ts are read as optionals because a role may have neither; the other three
// columns are expected to hold a value.
Result<ManagementARoleRow, DbError> ManagementARoleRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return ManagementARoleRow{field<std::int32_t>(row, p, "id"), field<std::string>(row, p, "name"),
                              field<std::optional<std::int32_t>>(row, p, "creator"),
                              field<Timestamp>(row, p, "created_ts"),
                              field<std::optional<Timestamp>>(row, p, "modified_ts")};
  });
}

Result<ManagementRolePrivilegeRow, DbError> ManagementRolePrivilegeRow::decode(const Row& row, std::string_view p) {
  return two_ints<ManagementRolePrivilegeRow>(row, p, "role_id", "privilege_id");
}

Result<ManagementRoleScopesRow, DbError> ManagementRoleScopesRow::decode(const Row& row, std::string_view p) {
  return two_ints<ManagementRoleScopesRow>(row, p, "role_id", "attr_id");
}

Result<ManagementMethodPrivilegeRow, DbError> ManagementMethodPrivilegeRow::decode(const Row& row,
                                                                                  std::string_view p) {
  return two_ints<ManagementMethodPrivilegeRow>(row, p, "method_id", "privilege_id");
}

// granted_ts is decoded as a LocalTimestamp, whereas the times of a role are Timestamps, so the
// two are different types to callers.
Result<ManagementUserRoleRow, DbError> ManagementUserRoleRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return ManagementUserRoleRow{field<std::int32_t>(row, p, "user_id"), field<std::int32_t>(row, p, "role_id"),
                                 field<LocalTimestamp>(row, p, "granted_ts")};
  });
}

// Four members of the same type are filled by position, so the compiler won't notice if two of
// these reads change places; keep them in the struct's order.
Result<ManagementUserRoleScopeRow, DbError> ManagementUserRoleScopeRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return ManagementUserRoleScopeRow{field<std::int32_t>(row, p, "user_id"), field<std::int32_t>(row, p, "role_id"),
                                      field<std::int32_t>(row, p, "attr_id"), field<std::int32_t>(row, p, "value")};
  });
}

// ---- Catalogue --------------------------------------------------------------------------------

constexpr std::string_view kListMethods = "SELECT id, name FROM management.method ORDER BY id";

// read_all is told the record type, whose decode reads columns by name; the SELECT list therefore
// has to offer the names that decode asks for. The same holds for the other listing functions.
Result<std::vector<ManagementMethodRow>, DbError> list_methods(Tx& tx) {
  return read_all<ManagementMethodRow>(tx, kListMethods);
}

constexpr std::string_view kListPrivileges = "SELECT id, name FROM management.privilege ORDER BY id";

Result<std::vector<ManagementPrivilegeRow>, DbError> list_privileges(Tx& tx) {
  return read_all<ManagementPrivilegeRow>(tx, kListPrivileges);
}

constexpr std::string_view kListPrivilegesByIds =
    "SELECT id, name FROM management.privilege WHERE id = ANY($1) ORDER BY id";

// ANY only tests membership, so neither the order nor repeats in `ids` affect the result. With ids
// {9, 5, 5} and no privilege 9 stored, the answer is the single row of privilege 5.
Result<std::vector<ManagementPrivilegeRow>, DbError> list_privileges_by_ids(Tx& tx,
                                                                          const std::vector<std::int32_t>& ids) {
  // An empty array would match no row anyway, so the early return gives the same answer without a
  // round trip.
  if (ids.empty()) return std::vector<ManagementPrivilegeRow>{};
  return read_all<ManagementPrivilegeRow>(tx, kListPrivilegesByIds, ids);
}

constexpr std::string_view kListPrivilegeScopes =
    "SELECT privilege_id, attr_id FROM management.privilege_scope ORDER BY privilege_id, attr_id";

// Sorting by both columns keeps the attributes of one privilege next to each other, so a caller
// can group them in a single pass.
Result<std::vector<ManagementPrivilegeScopeRow>, DbError> list_privilege_scopes(Tx& tx) {
  return read_all<ManagementPrivilegeScopeRow>(tx, kListPrivilegeScopes);
}

constexpr std::string_view kListMethodPrivileges =
    "SELECT method_id, privilege_id FROM management.method_privilege ORDER BY method_id, privilege_id";

Result<std::vector<ManagementMethodPrivilegeRow>, DbError> list_method_privileges(Tx& tx) {
  return read_all<ManagementMethodPrivilegeRow>(tx, kListMethodPrivileges);
}

constexpr std::string_view kListCategories = "SELECT id, name FROM management.category ORDER BY id";

Result<std::vector<ManagementCategoryRow>, DbError> list_categories(Tx& tx) {
  return read_all<ManagementCategoryRow>(tx, kListCategories);
}

constexpr std::string_view kListScopeAttributes =
    "SELECT id, name, self_referencing FROM management.scope_attribute ORDER BY id";

Result<std::vector<ManagementScopeAttributeRow>, DbError> list_scope_attributes(Tx& tx) {
  return read_all<ManagementScopeAttributeRow>(tx, kListScopeAttributes);
}

constexpr std::string_view kListPrivilegeCategories =
    "SELECT privilege_id, category_id FROM management.privilege_category ORDER BY privilege_id, category_id";

Result<std::vector<ManagementPrivilegeCategoryRow>, DbError> list_privilege_categories(Tx& tx) {
  return read_all<ManagementPrivilegeCategoryRow>(tx, kListPrivilegeCategories);
}

// ---- Roles ------------------------------------------------------------------------------------

constexpr std::string_view kFindRoleById =
    "SELECT id, name, creator, created_ts, modified_ts FROM management.a_role WHERE id = $1 LIMIT 1";

// A missing role is an empty optional inside a successful Result, not an error; callers have to
// test both layers, as update_role does.
Result<std::optional<ManagementARoleRow>, DbError> find_role_by_id(Tx& tx, std::int32_t id) {
  return read_one<ManagementARoleRow>(tx, kFindRoleById, id);
}

constexpr std::string_view kFindRolesByName =
    "SELECT id, name, creator, created_ts, modified_ts FROM management.a_role WHERE name = $1 ORDER BY id";

// Several roles may share a name, hence a vector. Ordering by id makes the first element the same
// role on repeated calls while the data is unchanged.
Result<std::vector<ManagementARoleRow>, DbError> find_roles_by_name(Tx& tx, std::string_view name) {
  return read_all<ManagementARoleRow>(tx, kFindRolesByName, name);
}

constexpr std::string_view kListRoles =
    "SELECT id, name, creator, created_ts, modified_ts FROM management.a_role ORDER BY id";

Result<std::vector<ManagementARoleRow>, DbError> list_roles(Tx& tx) {
  return read_all<ManagementARoleRow>(tx, kListRoles);
}

// created_ts and modified_ts are not in the column list, so the table's own defaults decide them.
constexpr std::string_view kInsertRole = "INSERT INTO management.a_role (name, creator) VALUES ($1, $2) RETURNING id";

Result<std::int32_t, DbError> insert_role(Tx& tx, const NewARole& role) {
  // insert_one_record needs a record type with a decode; this local one exists just to read the id
  // that RETURNING sends back.
  struct Key {
    std::int32_t id;
    static Result<Key, DbError> decode(const Row& row, std::string_view p) {
      return decoding([&] { return Key{field<std::int32_t>(row, p, "id")}; });
    }
  };
  auto key = insert_one_record<Key>(tx, kInsertRole, {Param(role.name), Param(role.creator)});
  if (!key) return unexpected(std::move(key.error()));
  return key->id;
}

// Collects the changed columns in `set` and their values in `params`, pushing to both in the same
// order so that the two lists line up. Changing name and modified_ts gives set = {name,
// modified_ts} and params = {name, time, id}, which makes the id the third bound value. A new
// updatable column needs both pushes, placed before the id is added.
Result<ManagementARoleRow, DbError> update_role(Tx& tx, std::int32_t id, const ARoleChanges& changes) {
  std::vector<Assign> set;
  std::vector<Param> params;
  if (changes.name) {
    set.push_back({"name"});
    params.emplace_back(*changes.name);
  }
  // The outer optional says whether to touch the column and the inner one is the new value: unset
  // leaves the creator as it is, while a set outer with an empty inner clears it.
  if (changes.creator) {
    set.push_back({"creator"});
    params.emplace_back(*changes.creator);
  }
  // This function adds no time of its own, so a caller that wants the change recorded must pass
  // modified_ts along with it.
  if (changes.modified_ts) {
    set.push_back({"modified_ts"});
    params.emplace_back(*changes.modified_ts);
  }
  // SQL has no UPDATE with an empty SET list, so a call without changes becomes a plain read. A
  // missing role is reported as not_updated here too, so callers see one kind of failure whether
  // or not they changed something.
  if (set.empty()) {
    auto found = find_role_by_id(tx, id);
    if (!found) return unexpected(std::move(found.error()));
    if (!*found) return unexpected(DbError::not_updated());
    // The first dereference opens the Result and the second the optional; both were checked just
    // above.
    return std::move(**found);
  }
  // The id goes in last because the WHERE value follows the SET values.
  params.emplace_back(id);
  const Where where[] = {{"id"}};
  return update_one_record<ManagementARoleRow>(tx, build_update(kARoleTable, set, where, Returning::Row), params);
}

// ---- Privileges and scopes of roles -----------------------------------------------------------

constexpr std::string_view kListRolePrivileges =
    "SELECT role_id, privilege_id FROM management.role_privilege ORDER BY role_id, privilege_id";

Result<std::vector<ManagementRolePrivilegeRow>, DbError> list_role_privileges(Tx& tx) {
  return read_all<ManagementRolePrivilegeRow>(tx, kListRolePrivileges);
}

constexpr std::string_view kListRolePrivilegesOfRole =
    "SELECT privilege_id FROM management.role_privilege WHERE role_id = $1 ORDER BY privilege_id";

// The statement returns a single column, so the ids are read directly instead of through a record
// type; the name passed here must match the selected column.
Result<std::vector<std::int32_t>, DbError> list_role_privileges_of_role(Tx& tx, std::int32_t role_id) {
  return read_ids_of_role(tx, kListRolePrivilegesOfRole, "privilege_id", role_id);
}

constexpr std::string_view kDeleteRolePrivileges =
    "DELETE FROM management.role_privilege WHERE role_id = $1 AND privilege_id = ANY($2)";

// The count is of rows removed, not of ids given: {3, 3, 8} on a role that holds only privilege 3
// returns 1.
Result<std::uint64_t, DbError> delete_role_privileges(Tx& tx, std::int32_t role_id,
                                                      const std::vector<std::int32_t>& privilege_ids) {
  if (privilege_ids.empty()) return std::uint64_t{0};
  return rows_affected(tx, kDeleteRolePrivileges, role_id, privilege_ids);
}

constexpr std::string_view kListRoleScopes =
    "SELECT role_id, attr_id FROM management.role_scopes ORDER BY role_id, attr_id";

Result<std::vector<ManagementRoleScopesRow>, DbError> list_role_scopes(Tx& tx) {
  return read_all<ManagementRoleScopesRow>(tx, kListRoleScopes);
}

constexpr std::string_view kListRoleScopesOfRole =
    "SELECT attr_id FROM management.role_scopes WHERE role_id = $1 ORDER BY attr_id";

Result<std::vector<std::int32_t>, DbError> list_role_scopes_of_role(Tx& tx, std::int32_t role_id) {
  return read_ids_of_role(tx, kListRoleScopesOfRole, "attr_id", role_id);
}

constexpr std::string_view kFindRoleScope =
    "SELECT role_id, attr_id FROM management.role_scopes WHERE role_id = $1 AND attr_id = $2 LIMIT 1";

// An empty optional means the role does not carry the attribute.
Result<std::optional<ManagementRoleScopesRow>, DbError> find_role_scope(Tx& tx, std::int32_t role_id,
                                                                       std::int32_t attr_id) {
  return read_one<ManagementRoleScopesRow>(tx, kFindRoleScope, role_id, attr_id);
}

// The pairs travel as two bound arrays, never as statement text.
constexpr std::string_view kInsertRoleScopes =
    "INSERT INTO management.role_scopes (role_id, attr_id) "
    "SELECT role_id, attr_id FROM unnest($1::int4[], $2::int4[]) AS t(role_id, attr_id) "
    "ON CONFLICT DO NOTHING";

// Splits the pairs into two arrays that unnest walks side by side, so the statement has two
// parameters however many pairs there are. For (7,1), (7,2), (7,1) the arrays are {7,7,7} and
// {1,2,1}; on a role without scopes that adds two rows and returns 2, the repeat being skipped by
// ON CONFLICT.
Result<std::uint64_t, DbError> insert_role_scopes(Tx& tx, const std::vector<ManagementRoleScopesRow>& pairs) {
  if (pairs.empty()) return std::uint64_t{0};
  std::vector<std::int32_t> roles;
  std::vector<std::int32_t> attrs;
  roles.reserve(pairs.size());
  attrs.reserve(pairs.size());
  // Both arrays grow together and stay equally long. This matters because unnest pads a shorter
  // array with NULLs, which would form broken pairs.
  for (const auto& p : pairs) {
    roles.push_back(p.role_id);
    attrs.push_back(p.attr_id);
  }
  return rows_affected(tx, kInsertRoleScopes, roles, attrs);
}

constexpr std::string_view kDeleteRoleScopes = "DELETE FROM management.role_scopes WHERE role_id = $1";

// The statement touches role_scopes only. Values that users already have under this role sit in
// user_role_scope and are not part of this delete.
Result<std::uint64_t, DbError> delete_role_scopes(Tx& tx, std::int32_t role_id) {
  return rows_affected(tx, kDeleteRoleScopes, role_id);
}

constexpr std::string_view kInsertRolePrivileges =
    "INSERT INTO management.role_privilege (role_id, privilege_id) "
    "SELECT $1::int4, privilege_id FROM unnest($2::int4[]) AS t(privilege_id) "
    "ON CONFLICT DO NOTHING";

// The role id is one scalar that the SELECT repeats beside each element of the single array.
// Adding {10, 11, 10} to a role that already holds 11 inserts one row and returns 1.
Result<std::uint64_t, DbError> insert_role_privileges(Tx& tx, std::int32_t role_id,
                                                      const std::vector<std::int32_t>& privilege_ids) {
  if (privilege_ids.empty()) return std::uint64_t{0};
  return rows_affected(tx, kInsertRolePrivileges, role_id, privilege_ids);
}

// The dependent rows go first within the same statement; the foreign keys are checked at its end.
constexpr std::string_view kDeleteRoleWithReferences =
    "WITH d_scope AS (DELETE FROM management.user_role_scope WHERE role_id = $1), "
    "d_ur AS (DELETE FROM management.user_role WHERE role_id = $1), "
    "d_rp AS (DELETE FROM management.role_privilege WHERE role_id = $1), "
    "d_ra AS (DELETE FROM management.role_scopes WHERE role_id = $1) "
    "DELETE FROM management.a_role WHERE id = $1";

// PostgreSQL runs the deletes in the WITH list even though the main statement does not refer to
// them, but counts only the rows of the main DELETE. The result is thus 1 for a role that existed,
// however many privileges and assignments went with it, and 0 if there was no such role; leftover
// references to that id are removed even then.
Result<std::uint64_t, DbError> delete_role_with_references(Tx& tx, std::int32_t role_id) {
  return rows_affected(tx, kDeleteRoleWithReferences, role_id);
}

// ---- Role assignments -------------------------------------------------------------------------

constexpr std::string_view kFindUserRole =
    "SELECT user_id, role_id, granted_ts FROM management.user_role WHERE user_id = $1 AND role_id = $2 LIMIT 1";

Result<std::optional<ManagementUserRoleRow>, DbError> find_user_role(Tx& tx, std::int32_t user_id,
                                                                    std::int32_t role_id) {
  return read_one<ManagementUserRoleRow>(tx, kFindUserRole, user_id, role_id);
}

constexpr std::string_view kInsertUserRole =
    "INSERT INTO management.user_role (user_id, role_id) VALUES ($1, $2) ON CONFLICT (user_id, role_id) DO NOTHING";

// granted_ts is left to the table's default, since the statement supplies only the two ids.
Result<bool, DbError> insert_user_role(Tx& tx, std::int32_t user_id, std::int32_t role_id) {
  auto n = rows_affected(tx, kInsertUserRole, user_id, role_id);
  if (!n) return unexpected(std::move(n.error()));
  // ON CONFLICT DO NOTHING affects no row when the user already has the role, so false means
  // "already granted" and is not a failure.
  return *n == 1;
}

constexpr std::string_view kDeleteUserRoles =
    "DELETE FROM management.user_role WHERE user_id = $1 AND ($2::int4 IS NULL OR role_id = $2)";

// An empty role_id is bound as NULL, which makes the first half of the OR true and removes every
// role of the user, so pass it empty only when that is wanted. The statement deletes from
// user_role alone; scope values have their own deletes, delete_user_role_scopes_of_user for the
// first case and delete_user_role_scopes_of_assignment for a single role.
Result<std::uint64_t, DbError> delete_user_roles(Tx& tx, std::int32_t user_id, std::optional<std::int32_t> role_id) {
  return rows_affected(tx, kDeleteUserRoles, user_id, role_id);
}

constexpr std::string_view kFindUserRoleScope =
    "SELECT user_id, role_id, attr_id, value FROM management.user_role_scope "
    "WHERE user_id = $1 AND role_id = $2 AND attr_id = $3 AND value = $4 LIMIT 1";

// The four members are the complete key, so this is in effect an existence test: a found row
// equals the key passed in.
Result<std::optional<ManagementUserRoleScopeRow>, DbError> find_user_role_scope(
    Tx& tx, const ManagementUserRoleScopeRow& key) {
  return read_one<ManagementUserRoleScopeRow>(tx, kFindUserRoleScope, key.user_id, key.role_id, key.attr_id,
                                              key.value);
}

constexpr std::string_view kInsertUserRoleScope =
    "INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES ($1, $2, $3, $4) "
    "RETURNING user_id, role_id, attr_id, value";

// Unlike the other inserts on assignments and role links, this one has no ON CONFLICT clause, so a
// repeated value surfaces as an error. PostgreSQL then refuses further statements in the
// transaction until a rollback, whole or to a savepoint; a caller that wants to carry on can look
// first with find_user_role_scope.
Result<ManagementUserRoleScopeRow, DbError> insert_user_role_scope(Tx& tx, const ManagementUserRoleScopeRow& row) {
  auto rows = tx.execute(kInsertUserRoleScope, row.user_id, row.role_id, row.attr_id, row.value);
  // The error goes out unchanged, so that is_user_role_scope_conflict can still recognise the
  // violated constraint in it.
  if (!rows) return unexpected(std::move(rows.error()));
  auto first = rows->first();
  if (!first) return unexpected(DbError::not_inserted());
  return ManagementUserRoleScopeRow::decode(*first, {});
}

// The test is tied to this one constraint by name; a unique violation of another constraint gives
// false and should be handled as an ordinary error.
bool is_user_role_scope_conflict(const DbError& error) { return is_unique_violation_of(error, kUserRoleScopePkey); }

// The literal 1 is the same attribute as kVdcScopeAttribute and must change with it. The attribute
// test is needed because values of different attributes share one column: for vDC 12 the row
// (attribute 1, value 12) goes, while (attribute 2, value 12) stays.
constexpr std::string_view kDeleteUserRoleScopesOfVdc =
    "DELETE FROM management.user_role_scope WHERE attr_id = 1 AND value = $1";

// The assignments themselves remain in user_role. A vDC-limited role that loses its last value
// this way no longer appears in list_user_role_vdcs.
Result<std::uint64_t, DbError> delete_user_role_scopes_of_vdc(Tx& tx, std::int32_t vdc_id) {
  return rows_affected(tx, kDeleteUserRoleScopesOfVdc, vdc_id);
}

constexpr std::string_view kDeleteUserRoleScopesOfUser = "DELETE FROM management.user_role_scope WHERE user_id = $1";

Result<std::uint64_t, DbError> delete_user_role_scopes_of_user(Tx& tx, std::int32_t user_id) {
  return rows_affected(tx, kDeleteUserRoleScopesOfUser, user_id);
}

constexpr std::string_view kDeleteUserRoleScopesOfAssignment =
    "DELETE FROM management.user_role_scope WHERE user_id = $1 AND role_id = $2";

// Removes values of every attribute for this user and role, and leaves the role assignment itself
// in place.
Result<std::uint64_t, DbError> delete_user_role_scopes_of_assignment(Tx& tx, std::int32_t user_id,
                                                                     std::int32_t role_id) {
  return rows_affected(tx, kDeleteUserRoleScopesOfAssignment, user_id, role_id);
}

constexpr std::string_view kDeleteUserRoleScope =
    "DELETE FROM management.user_role_scope WHERE user_id = $1 AND role_id = $2 AND attr_id = $3 AND value = $4";

Result<std::uint64_t, DbError> delete_user_role_scope(Tx& tx, const ManagementUserRoleScopeRow& key) {
  return rows_affected(tx, kDeleteUserRoleScope, key.user_id, key.role_id, key.attr_id, key.value);
}

constexpr std::string_view kCountUserRoleScopesOfAssignment =
    "SELECT count(*) AS n FROM management.user_role_scope WHERE user_id = $1 AND role_id = $2";

Result<std::int64_t, DbError> count_user_role_scopes_of_assignment(Tx& tx, std::int32_t user_id,
                                                                   std::int32_t role_id) {
  // Gives read_one a record to decode the aggregate into; count(*) is a 64-bit integer in
  // PostgreSQL, hence std::int64_t.
  struct Count {
    std::int64_t n = 0;
    static Result<Count, DbError> decode(const Row& row, std::string_view p) {
      return decoding([&] { return Count{field<std::int64_t>(row, p, "n")}; });
    }
  };
  auto c = read_one<Count>(tx, kCountUserRoleScopesOfAssignment, user_id, role_id);
  if (!c) return unexpected(std::move(c.error()));
  // A count without GROUP BY yields one row even when nothing matches, so an assignment without
  // values arrives as n = 0; the fallback covers an empty optional with the same answer.
  return *c ? (*c)->n : 0;
}

// ---- What a user holds ------------------------------------------------------------------------

Result<PrivilegeGrantRow, DbError> PrivilegeGrantRow::decode(const Row& row, std::string_view p) {
  // attr_id and value are NULL together in the unscoped branch of the query, so both are
  // optionals; the other two branches fill them.
  return decoding([&] {
    return PrivilegeGrantRow{field<std::int32_t>(row, p, "role_id"), field<std::int32_t>(row, p, "privilege_id"),
                             field<std::optional<std::int32_t>>(row, p, "attr_id"),
                             field<std::optional<std::int32_t>>(row, p, "value"),
                             field<bool>(row, p, "self_referencing")};
  });
}

// The three kinds of grant of the permission check, for every privilege rather than those of one
// method: a stored scope value, a self-referencing attribute, an unscoped grant.
constexpr std::string_view kPrivilegeGrantsOfUser = R"(
SELECT ur.role_id, rp.privilege_id, ps.attr_id, urs.value, false AS self_referencing
  FROM management.user_role ur
  JOIN management.role_privilege rp ON rp.role_id = ur.role_id
  JOIN management.privilege_scope ps ON ps.privilege_id = rp.privilege_id
  JOIN management.scope_attribute sa ON sa.id = ps.attr_id AND sa.self_referencing = false
  JOIN management.user_role_scope urs
    ON urs.user_id = ur.user_id AND urs.role_id = ur.role_id AND urs.attr_id = ps.attr_id
 WHERE ur.user_id = $1
UNION ALL
SELECT ur.role_id, rp.privilege_id, ps.attr_id, ur.user_id AS value, true AS self_referencing
  FROM management.user_role ur
  JOIN management.role_privilege rp ON rp.role_id = ur.role_id
  JOIN management.privilege_scope ps ON ps.privilege_id = rp.privilege_id
  JOIN management.scope_attribute sa ON sa.id = ps.attr_id AND sa.self_referencing = true
 WHERE ur.user_id = $1
UNION ALL
SELECT ur.role_id, rp.privilege_id, NULL::integer AS attr_id, NULL::integer AS value, false AS self_referencing
  FROM management.user_role ur
  JOIN management.role_privilege rp ON rp.role_id = ur.role_id
 WHERE ur.user_id = $1
   AND (NOT EXISTS (SELECT 1 FROM management.privilege_scope ps WHERE ps.privilege_id = rp.privilege_id)
        OR NOT EXISTS (SELECT 1 FROM management.user_role_scope urs
                        WHERE urs.user_id = ur.user_id AND urs.role_id = ur.role_id))
   AND (NOT EXISTS (SELECT 1 FROM management.role_scopes rs WHERE rs.role_id = ur.role_id)
        OR EXISTS (SELECT 1 FROM management.user_role_scope urs
                    WHERE urs.user_id = ur.user_id AND urs.role_id = ur.role_id)))";

// The third branch depends on the assignment's stored values. If it has some, only privileges
// without scope attributes are granted unscoped. If it has none, each privilege of the role is
// granted unscoped, provided the role carries no scope attribute; otherwise that branch gives
// nothing. Say user 5 has role 2 with values 12 and 13 for attribute 1: a privilege scoped by
// attribute 1 gives two rows, one per value, and a privilege without attributes gives one row with
// neither attribute nor value.
Result<std::vector<PrivilegeGrantRow>, DbError> list_privilege_grants_of_user(Tx& tx, std::int32_t user_id) {
  // user_id is bound once though all three branches use $1. UNION ALL keeps their rows apart, so a
  // self-referencing privilege of an unscoped role without values appears twice: once with the
  // user's id as its value and once unscoped.
  return read_all<PrivilegeGrantRow>(tx, kPrivilegeGrantsOfUser, user_id);
}

// ---- Role assignments as the listing methods show them ----------------------------------------

Result<UserRoleVdcRow, DbError> UserRoleVdcRow::decode(const Row& row, std::string_view p) {
  // The ids and names are read as plain values because the query replaces a missing vDC with 0 and
  // an empty name.
  return decoding([&] {
    return UserRoleVdcRow{field<bool>(row, p, "gi_account"), field<std::int32_t>(row, p, "role_id"),
                          field<std::int32_t>(row, p, "vdc_id"), field<std::string>(row, p, "role_name"),
                          field<std::string>(row, p, "vdc_name")};
  });
}

// $1 the vDC scope attribute, $2 the user.
constexpr std::string_view kUserRoleVdcs = R"(
SELECT u.gi_account AS gi_account, ur.role_id AS role_id,
       CASE WHEN ra.role_id IS NULL THEN 0 ELSE COALESCE(urs.value, 0) END AS vdc_id,
       r.name AS role_name, COALESCE(v.name, '') AS vdc_name
  FROM management.user_role ur
  JOIN management.an_user u ON u.id = ur.user_id
  JOIN management.a_role r ON r.id = ur.role_id
  LEFT JOIN management.role_scopes ra ON ra.role_id = ur.role_id AND ra.attr_id = $1
  LEFT JOIN management.user_role_scope urs
    ON urs.user_id = ur.user_id AND urs.role_id = ur.role_id AND urs.attr_id = $1
  LEFT JOIN management.vdc v ON v.id = urs.value
 WHERE ur.user_id = $2 AND (ra.role_id IS NULL OR urs.user_id IS NOT NULL)
 ORDER BY vdc_id, ur.role_id)";

// The join on role_scopes decides whether a role is limited to vDCs, and the WHERE clause drops a
// limited role that has no value. With role 3 limited and valued 12 and 13, role 4 unlimited
// without values, and role 6 limited without values, the rows are (vDC 0, role 4), (12, 3), (13,
// 3), and role 6 is absent.
Result<std::vector<UserRoleVdcRow>, DbError> list_user_role_vdcs(Tx& tx, std::int32_t user_id) {
  // The attribute is $1 and the user $2. Both are 32-bit integers, so exchanging them would
  // compile and query the wrong user.
  return read_all<UserRoleVdcRow>(tx, kUserRoleVdcs, kVdcScopeAttribute, user_id);
}

Result<UserRoleGrantRow, DbError> UserRoleGrantRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return UserRoleGrantRow{field<std::int32_t>(row, p, "role_id"),
                            field<std::optional<std::int32_t>>(row, p, "attr_id"),
                            field<std::optional<std::int32_t>>(row, p, "value")};
  });
}

// The LEFT JOINs keep roles that lack attributes or values. A role with attributes 1 and 2 whose
// user has only value 12 for attribute 1 gives (1, 12) and (2, none). A role without attributes
// gives one row with neither, since a NULL attr_id matches no stored value. PostgreSQL sorts NULLs
// last in ascending order.
constexpr std::string_view kUserRoleGrants = R"(
SELECT ur.role_id, rs.attr_id, urs.value
  FROM management.user_role ur
  LEFT JOIN management.role_scopes rs ON rs.role_id = ur.role_id
  LEFT JOIN management.user_role_scope urs
    ON urs.user_id = ur.user_id AND urs.role_id = ur.role_id AND urs.attr_id = rs.attr_id
 WHERE ur.user_id = $1
 ORDER BY ur.role_id, rs.attr_id, urs.value)";

Result<std::vector<UserRoleGrantRow>, DbError> list_user_role_grants(Tx& tx, std::int32_t user_id) {
  return read_all<UserRoleGrantRow>(tx, kUserRoleGrants, user_id);
}

Result<UserRoleIdRow, DbError> UserRoleIdRow::decode(const Row& row, std::string_view p) {
  return decoding(
      [&] { return UserRoleIdRow{field<std::int32_t>(row, p, "vdc_id"), field<std::int32_t>(row, p, "role_id")}; });
}

// The literal 1 is again the vDC attribute of kVdcScopeAttribute. role_scopes is not consulted, so
// a vDC-limited role without a value is listed here under 0, whereas list_user_role_vdcs leaves it
// out. ORDER BY 1, 2 refers to positions in the SELECT list, so reordering the columns would
// change the sort.
constexpr std::string_view kUserRoleIds = R"(
SELECT COALESCE(urs.value, 0) AS vdc_id, ur.role_id AS role_id
  FROM management.user_role ur
  LEFT JOIN management.user_role_scope urs
    ON urs.user_id = ur.user_id AND urs.role_id = ur.role_id AND urs.attr_id = 1
 WHERE ur.user_id = $1
 ORDER BY 1, 2)";

Result<std::vector<UserRoleIdRow>, DbError> list_user_role_ids(Tx& tx, std::int32_t user_id) {
  return read_all<UserRoleIdRow>(tx, kUserRoleIds, user_id);
}

// vdc_name is an optional here, unlike in UserRoleVdcRow, because this query passes the joined
// name through without replacing NULL.
Result<UserRoleMapRow, DbError> UserRoleMapRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return UserRoleMapRow{field<std::int32_t>(row, p, "user_id"),
                          field<std::optional<std::string>>(row, p, "name"),
                          field<std::optional<std::string>>(row, p, "fullname"),
                          field<Timestamp>(row, p, "created"),
                          field<std::optional<Timestamp>>(row, p, "modified"),
                          field<std::int32_t>(row, p, "role_id"),
                          field<std::int32_t>(row, p, "vdc_id"),
                          field<std::string>(row, p, "role_name"),
                          field<std::optional<std::string>>(row, p, "vdc_name")};
  });
}

// $1 the vDC scope attribute.
constexpr std::string_view kActiveUserRoleVdcs = R"(
SELECT u.id AS user_id, u.name AS name, u.fullname AS fullname, u.created AS created, u.modified AS modified,
       ur.role_id AS role_id,
       CASE WHEN ra.role_id IS NULL THEN 0 ELSE COALESCE(urs.value, 0) END AS vdc_id,
       r.name AS role_name, v.name AS vdc_name
  FROM management.an_user u
  JOIN management.user_role ur ON ur.user_id = u.id
  JOIN management.a_role r ON r.id = ur.role_id
  LEFT JOIN management.role_scopes ra ON ra.role_id = ur.role_id AND ra.attr_id = $1
  LEFT JOIN management.user_role_scope urs
    ON urs.user_id = ur.user_id AND urs.role_id = ur.role_id AND urs.attr_id = $1
  LEFT JOIN management.vdc v ON v.id = urs.value
 WHERE u.active = true AND (ra.role_id IS NULL OR urs.user_id IS NOT NULL)
 ORDER BY u.id)";

// Users without any role do not appear, because user_role is an inner join. Sorting is by user id
// alone: the rows of one user are adjacent, but their order among themselves is not fixed, so
// callers must not rely on it.
Result<std::vector<UserRoleMapRow>, DbError> list_active_user_role_vdcs(Tx& tx) {
  return read_all<UserRoleMapRow>(tx, kActiveUserRoleVdcs, kVdcScopeAttribute);
}

}  // namespace ndd::db::entities::rbac
