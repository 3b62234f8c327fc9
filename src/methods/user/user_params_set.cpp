/*
 * Stores the request's params object on the caller's own account row. parse guarantees an object,
 * the handler strips the envelope keys and passes the rest to a single update. The row is chosen
 * by the caller's uid, so no grant check is made.
 */
#include "methods/user/user_params_set.hpp"

#include <string_view>

#include "db/entities/user/an_user.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/user.hpp"
#include "frame/route_row.hpp"
#include "methods/user/area.hpp"
#include "nivaro_observability/log.hpp"
#include "params/record.hpp"

namespace ndd::methods::user {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::user_params_set";
}

// An empty object passes and is stored as such; an array is refused as a wrong type, while null
// counts as no params.
Result<UserParamsSetParams, error::DispatcherError> UserParamsSetParams::parse(const jsonrpc::JsonRpcRequest& request) {
  if (!request.params || request.params->is_null()) return unexpected(error::UserError::ParamsNoParams());
  if (!request.params->is_object())
    return unexpected(error::DispatcherError::JsonRpcValidationError(params::invalid_type(*request.params, "a map")));
  return UserParamsSetParams{*request.params};
}

boost::asio::awaitable<frame::MethodResult> user_params_set(frame::RouteContext& ctx,
                                                                 UserParamsSetParams params) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "user-params-set: uid={}", uid);
  // erase by key needs an object, which parse ensures, and does nothing if the key is absent. Only
  // the top level is touched: {"auth": "x", "theme": "dark"} leaves {"theme": "dark"}.
  params.values.erase("auth");
  params.values.erase("api_version");
  namespace store = db::entities::user;
  store::AnUserChanges changes;
  changes.user_params = std::optional<nlohmann::json>(std::move(params.values));
  auto updated = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        // An update that matched no row arrives as an error kind, not as a count, and is told
        // apart here from real database failures.
        if (e.kind == db::DbErrorKind::NotUpdated) return error::UserError::ParamsSetUserNotFound(uid);
        return frame::area_db_error(kArea, "user-params-set", e);
      },
      [&](db::Tx& tx) { return store::update_user(tx, uid, changes); }, frame::TxMode::Connection);
  if (!updated) co_return unexpected(std::move(updated.error()));
  co_return nlohmann::json::object();
}

const frame::RouteRow kUserParamsSetRoute = frame::route<&user_params_set>("user-params-set", kLogTarget);

}  // namespace ndd::methods::user
