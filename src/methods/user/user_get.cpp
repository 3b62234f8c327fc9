/*
 * Answers one account by id. parse reduces the params to a 32-bit id or one of three errors; the
 * handler then checks the grant, clears ended locks, reads the row and hands it to user_info for
 * the JSON form.
 */
#include "methods/user/user_get.hpp"

#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/user/an_user.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/user.hpp"
#include "frame/route_row.hpp"
#include "methods/user/area.hpp"
#include "methods/user/user_info.hpp"
#include "nivaro_observability/log.hpp"
#include "params/lenient.hpp"

namespace ndd::methods::user {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::user_get";

std::optional<std::int32_t> read_id(const nlohmann::json& v) {
  auto id = params::deserialize_i32_from_int_or_string(v);
  return id ? std::optional(*id) : std::nullopt;
}

}  // namespace

// The tests run from the outside in, because find is only meaningful once the params are known to
// be an object. For example {"id": "42"} gives 42, {"id": null} gives GetEmptyParamId, {"id": "x"}
// gives GetBadParamId and the array [42] gives GetNoParamId.
Result<UserGetParams, error::DispatcherError> UserGetParams::parse(const jsonrpc::JsonRpcRequest& request) {
  using error::UserError;
  if (!request.params) return std::unexpected(UserError::GetNoParamId());
  const nlohmann::json& p = *request.params;
  if (p.is_null()) return std::unexpected(UserError::GetEmptyParamId());
  if (!p.is_object()) return std::unexpected(UserError::GetNoParamId());
  const auto it = p.find("id");
  if (it == p.end()) return std::unexpected(UserError::GetNoParamId());
  if (it->is_null()) return std::unexpected(UserError::GetEmptyParamId());
  const auto id = read_id(*it);
  if (!id) return std::unexpected(UserError::GetBadParamId());
  return UserGetParams{*id};
}

boost::asio::awaitable<frame::MethodResult> user_get(frame::RouteContext& ctx, UserGetParams params) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "user-get: uid={}", uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // Must come before the read, or the answer could still show a lock that has already ended. Its
  // failure does not stop the method.
  co_await reset_expired_locks(ctx);
  auto row = co_await frame::method_tx(
      ctx.db, kArea, "user-get",
      [&](db::Tx& tx) { return db::entities::user::find_user_by_id(tx, params.id, /*active_only=*/true); },
      {.mode = frame::TxMode::Connection});
  if (!row) co_return std::unexpected(std::move(row.error()));
  // Two layers are unpacked: the outer result tells whether the query worked, the inner optional
  // whether an active account was found.
  if (!*row) co_return std::unexpected(error::DispatcherError(error::UserError::GetUserNotFound()));
  co_return user_info(**row);
}

const frame::RouteRow kUserGetRoute = frame::route<&user_get>("user-get", kLogTarget);

}  // namespace ndd::methods::user
