#include "methods/user/privilege_scopes.hpp"

#include <string_view>

#include "db/entities/rbac/tables.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "methods/user/area.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::privilege_scopes";
}

nlohmann::json ScopeInfo::serialize() const {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = id;
  out["name"] = name;
  out["self_referencing"] = self_referencing;
  return out;
}

boost::asio::awaitable<frame::MethodResult> privilege_scopes(frame::RouteContext& ctx) {
  NLOG_DEBUG(kLogTarget, "privilege-scopes: uid={}", ctx.caller.uid);
  auto rows = co_await frame::method_tx(ctx.db, kArea, "privilege-scopes",
                                        [](db::Tx& tx) { return db::entities::rbac::list_scope_attributes(tx); },
                                        {.mode = frame::TxMode::Connection});
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  nlohmann::json out = nlohmann::json::object();
  for (const auto& row : *rows)
    out[std::to_string(row.id)] = ScopeInfo{row.id, row.name, row.self_referencing}.serialize();
  co_return out;
}

const frame::RouteRow kPrivilegeScopesRoute = frame::route<&privilege_scopes>("privilege-scopes", kLogTarget);

}  // namespace ndd::methods::user
