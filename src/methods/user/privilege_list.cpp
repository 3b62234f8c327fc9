#include "methods/user/privilege_list.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/entities/rbac/tables.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "methods/user/area.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::privilege_list";

namespace rbac = db::entities::rbac;

// The five tables, read one after the other on one connection. Every read runs (a failed one
// stops nothing), then the outcomes are looked at in this order.
struct Tables {
  Result<std::vector<rbac::ManagementPrivilegeRow>, db::DbError> privileges;
  Result<std::vector<rbac::ManagementPrivilegeCategoryRow>, db::DbError> categories;
  Result<std::vector<rbac::ManagementPrivilegeScopeRow>, db::DbError> scopes;
  Result<std::vector<rbac::ManagementMethodPrivilegeRow>, db::DbError> links;
  Result<std::vector<rbac::ManagementMethodRow>, db::DbError> methods;
};

Result<Tables, db::DbError> read_tables(db::Tx& tx) {
  return Tables{rbac::list_privileges(tx), rbac::list_privilege_categories(tx), rbac::list_privilege_scopes(tx),
                rbac::list_method_privileges(tx), rbac::list_methods(tx)};
}

}  // namespace

boost::asio::awaitable<frame::MethodResult> privilege_list(frame::RouteContext& ctx) {
  NLOG_DEBUG(kLogTarget, "privilege-list: uid={}", ctx.caller.uid);

  auto read = co_await frame::method_tx(ctx.db, kArea, "privilege-list", &read_tables,
                                             {.mode = frame::TxMode::Connection});
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto& [privileges, categories, scopes, links, methods] = *read;
  if (!privileges) co_return std::unexpected(frame::area_db_error(kArea, "privilege-list", privileges.error()));
  if (!categories) co_return std::unexpected(frame::area_db_error(kArea, "privilege-list", categories.error()));
  if (!scopes) co_return std::unexpected(frame::area_db_error(kArea, "privilege-list", scopes.error()));
  if (!links) co_return std::unexpected(frame::area_db_error(kArea, "privilege-list", links.error()));
  if (!methods) co_return std::unexpected(frame::area_db_error(kArea, "privilege-list", methods.error()));

  // A later row of one privilege replaces the earlier category.
  std::unordered_map<std::int32_t, std::int32_t> category_of;
  for (const auto& c : *categories) category_of[c.privilege_id] = c.category_id;
  std::unordered_map<std::int32_t, std::vector<std::int32_t>> scopes_of;
  for (const auto& s : *scopes) scopes_of[s.privilege_id].push_back(s.attr_id);
  std::unordered_map<std::int32_t, std::string> method_name;
  for (const auto& m : *methods) method_name[m.id] = m.name;
  std::unordered_map<std::int32_t, std::vector<std::string>> methods_of;
  for (const auto& link : *links) {
    if (auto it = method_name.find(link.method_id); it != method_name.end())
      methods_of[link.privilege_id].push_back(it->second);
  }

  nlohmann::json out = nlohmann::json::object();
  for (const auto& p : *privileges) {
    nlohmann::json info = nlohmann::json::object();
    info["id"] = p.id;
    info["name"] = p.name;
    const auto category = category_of.find(p.id);
    info["category_id"] = category != category_of.end() ? nlohmann::json(category->second) : nlohmann::json(nullptr);
    std::vector<std::int32_t> scope_ids;
    if (auto it = scopes_of.find(p.id); it != scopes_of.end()) scope_ids = std::move(it->second), scopes_of.erase(it);
    std::vector<std::string> names;
    if (auto it = methods_of.find(p.id); it != methods_of.end()) names = std::move(it->second), methods_of.erase(it);
    info["scope_ids"] = std::move(scope_ids);
    info["methods"] = std::move(names);
    out[std::to_string(p.id)] = std::move(info);
  }
  co_return out;
}

const frame::RouteRow kPrivilegeListRoute = frame::route<&privilege_list>("privilege-list", kLogTarget);

}  // namespace ndd::methods::user
