// The link and catalogue tables of the rights model: privilege scopes, scope attributes,
// categories, privilege categories, role scopes and method privileges.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/error.hpp"
#include "db/tx.hpp"

namespace ndd::db::entities::rbac {

// Scope attribute 1 is the vDC.
inline constexpr std::int32_t kVdcScopeAttribute = 1;

// management.privilege_scope: a scope attribute restricting a privilege.
struct ManagementPrivilegeScopeRow {
  static constexpr std::string_view kSchema = "management";
  static constexpr std::string_view kTable = "privilege_scope";
  std::int32_t privilege_id = 0;
  std::int32_t attr_id = 0;
  static ManagementPrivilegeScopeRow decode(const Row& row, std::string_view prefix = {});
};

// management.scope_attribute: the catalogue of scope attributes.
struct ManagementScopeAttributeRow {
  std::int32_t id = 0;
  std::string name;
  bool self_referencing = false;
  static ManagementScopeAttributeRow decode(const Row& row, std::string_view prefix = {});
};

// management.category: the privilege categories.
struct ManagementCategoryRow {
  static constexpr std::string_view kSchema = "management";
  static constexpr std::string_view kTable = "category";
  std::int32_t id = 0;
  std::string name;
  static ManagementCategoryRow decode(const Row& row, std::string_view prefix = {});
};

// management.privilege_category: the category of each privilege.
struct ManagementPrivilegeCategoryRow {
  std::int32_t privilege_id = 0;
  std::int32_t category_id = 0;
  static ManagementPrivilegeCategoryRow decode(const Row& row, std::string_view prefix = {});
};

// management.role_scopes: a scope attribute a role carries; a role without rows is unscoped.
struct ManagementRoleScopesRow {
  std::int32_t role_id = 0;
  std::int32_t attr_id = 0;
  static ManagementRoleScopesRow decode(const Row& row, std::string_view prefix = {});
  friend bool operator==(const ManagementRoleScopesRow&, const ManagementRoleScopesRow&) = default;
};

// management.method_privilege: a privilege a method requires.
struct ManagementMethodPrivilegeRow {
  std::int32_t method_id = 0;
  std::int32_t privilege_id = 0;
  static ManagementMethodPrivilegeRow decode(const Row& row, std::string_view prefix = {});
};

// Whole tables, in key order.
Result<std::vector<ManagementPrivilegeScopeRow>, DbError> list_privilege_scopes(Tx& tx);
Result<std::vector<ManagementMethodPrivilegeRow>, DbError> list_method_privileges(Tx& tx);
Result<std::vector<ManagementCategoryRow>, DbError> list_categories(Tx& tx);
Result<std::vector<ManagementScopeAttributeRow>, DbError> list_scope_attributes(Tx& tx);
Result<std::vector<ManagementPrivilegeCategoryRow>, DbError> list_privilege_categories(Tx& tx);
Result<std::vector<ManagementRoleScopesRow>, DbError> list_role_scopes(Tx& tx);

// The scope attributes of one role, by attribute.
Result<std::vector<ManagementRoleScopesRow>, DbError> list_role_scopes_of_role(Tx& tx,
                                                                               std::int32_t role_id);

// Adds the (role, attribute) pairs, bound as two arrays; a pair that exists stays one row. The
// rows added; an empty list runs no statement.
Result<std::uint64_t, DbError> insert_role_scopes(Tx& tx,
                                                  const std::vector<ManagementRoleScopesRow>& pairs);

}  // namespace ndd::db::entities::rbac
