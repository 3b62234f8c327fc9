// The tables of the rights model: the catalogue of methods and privileges (filled by the
// migrations, only read here), the roles with their privileges and scope attributes, and the
// assignment of roles to users with the scope values of each assignment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/entities/common.hpp"

namespace ndd::db::entities::rbac {

// Scope attribute 1 is the vDC.
inline constexpr std::int32_t kVdcScopeAttribute = 1;

// The primary key of management.user_role_scope; a repeated assignment is recognised by it.
inline constexpr std::string_view kUserRoleScopePkey = "user_role_scope_pkey";

// ---- Descriptors of the keyed tables ----------------------------------------------------------

extern const TableDecl kARoleTable;          // management.a_role, key id
extern const TableDecl kUserRoleTable;       // management.user_role, key (user_id, role_id)
extern const TableDecl kUserRoleScopeTable;  // management.user_role_scope, all four columns

// ---- Records ----------------------------------------------------------------------------------

// management.method: a JSON-RPC method the access check knows.
struct ManagementMethodRow {
  std::int32_t id = 0;
  std::string name;
  static Result<ManagementMethodRow, DbError> decode(const Row& row, std::string_view prefix);
};

// management.privilege
struct ManagementPrivilegeRow {
  std::int32_t id = 0;
  std::string name;
  static Result<ManagementPrivilegeRow, DbError> decode(const Row& row, std::string_view prefix);
  friend bool operator==(const ManagementPrivilegeRow&, const ManagementPrivilegeRow&) = default;
};

// management.privilege_scope: a scope attribute restricting a privilege.
struct ManagementPrivilegeScopeRow {
  std::int32_t privilege_id = 0;
  std::int32_t attr_id = 0;
  static Result<ManagementPrivilegeScopeRow, DbError> decode(const Row& row, std::string_view prefix);
};

// management.scope_attribute: the catalogue of scope attributes.
struct ManagementScopeAttributeRow {
  std::int32_t id = 0;
  std::string name;
  bool self_referencing = false;
  static Result<ManagementScopeAttributeRow, DbError> decode(const Row& row, std::string_view prefix);
};

// management.category: the privilege categories.
struct ManagementCategoryRow {
  std::int32_t id = 0;
  std::string name;
  static Result<ManagementCategoryRow, DbError> decode(const Row& row, std::string_view prefix);
};

// management.privilege_category: the category of each privilege.
struct ManagementPrivilegeCategoryRow {
  std::int32_t privilege_id = 0;
  std::int32_t category_id = 0;
  static Result<ManagementPrivilegeCategoryRow, DbError> decode(const Row& row, std::string_view prefix);
};

// management.a_role
struct ManagementARoleRow {
  std::int32_t id = 0;
  std::string name;
  std::optional<std::int32_t> creator;
  Timestamp created_ts{};
  std::optional<Timestamp> modified_ts;
  static Result<ManagementARoleRow, DbError> decode(const Row& row, std::string_view prefix);
  friend bool operator==(const ManagementARoleRow&, const ManagementARoleRow&) = default;
};

// management.role_privilege: the privileges of each role.
struct ManagementRolePrivilegeRow {
  std::int32_t role_id = 0;
  std::int32_t privilege_id = 0;
  static Result<ManagementRolePrivilegeRow, DbError> decode(const Row& row, std::string_view prefix);
  friend bool operator==(const ManagementRolePrivilegeRow&, const ManagementRolePrivilegeRow&) = default;
};

// management.role_scopes: a scope attribute a role carries; a role without rows is unscoped.
struct ManagementRoleScopesRow {
  std::int32_t role_id = 0;
  std::int32_t attr_id = 0;
  static Result<ManagementRoleScopesRow, DbError> decode(const Row& row, std::string_view prefix);
  friend bool operator==(const ManagementRoleScopesRow&, const ManagementRoleScopesRow&) = default;
};

// management.method_privilege: a privilege that grants a method.
struct ManagementMethodPrivilegeRow {
  std::int32_t method_id = 0;
  std::int32_t privilege_id = 0;
  static Result<ManagementMethodPrivilegeRow, DbError> decode(const Row& row, std::string_view prefix);
};

// management.user_role: a role held by a user; granted_ts is a UTC wall-clock time.
struct ManagementUserRoleRow {
  std::int32_t user_id = 0;
  std::int32_t role_id = 0;
  LocalTimestamp granted_ts{};
  static Result<ManagementUserRoleRow, DbError> decode(const Row& row, std::string_view prefix);
};

// management.user_role_scope: one scope value of one role assignment.
struct ManagementUserRoleScopeRow {
  std::int32_t user_id = 0;
  std::int32_t role_id = 0;
  std::int32_t attr_id = 0;
  std::int32_t value = 0;
  static Result<ManagementUserRoleScopeRow, DbError> decode(const Row& row, std::string_view prefix);
  friend bool operator==(const ManagementUserRoleScopeRow&, const ManagementUserRoleScopeRow&) = default;
};

// ---- Catalogue (whole tables, in key order) ---------------------------------------------------

Result<std::vector<ManagementMethodRow>, DbError> list_methods(Tx& tx);
Result<std::vector<ManagementPrivilegeRow>, DbError> list_privileges(Tx& tx);
Result<std::vector<ManagementPrivilegeScopeRow>, DbError> list_privilege_scopes(Tx& tx);
Result<std::vector<ManagementMethodPrivilegeRow>, DbError> list_method_privileges(Tx& tx);
Result<std::vector<ManagementCategoryRow>, DbError> list_categories(Tx& tx);
Result<std::vector<ManagementScopeAttributeRow>, DbError> list_scope_attributes(Tx& tx);
Result<std::vector<ManagementPrivilegeCategoryRow>, DbError> list_privilege_categories(Tx& tx);

// The privileges whose id is in `ids`, by id; ids without a row are left out.
Result<std::vector<ManagementPrivilegeRow>, DbError> list_privileges_by_ids(Tx& tx,
                                                                          const std::vector<std::int32_t>& ids);

// ---- Roles ------------------------------------------------------------------------------------

Result<std::optional<ManagementARoleRow>, DbError> find_role_by_id(Tx& tx, std::int32_t id);
// The roles of that exact name, by id (the name carries no unique key).
Result<std::vector<ManagementARoleRow>, DbError> find_roles_by_name(Tx& tx, std::string_view name);
// Every role, by id.
Result<std::vector<ManagementARoleRow>, DbError> list_roles(Tx& tx);

struct NewARole {
  std::string name;
  std::optional<std::int32_t> creator;
};
// Inserts the role (created now, never modified) and reads the new id back.
Result<std::int32_t, DbError> insert_role(Tx& tx, const NewARole& role);

// The columns one role update changes; an unset member is left alone.
struct ARoleChanges {
  std::optional<std::string> name;
  std::optional<std::optional<std::int32_t>> creator;
  std::optional<std::optional<Timestamp>> modified_ts;
};
// Updates role `id` and returns it as stored; no such role fails with "None of the records are
// updated", no change reads the role back.
Result<ManagementARoleRow, DbError> update_role(Tx& tx, std::int32_t id, const ARoleChanges& changes);

// ---- Privileges and scopes of roles -----------------------------------------------------------

// Every (role, privilege) pair, in key order.
Result<std::vector<ManagementRolePrivilegeRow>, DbError> list_role_privileges(Tx& tx);
// The privilege ids of one role, ascending.
Result<std::vector<std::int32_t>, DbError> list_role_privileges_of_role(Tx& tx, std::int32_t role_id);
// Removes those privileges from the role; the rows deleted (an empty list deletes nothing).
Result<std::uint64_t, DbError> delete_role_privileges(Tx& tx, std::int32_t role_id,
                                                      const std::vector<std::int32_t>& privilege_ids);

Result<std::vector<ManagementRoleScopesRow>, DbError> list_role_scopes(Tx& tx);
// The scope attribute ids of one role, ascending.
Result<std::vector<std::int32_t>, DbError> list_role_scopes_of_role(Tx& tx, std::int32_t role_id);
// The row of one attribute of the role, if the role carries it.
Result<std::optional<ManagementRoleScopesRow>, DbError> find_role_scope(Tx& tx, std::int32_t role_id,
                                                                       std::int32_t attr_id);
// Adds the (role, attribute) pairs, bound as two arrays; a pair that exists stays one row. The
// rows added; an empty list runs no statement.
Result<std::uint64_t, DbError> insert_role_scopes(Tx& tx, const std::vector<ManagementRoleScopesRow>& pairs);
// Removes every scope attribute of the role; the rows deleted.
Result<std::uint64_t, DbError> delete_role_scopes(Tx& tx, std::int32_t role_id);

// Adds the (role, privilege) pairs, bound as two arrays; a pair that exists, or one given twice,
// stays one row. The rows added; an empty list runs no statement.
Result<std::uint64_t, DbError> insert_role_privileges(Tx& tx, std::int32_t role_id,
                                                      const std::vector<std::int32_t>& privilege_ids);

// Removes the role with everything naming it (its privileges and scope attributes, every
// assignment and the assignments' scope values) in one statement: all of it or nothing.
Result<std::uint64_t, DbError> delete_role_with_references(Tx& tx, std::int32_t role_id);

// ---- Role assignments -------------------------------------------------------------------------

Result<std::optional<ManagementUserRoleRow>, DbError> find_user_role(Tx& tx, std::int32_t user_id,
                                                                    std::int32_t role_id);
// Grants the role; an assignment that exists keeps its row and granted_ts. Whether a row was added.
Result<bool, DbError> insert_user_role(Tx& tx, std::int32_t user_id, std::int32_t role_id);
// Removes the user's assignments, or only that of `role_id` when given; the rows deleted.
Result<std::uint64_t, DbError> delete_user_roles(Tx& tx, std::int32_t user_id,
                                                 std::optional<std::int32_t> role_id);

Result<std::optional<ManagementUserRoleScopeRow>, DbError> find_user_role_scope(
    Tx& tx, const ManagementUserRoleScopeRow& key);
// Inserts one scope value and returns the row as stored. A value that exists fails with the unique
// violation of user_role_scope_pkey (is_user_role_scope_conflict).
Result<ManagementUserRoleScopeRow, DbError> insert_user_role_scope(Tx& tx, const ManagementUserRoleScopeRow& row);
bool is_user_role_scope_conflict(const DbError& error);

// Removes the vDC-scope values naming `vdc_id` (a deleted tenant) from every assignment.
Result<std::uint64_t, DbError> delete_user_role_scopes_of_vdc(Tx& tx, std::int32_t vdc_id);
// Removes every scope value of the user (a deleted user).
Result<std::uint64_t, DbError> delete_user_role_scopes_of_user(Tx& tx, std::int32_t user_id);
// Removes the scope values of one assignment.
Result<std::uint64_t, DbError> delete_user_role_scopes_of_assignment(Tx& tx, std::int32_t user_id,
                                                                     std::int32_t role_id);

// Removes one scope value of an assignment; the rows deleted (0 or 1).
Result<std::uint64_t, DbError> delete_user_role_scope(Tx& tx, const ManagementUserRoleScopeRow& key);
// How many scope values the assignment of `role_id` to `user_id` carries.
Result<std::int64_t, DbError> count_user_role_scopes_of_assignment(Tx& tx, std::int32_t user_id,
                                                                   std::int32_t role_id);

// ---- What a user holds ------------------------------------------------------------------------

// One privilege a user holds through one role assignment: unscoped (no attribute), within one
// stored scope value, or within a self-referencing attribute (the value is the user himself).
struct PrivilegeGrantRow {
  std::int32_t role_id = 0;
  std::int32_t privilege_id = 0;
  std::optional<std::int32_t> attr_id;
  std::optional<std::int32_t> value;
  bool self_referencing = false;
  static Result<PrivilegeGrantRow, DbError> decode(const Row& row, std::string_view prefix);
  friend bool operator==(const PrivilegeGrantRow&, const PrivilegeGrantRow&) = default;
};
// Every privilege `user_id` holds, by the rules the permission check applies to a method's
// privileges (auth/authz.cpp), duplicates kept, in the server's order.
Result<std::vector<PrivilegeGrantRow>, DbError> list_privilege_grants_of_user(Tx& tx, std::int32_t user_id);

// ---- Role assignments as the listing methods show them ----------------------------------------

// One assignment of a role to a user within one vDC (0: the role is not limited to vDCs).
struct UserRoleVdcRow {
  bool gi_account = false;
  std::int32_t role_id = 0;
  std::int32_t vdc_id = 0;
  std::string role_name;
  std::string vdc_name;  // empty without a vDC
  static Result<UserRoleVdcRow, DbError> decode(const Row& row, std::string_view prefix);
};
// The user's assignments, one row per role and vDC value (a vDC-limited role without a value is
// left out), by vDC id then role id.
Result<std::vector<UserRoleVdcRow>, DbError> list_user_role_vdcs(Tx& tx, std::int32_t user_id);

// One role of a user with one scope attribute of the role and one value the user has for it.
struct UserRoleGrantRow {
  std::int32_t role_id = 0;
  std::optional<std::int32_t> attr_id;  // none: the role carries no scope attribute
  std::optional<std::int32_t> value;    // none: the user has no value for the attribute
  static Result<UserRoleGrantRow, DbError> decode(const Row& row, std::string_view prefix);
};
// Every role the user holds, also one without a role row, by role, attribute and value.
Result<std::vector<UserRoleGrantRow>, DbError> list_user_role_grants(Tx& tx, std::int32_t user_id);

// One role of a user within one vDC (0 for no vDC scope value).
struct UserRoleIdRow {
  std::int32_t vdc_id = 0;
  std::int32_t role_id = 0;
  static Result<UserRoleIdRow, DbError> decode(const Row& row, std::string_view prefix);
};
// The user's roles per vDC value, by vDC id then role id.
Result<std::vector<UserRoleIdRow>, DbError> list_user_role_ids(Tx& tx, std::int32_t user_id);

// One role of an active user within one vDC, with the user's names and times.
struct UserRoleMapRow {
  std::int32_t user_id = 0;
  std::optional<std::string> name;
  std::optional<std::string> fullname;
  Timestamp created{};
  std::optional<Timestamp> modified;
  std::int32_t role_id = 0;
  std::int32_t vdc_id = 0;
  std::string role_name;
  std::optional<std::string> vdc_name;
  static Result<UserRoleMapRow, DbError> decode(const Row& row, std::string_view prefix);
};
// Every active user's assignments, as list_user_role_vdcs gives them for one user, by user id.
Result<std::vector<UserRoleMapRow>, DbError> list_active_user_role_vdcs(Tx& tx);

}  // namespace ndd::db::entities::rbac
