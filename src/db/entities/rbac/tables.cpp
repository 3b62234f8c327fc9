#include "db/entities/rbac/tables.hpp"

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace ndd::db::entities::rbac {

namespace {

constexpr std::array<ColumnDecl, 5> kARoleColumns = {
    {{"id"}, {"name"}, {"creator"}, {"created_ts"}, {"modified_ts"}}};
constexpr std::array<std::string_view, 1> kARoleKey = {"id"};
constexpr std::array<ColumnDecl, 3> kUserRoleColumns = {{{"user_id"}, {"role_id"}, {"granted_ts"}}};
constexpr std::array<std::string_view, 2> kUserRoleKey = {"user_id", "role_id"};
constexpr std::array<ColumnDecl, 4> kUserRoleScopeColumns = {{{"user_id"}, {"role_id"}, {"attr_id"}, {"value"}}};
constexpr std::array<std::string_view, 4> kUserRoleScopeKey = {"user_id", "role_id", "attr_id", "value"};

template <class R>
Result<R, DbError> two_ints(const Row& row, std::string_view p, std::string_view a, std::string_view b) {
  return decoding([&] { return R{field<std::int32_t>(row, p, a), field<std::int32_t>(row, p, b)}; });
}

}  // namespace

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

Result<ManagementUserRoleRow, DbError> ManagementUserRoleRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return ManagementUserRoleRow{field<std::int32_t>(row, p, "user_id"), field<std::int32_t>(row, p, "role_id"),
                                 field<LocalTimestamp>(row, p, "granted_ts")};
  });
}

Result<ManagementUserRoleScopeRow, DbError> ManagementUserRoleScopeRow::decode(const Row& row, std::string_view p) {
  return decoding([&] {
    return ManagementUserRoleScopeRow{field<std::int32_t>(row, p, "user_id"), field<std::int32_t>(row, p, "role_id"),
                                      field<std::int32_t>(row, p, "attr_id"), field<std::int32_t>(row, p, "value")};
  });
}

// ---- Catalogue --------------------------------------------------------------------------------

constexpr std::string_view kListMethods = "SELECT id, name FROM management.method ORDER BY id";

Result<std::vector<ManagementMethodRow>, DbError> list_methods(Tx& tx) {
  return read_all<ManagementMethodRow>(tx, kListMethods);
}

constexpr std::string_view kListPrivileges = "SELECT id, name FROM management.privilege ORDER BY id";

Result<std::vector<ManagementPrivilegeRow>, DbError> list_privileges(Tx& tx) {
  return read_all<ManagementPrivilegeRow>(tx, kListPrivileges);
}

constexpr std::string_view kListPrivilegesByIds =
    "SELECT id, name FROM management.privilege WHERE id = ANY($1) ORDER BY id";

Result<std::vector<ManagementPrivilegeRow>, DbError> list_privileges_by_ids(Tx& tx,
                                                                          const std::vector<std::int32_t>& ids) {
  if (ids.empty()) return std::vector<ManagementPrivilegeRow>{};
  return read_all<ManagementPrivilegeRow>(tx, kListPrivilegesByIds, ids);
}

constexpr std::string_view kListPrivilegeScopes =
    "SELECT privilege_id, attr_id FROM management.privilege_scope ORDER BY privilege_id, attr_id";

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

Result<std::optional<ManagementARoleRow>, DbError> find_role_by_id(Tx& tx, std::int32_t id) {
  return read_one<ManagementARoleRow>(tx, kFindRoleById, id);
}

constexpr std::string_view kFindRolesByName =
    "SELECT id, name, creator, created_ts, modified_ts FROM management.a_role WHERE name = $1 ORDER BY id";

Result<std::vector<ManagementARoleRow>, DbError> find_roles_by_name(Tx& tx, std::string_view name) {
  return read_all<ManagementARoleRow>(tx, kFindRolesByName, name);
}

constexpr std::string_view kListRoles =
    "SELECT id, name, creator, created_ts, modified_ts FROM management.a_role ORDER BY id";

Result<std::vector<ManagementARoleRow>, DbError> list_roles(Tx& tx) {
  return read_all<ManagementARoleRow>(tx, kListRoles);
}

constexpr std::string_view kInsertRole = "INSERT INTO management.a_role (name, creator) VALUES ($1, $2) RETURNING id";

