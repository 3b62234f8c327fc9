#include "methods/user/privilege_categories.hpp"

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
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::privilege_categories";
}

boost::asio::awaitable<frame::MethodResult> privilege_categories(frame::RouteContext& ctx) {
  NLOG_DEBUG(kLogTarget, "privilege-categories: uid={}", ctx.caller.uid);
  auto rows = co_await frame::method_tx(ctx.db, kArea, "privilege-categories",
                                        [](db::Tx& tx) { return db::entities::rbac::list_categories(tx); },
                                        {.mode = frame::TxMode::Connection});
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  nlohmann::json out = nlohmann::json::object();
  for (const auto& row : *rows) out[std::to_string(row.id)] = row.name;
  co_return out;
}

const frame::RouteRow kPrivilegeCategoriesRoute = frame::route<&privilege_categories>("privilege-categories", kLogTarget);

}  // namespace ndd::methods::user
