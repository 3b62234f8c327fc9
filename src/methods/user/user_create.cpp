/*
 * Turns a user-create request into a new account row. parse settles the shape of the params and
 * the login name; the handler does not test the name again, so it depends on params that came
 * through parse. The grant check comes before the insert, and the error mapper then separates a
 * taken name from other database failures.
 */
#include "methods/user/user_create.hpp"

#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/user/an_user.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/user.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::user_create";

// 4 to 41 characters, each an ASCII letter, a comma, an underscore or a hyphen.
bool is_user_name(std::string_view name) {
  // Length is counted in bytes, which equals characters because only ASCII passes below. "abc" is
  // refused, "abcd" is accepted.
  if (name.size() < 4 || name.size() > 41) return false;
  for (const char c : name) {
    // Digits, dots and spaces fail, so "anna_b" passes and "anna1" does not.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ',' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<UserCreateParams, error::DispatcherError> UserCreateParams::parse(const jsonrpc::JsonRpcRequest& request) {
  auto p = params::parse_params<UserCreateParams>(request);
  if (!p) return p;
  if (!is_user_name(p->name)) return unexpected(error::UserError::CreateBadName());
  return p;
}

boost::asio::awaitable<frame::MethodResult> user_create(frame::RouteContext& ctx, UserCreateParams params) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "user-create: uid={}", uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  namespace store = db::entities::user;
  store::NewAnUser row;
  row.name = params.name;
  row.fullname = params.fullname;
  row.must_change_password = true;
  auto inserted = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        // No lookup precedes the insert: a taken name shows up as a conflict of the insert itself
        // and is answered without an error log line.
        if (store::is_user_name_conflict(e)) return error::UserError::CreateUserExists(params.name);
        const std::string text = e.text();
        NLOG_ERROR(kLogTarget, "user-create: DB error: {}", text);
        return error::UserError::DbError(text);
      },
      [&](db::Tx& tx) { return store::insert_user(tx, row); }, frame::TxMode::Connection);
  if (!inserted) co_return unexpected(std::move(inserted.error()));
  // An insert that reports success with an id of zero or less still counts as failed.
  if (inserted->id <= 0) co_return unexpected(error::UserError::CreateFailed());
  co_return nlohmann::json{{"id", inserted->id}};
}

const frame::RouteRow kUserCreateRoute = frame::route<&user_create>("user-create", kLogTarget);

}  // namespace ndd::methods::user
