#include "db/entities/rbac/tables.hpp"

#include <string>

namespace ndd::db::entities::rbac {

namespace {

std::string col(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out += name;
  return out;
}

template <class T>
Result<std::vector<T>, DbError> read_all(const Result<Rows, DbError>& rows) {
  if (!rows) return unexpected(rows.error());
  std::vector<T> out;
  out.reserve(rows->size());
  try {
    for (const Row& row : *rows) out.push_back(T::decode(row));
  } catch (const DecodeError& e) {
    return unexpected(e.error());
  }
  return out;
}

}  // namespace

ManagementPrivilegeScopeRow ManagementPrivilegeScopeRow::decode(const Row& row, std::string_view p) {
  return {row.get<std::int32_t>(col(p, "privilege_id")), row.get<std::int32_t>(col(p, "attr_id"))};
}

ManagementScopeAttributeRow ManagementScopeAttributeRow::decode(const Row& row, std::string_view p) {
  return {row.get<std::int32_t>(col(p, "id")), row.get<std::string>(col(p, "name")),
          row.get<bool>(col(p, "self_referencing"))};
}

ManagementCategoryRow ManagementCategoryRow::decode(const Row& row, std::string_view p) {
  return {row.get<std::int32_t>(col(p, "id")), row.get<std::string>(col(p, "name"))};
}

ManagementPrivilegeCategoryRow ManagementPrivilegeCategoryRow::decode(const Row& row,
                                                                      std::string_view p) {
  return {row.get<std::int32_t>(col(p, "privilege_id")),
          row.get<std::int32_t>(col(p, "category_id"))};
}

ManagementRoleScopesRow ManagementRoleScopesRow::decode(const Row& row, std::string_view p) {
  return {row.get<std::int32_t>(col(p, "role_id")), row.get<std::int32_t>(col(p, "attr_id"))};
}

ManagementMethodPrivilegeRow ManagementMethodPrivilegeRow::decode(const Row& row,
                                                                  std::string_view p) {
  return {row.get<std::int32_t>(col(p, "method_id")),
          row.get<std::int32_t>(col(p, "privilege_id"))};
}

constexpr std::string_view kListPrivilegeScopes =
    "SELECT privilege_id, attr_id FROM management.privilege_scope ORDER BY privilege_id, attr_id";

Result<std::vector<ManagementPrivilegeScopeRow>, DbError> list_privilege_scopes(Tx& tx) {
  return read_all<ManagementPrivilegeScopeRow>(tx.query(kListPrivilegeScopes));
}

constexpr std::string_view kListMethodPrivileges =
    "SELECT method_id, privilege_id FROM management.method_privilege "
    "ORDER BY method_id, privilege_id";

Result<std::vector<ManagementMethodPrivilegeRow>, DbError> list_method_privileges(Tx& tx) {
  return read_all<ManagementMethodPrivilegeRow>(tx.query(kListMethodPrivileges));
}

constexpr std::string_view kListCategories =
    "SELECT id, name FROM management.category ORDER BY id";

Result<std::vector<ManagementCategoryRow>, DbError> list_categories(Tx& tx) {
  return read_all<ManagementCategoryRow>(tx.query(kListCategories));
}

constexpr std::string_view kListScopeAttributes =
    "SELECT id, name, self_referencing FROM management.scope_attribute ORDER BY id";

Result<std::vector<ManagementScopeAttributeRow>, DbError> list_scope_attributes(Tx& tx) {
  return read_all<ManagementScopeAttributeRow>(tx.query(kListScopeAttributes));
}

constexpr std::string_view kListPrivilegeCategories =
    "SELECT privilege_id, category_id FROM management.privilege_category "
    "ORDER BY privilege_id, category_id";

Result<std::vector<ManagementPrivilegeCategoryRow>, DbError> list_privilege_categories(Tx& tx) {
  return read_all<ManagementPrivilegeCategoryRow>(tx.query(kListPrivilegeCategories));
}

constexpr std::string_view kListRoleScopes =
    "SELECT role_id, attr_id FROM management.role_scopes ORDER BY role_id, attr_id";

Result<std::vector<ManagementRoleScopesRow>, DbError> list_role_scopes(Tx& tx) {
  return read_all<ManagementRoleScopesRow>(tx.query(kListRoleScopes));
}

constexpr std::string_view kListRoleScopesOfRole =
    "SELECT role_id, attr_id FROM management.role_scopes WHERE role_id = $1 ORDER BY attr_id";

Result<std::vector<ManagementRoleScopesRow>, DbError> list_role_scopes_of_role(Tx& tx,
                                                                               std::int32_t role_id) {
  return read_all<ManagementRoleScopesRow>(tx.query(kListRoleScopesOfRole, role_id));
}

// The pairs travel as two bound arrays, never as statement text.
constexpr std::string_view kInsertRoleScopes =
    "INSERT INTO management.role_scopes (role_id, attr_id) "
    "SELECT role_id, attr_id FROM unnest($1::int4[], $2::int4[]) AS t(role_id, attr_id) "
    "ON CONFLICT DO NOTHING";

Result<std::uint64_t, DbError> insert_role_scopes(Tx& tx,
                                                  const std::vector<ManagementRoleScopesRow>& pairs) {
  if (pairs.empty()) return std::uint64_t{0};
  std::vector<std::int32_t> roles;
  std::vector<std::int32_t> attrs;
  roles.reserve(pairs.size());
  attrs.reserve(pairs.size());
  for (const auto& p : pairs) {
    roles.push_back(p.role_id);
    attrs.push_back(p.attr_id);
  }
  auto rows = tx.execute(kInsertRoleScopes, roles, attrs);
  if (!rows) return unexpected(rows.error());
  return static_cast<std::uint64_t>(rows->affected_rows());
}

}  // namespace ndd::db::entities::rbac
