/*
 * Removes an allowed network from a user. parse only makes sure that the remote reads as a
 * network; the handler checks the grant, parses the text again and deletes by user id and the
 * network's own text form. The number of removed rows decides between success and not found.
 */
#include "methods/user/user_remote_delete.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/session/valid_user_remotes.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/user.hpp"
#include "frame/route_row.hpp"
#include "methods/user/user_remote_network.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::user {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::user_remote_delete";
// PostgreSQL's SQLSTATE for text that cannot be read as the target type.
constexpr std::string_view kInvalidTextRepresentation = "22P02";
}  // namespace

Result<UserRemoteDeleteParams, error::DispatcherError> UserRemoteDeleteParams::parse(
    const jsonrpc::JsonRpcRequest& request) {
  auto p = params::parse_params<UserRemoteDeleteParams>(request);
  if (!p) return p;
  if (!parse_remote_network(p->remote)) return unexpected(error::UserError::RemoteDeleteBadCidr());
  return p;
}

boost::asio::awaitable<frame::MethodResult> user_remote_delete(frame::RouteContext& ctx,
                                                                    UserRemoteDeleteParams params) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "user-remote-delete: uid={}", uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // Parsed again because the params keep only the client's text; the delete needs the same text
  // form that the add stores.
  auto network = parse_remote_network(params.remote);
  if (!network) co_return unexpected(error::UserError::RemoteDeleteBadCidr());
  namespace store = db::entities::session;
  auto removed = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        if (e.sqlstate == kInvalidTextRepresentation) return error::UserError::RemoteDeleteInvalidCidr();
        return error::UserError::DbError(e.text());
      },
      [&](db::Tx& tx) { return store::delete_user_remote(tx, params.user_id, network->text()); },
      frame::TxMode::Connection);
  if (!removed) co_return unexpected(std::move(removed.error()));
  // A delete that matches nothing is no database error, so the count has to be tested separately.
  // The error names the remote as the client sent it.
  if (*removed == 0) co_return unexpected(error::UserError::RemoteDeleteNotFound(params.user_id, params.remote));
  co_return nlohmann::json::object();
}

const frame::RouteRow kUserRemoteDeleteRoute = frame::route<&user_remote_delete>("user-remote-delete", kLogTarget);

}  // namespace ndd::methods::user
