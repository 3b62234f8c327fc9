/*
 * Removes an account through a chain of store calls that share one transaction handle. Ids are
 * sorted out in stages: validate refuses negative ones, the handler refuses those below
 * kFirstRemovableUser, and remove_user finds out whether the account exists. The grant check
 * stands before the last two.
 */
#include "methods/user/user_delete.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/rbac/tables.hpp"
#include "db/entities/session/sessions.hpp"
#include "db/entities/user/removal.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/user.hpp"
#include "frame/route_row.hpp"
#include "methods/user/area.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

using frame::TxFailure;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::user_delete";
// Accounts 0 to 9 come with the system.
constexpr std::int32_t kFirstRemovableUser = 10;

// The first step that fails ends the chain, and its database error is wrapped in a TxFailure.
// Success carries no value.
Result<void, TxFailure> remove_user(db::Tx& tx, std::int32_t id) {
  namespace session = db::entities::session;
  namespace rbac = db::entities::rbac;
  namespace user = db::entities::user;
  if (auto r = session::delete_user_sessions(tx, id); !r) return unexpected(TxFailure(r.error()));
  if (auto r = session::delete_user_temp_tokens(tx, id); !r) return unexpected(TxFailure(r.error()));
  if (auto r = rbac::delete_user_role_scopes_of_user(tx, id); !r) return unexpected(TxFailure(r.error()));
  if (auto r = rbac::delete_user_roles(tx, id, std::nullopt); !r) return unexpected(TxFailure(r.error()));
  if (auto r = user::hand_over_owned_objects(tx, id); !r) return unexpected(TxFailure(r.error()));
  auto gone = user::deactivate_user(tx, id);
  if (!gone) return unexpected(TxFailure(gone.error()));
  // The row count is known only after the steps above have run, so an id without an account gets
  // this far and must be returned as a failure, not as a deletion that did nothing.
  if (*gone == 0) return unexpected(TxFailure(error::UserError::DeleteUserNotFound()));
  return {};
}

}  // namespace

std::optional<std::string> UserDeleteParams::validate() const {
  // Only the sign is judged here: -1 is a range failure, 5 passes and is refused by the handler
  // with DeleteBuildItUser, and 10 is the first id that reaches the transaction.
  if (id < 0) return params::range_failure("id", 0, id);
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> user_delete(frame::RouteContext& ctx, UserDeleteParams params) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "user-delete: uid={}", uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (params.id < kFirstRemovableUser) co_return unexpected(error::UserError::DeleteBuildItUser());
  // The mode is left at its default, unlike the methods here that make a single store call and ask
  // for TxMode::Connection.
  auto done = co_await frame::method_tx(ctx.db, kArea, "user-delete",
                                             [&](db::Tx& tx) { return remove_user(tx, params.id); },
                                             {.log = frame::TxLog::BeginAndCommit, .log_target = kLogTarget});
  if (!done) co_return unexpected(std::move(done.error()));
  co_return nlohmann::json::object();
}

const frame::RouteRow kUserDeleteRoute = frame::route<&user_delete>("user-delete", kLogTarget);

}  // namespace ndd::methods::user
