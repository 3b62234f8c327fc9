/*
 * Reads all pairs of role and privilege in one query and groups them into arrays keyed by role id.
 * A role without privileges has no pair and so no key in the answer.
 */
#include "methods/user/role_privilege_list.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "db/entities/rbac/tables.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "methods/user/area.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::role_privilege_list";
}

boost::asio::awaitable<frame::MethodResult> role_privilege_list(frame::RouteContext& ctx) {
  NLOG_DEBUG(kLogTarget, "role-privilege-list: uid={}", ctx.caller.uid);
  auto rows = co_await frame::method_tx(ctx.db, kArea, "role-privilege-list",
                                        [](db::Tx& tx) { return db::entities::rbac::list_role_privileges(tx); },
                                        {.mode = frame::TxMode::Connection});
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // Made an object at once, so that an empty table answers {} and not null.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& row : *rows) {
    // Indexing a missing key inserts null, which the next line turns into an array. Rows (3, 7),
    // (3, 9) and (5, 7) give {"3": [7, 9], "5": [7]}.
    auto& ids = out[std::to_string(row.role_id)];
    if (ids.is_null()) ids = nlohmann::json::array();
    ids.push_back(row.privilege_id);
  }
  co_return out;
}

const frame::RouteRow kRolePrivilegeListRoute = frame::route<&role_privilege_list>("role-privilege-list", kLogTarget);

}  // namespace ndd::methods::user
