/*
 * Adds an allowed network to a user. parse checks that the remote is a network and not too wide;
 * the handler checks the grant, parses the text once more and inserts the network's own text form.
 * Database errors are then mapped to the method's errors.
 */
#include "methods/user/user_remote_add.hpp"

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
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::user::user_remote_add";
// SQLSTATE of text the server cannot read as a value of the column's type.
constexpr std::string_view kInvalidTextRepresentation = "22P02";
}  // namespace

Result<UserRemoteAddParams, error::DispatcherError> UserRemoteAddParams::parse(const jsonrpc::JsonRpcRequest& request) {
  auto p = params::parse_params<UserRemoteAddParams>(request);
  if (!p) return p;
  auto network = parse_remote_network(p->remote);
  if (!network) return unexpected(error::UserError::RemoteAddBadCidr());
  if (network->prefix < (network->v6 ? 16 : 8)) return unexpected(error::UserError::RemoteAddMaskOutOfRange());
  return p;
}

boost::asio::awaitable<frame::MethodResult> user_remote_add(frame::RouteContext& ctx,
                                                                 UserRemoteAddParams params) {
  const std::int32_t uid = ctx.caller.uid;
  NLOG_DEBUG(kLogTarget, "user-remote-add: uid={}", uid);
  if (auto allowed = frame::require_unrestricted(ctx); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // The params carry only the client's text, so the network is built again here. The width limit
  // is not repeated; it rests on parse.
  auto network = parse_remote_network(params.remote);
  if (!network) co_return unexpected(error::UserError::RemoteAddBadCidr());
  namespace store = db::entities::session;
  auto added = co_await frame::method_tx(
      ctx.db,
      [&](const db::DbError& e) -> error::DispatcherError {
        // The error quotes the remote as the client wrote it, while the insert uses
        // network->text().
        if (store::is_user_remote_conflict(e))
          return error::UserError::RemoteAddDuplicate(params.user_id, params.remote);
        // Covers text that parse_remote_network accepts but the database does not.
        if (e.sqlstate == kInvalidTextRepresentation) return error::UserError::RemoteAddInvalidCidr();
        return error::UserError::DbError(e.text());
      },
      [&](db::Tx& tx) { return store::insert_user_remote(tx, params.user_id, network->text()); },
      frame::TxMode::Connection);
  if (!added) co_return unexpected(std::move(added.error()));
  co_return nlohmann::json::object();
}

const frame::RouteRow kUserRemoteAddRoute = frame::route<&user_remote_add>("user-remote-add", kLogTarget);

}  // namespace ndd::methods::user
