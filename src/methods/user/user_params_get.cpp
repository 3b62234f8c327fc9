/*
 * Returns the parameters stored on the caller's own account row. The id comes from the caller
 * context and not from the request, so there is no grant check and no params to parse.
 */
#include "methods/user/user_params_get.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "db/entities/user/an_user.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/user.hpp"
#include "frame/route_row.hpp"
#include "methods/user/area.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::user_params_get";
}

boost::asio::awaitable<frame::MethodResult> user_params_get(frame::RouteContext& ctx) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "user-params-get: uid={}", uid);
  // With active_only false the caller's row is found even if the account is inactive.
  auto row = co_await frame::method_tx(
      ctx.db, kArea, "user-params-get",
      [&](db::Tx& tx) { return db::entities::user::find_user_by_id(tx, uid, /*active_only=*/false); },
      {.mode = frame::TxMode::Connection});
  if (!row) co_return unexpected(std::move(row.error()));
  if (!*row) {
    NLOG_ERROR(kLogTarget, "user-params-get: user not found for uid={}", uid);
    co_return unexpected(error::UserError::ParamsUserNotFound(uid));
  }
  // A row without stored parameters is a normal answer of null; only a missing row is an error.
  co_return (*row)->user_params.value_or(nlohmann::json(nullptr));
}

const frame::RouteRow kUserParamsGetRoute = frame::route<&user_params_get>("user-params-get", kLogTarget);

}  // namespace ndd::methods::user