Result<std::int32_t, DbError> insert_role(Tx& tx, const NewARole& role) {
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

Result<ManagementARoleRow, DbError> update_role(Tx& tx, std::int32_t id, const ARoleChanges& changes) {
  std::vector<Assign> set;
  std::vector<Param> params;
  if (changes.name) {
    set.push_back({"name"});
    params.emplace_back(*changes.name);
  }
  if (changes.creator) {
    set.push_back({"creator"});
    params.emplace_back(*changes.creator);
  }
  if (changes.modified_ts) {
    set.push_back({"modified_ts"});
    params.emplace_back(*changes.modified_ts);
  }
  if (set.empty()) {
    auto found = find_role_by_id(tx, id);
    if (!found) return unexpected(std::move(found.error()));
    if (!*found) return unexpected(DbError::not_updated());
    return std::move(**found);
  }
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

constexpr std::string_view kDeleteRolePrivileges =
    "DELETE FROM management.role_privilege WHERE role_id = $1 AND privilege_id = ANY($2)";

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
    "SELECT role_id, attr_id FROM management.role_scopes WHERE role_id = $1 ORDER BY attr_id";

Result<std::vector<ManagementRoleScopesRow>, DbError> list_role_scopes_of_role(Tx& tx, std::int32_t role_id) {
  return read_all<ManagementRoleScopesRow>(tx, kListRoleScopesOfRole, role_id);
}

constexpr std::string_view kFindRoleScope =
    "SELECT role_id, attr_id FROM management.role_scopes WHERE role_id = $1 AND attr_id = $2 LIMIT 1";

Result<std::optional<ManagementRoleScopesRow>, DbError> find_role_scope(Tx& tx, std::int32_t role_id,
                                                                       std::int32_t attr_id) {
  return read_one<ManagementRoleScopesRow>(tx, kFindRoleScope, role_id, attr_id);
}

// The pairs travel as two bound arrays, never as statement text.
constexpr std::string_view kInsertRoleScopes =
    "INSERT INTO management.role_scopes (role_id, attr_id) "
    "SELECT role_id, attr_id FROM unnest($1::int4[], $2::int4[]) AS t(role_id, attr_id) "
    "ON CONFLICT DO NOTHING";

Result<std::uint64_t, DbError> insert_role_scopes(Tx& tx, const std::vector<ManagementRoleScopesRow>& pairs) {
  if (pairs.empty()) return std::uint64_t{0};
  std::vector<std::int32_t> roles;
  std::vector<std::int32_t> attrs;
  roles.reserve(pairs.size());
  attrs.reserve(pairs.size());
  for (const auto& p : pairs) {
    roles.push_back(p.role_id);
    attrs.push_back(p.attr_id);
  }
  return rows_affected(tx, kInsertRoleScopes, roles, attrs);
}

constexpr std::string_view kDeleteRoleScopes = "DELETE FROM management.role_scopes WHERE role_id = $1";

Result<std::uint64_t, DbError> delete_role_scopes(Tx& tx, std::int32_t role_id) {
  return rows_affected(tx, kDeleteRoleScopes, role_id);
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

Result<bool, DbError> insert_user_role(Tx& tx, std::int32_t user_id, std::int32_t role_id) {
  auto n = rows_affected(tx, kInsertUserRole, user_id, role_id);
  if (!n) return unexpected(std::move(n.error()));
  return *n == 1;
}

constexpr std::string_view kDeleteUserRoles =
    "DELETE FROM management.user_role WHERE user_id = $1 AND ($2::int4 IS NULL OR role_id = $2)";

Result<std::uint64_t, DbError> delete_user_roles(Tx& tx, std::int32_t user_id, std::optional<std::int32_t> role_id) {
  return rows_affected(tx, kDeleteUserRoles, user_id, role_id);
}

constexpr std::string_view kFindUserRoleScope =
    "SELECT user_id, role_id, attr_id, value FROM management.user_role_scope "
    "WHERE user_id = $1 AND role_id = $2 AND attr_id = $3 AND value = $4 LIMIT 1";

Result<std::optional<ManagementUserRoleScopeRow>, DbError> find_user_role_scope(
    Tx& tx, const ManagementUserRoleScopeRow& key) {
  return read_one<ManagementUserRoleScopeRow>(tx, kFindUserRoleScope, key.user_id, key.role_id, key.attr_id,
                                              key.value);
}

constexpr std::string_view kInsertUserRoleScope =
    "INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES ($1, $2, $3, $4) "
    "RETURNING user_id, role_id, attr_id, value";

Result<ManagementUserRoleScopeRow, DbError> insert_user_role_scope(Tx& tx, const ManagementUserRoleScopeRow& row) {
  auto rows = tx.execute(kInsertUserRoleScope, row.user_id, row.role_id, row.attr_id, row.value);
  if (!rows) return unexpected(std::move(rows.error()));
  auto first = rows->first();
  if (!first) return unexpected(DbError::not_inserted());
  return ManagementUserRoleScopeRow::decode(*first, {});
}

bool is_user_role_scope_conflict(const DbError& error) { return is_unique_violation_of(error, kUserRoleScopePkey); }

constexpr std::string_view kDeleteUserRoleScopesOfVdc =
    "DELETE FROM management.user_role_scope WHERE attr_id = 1 AND value = $1";

Result<std::uint64_t, DbError> delete_user_role_scopes_of_vdc(Tx& tx, std::int32_t vdc_id) {
  return rows_affected(tx, kDeleteUserRoleScopesOfVdc, vdc_id);
}

constexpr std::string_view kDeleteUserRoleScopesOfUser = "DELETE FROM management.user_role_scope WHERE user_id = $1";

Result<std::uint64_t, DbError> delete_user_role_scopes_of_user(Tx& tx, std::int32_t user_id) {
  return rows_affected(tx, kDeleteUserRoleScopesOfUser, user_id);
}

constexpr std::string_view kDeleteUserRoleScopesOfAssignment =
    "DELETE FROM management.user_role_scope WHERE user_id = $1 AND role_id = $2";

Result<std::uint64_t, DbError> delete_user_role_scopes_of_assignment(Tx& tx, std::int32_t user_id,
                                                                     std::int32_t role_id) {
  return rows_affected(tx, kDeleteUserRoleScopesOfAssignment, user_id, role_id);
}

}  // namespace ndd::db::entities::rbac
