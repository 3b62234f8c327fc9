/*
 * Takes a request through the permission gate, the lookup, the handler and the reply, returning
 * the error of the first stage that fails. route_request supplies the built table, and
 * route_request_in does the work over whichever table it is given. Grants found at the gate travel
 * to the handler in the RouteContext, and frame::routed_reply then pairs the handler's value with
 * the request's id.
 */
#include "router/router.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/authz.hpp"
#include "auth/grants.hpp"
#include "frame/caller.hpp"
#include "amqp/message_context.hpp"
#include "frame/route_context.hpp"
#include "router/route_table.hpp"
#include "nivaro_observability/log.hpp"
#include "services/services.hpp"

namespace ndd::router {

namespace {

// The view points into the argument's string and must not outlive it. A present but empty text
// prints as empty, distinct from <NULL>.
std::string_view or_null(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view("<NULL>");
}

}  // namespace

boost::asio::awaitable<Result<frame::RoutedReply, error::DispatcherError>> route_request(
    const jsonrpc::JsonRpcRequest& request, const MessageHeaders& message_context, const AuthenticatedCaller& caller,
    services::Services& services, const std::optional<std::string>& reply_to,
    const Result<ndd::auth::CallerGrants, error::DispatcherError>* grants, frame::RouteScope scope) {
  return route_request_in(route_rows(), request, message_context, caller, services, reply_to, grants, scope);
}

boost::asio::awaitable<Result<frame::RoutedReply, error::DispatcherError>> route_request_in(
    std::span<const RouteRow> table, const jsonrpc::JsonRpcRequest& request, const MessageHeaders& message_context,
    const AuthenticatedCaller& caller, services::Services& services, const std::optional<std::string>& reply_to,
    const Result<ndd::auth::CallerGrants, error::DispatcherError>* admitted, frame::RouteScope scope) {
  NLOG_DEBUG(kLogTarget, "Routing request: method={}, uid={}, sync={}, vhost={}, remote={}", request.method,
             caller.uid, message_context.sync, or_null(message_context.vhost), or_null(message_context.remote));

  // Before the lookup: a name the rights tables do not grant is refused like a forbidden one.
  ndd::auth::CallerGrants grants = ndd::auth::CallerGrants::empty();
  // Where the gate is skipped the handler gets the empty grants, even if the admission passed some
  // in.
  if (!skips_permission_gate(caller, request.method)) {
    if (admitted) {
      // Two layers are unwrapped here: the pointer says whether the admission read the grants, the
      // Result whether that read succeeded. A failed read is returned as it is and not tried
      // again.
      if (!*admitted) co_return std::unexpected(admitted->error());
      grants = **admitted;
    } else {
      auto granted = co_await ndd::auth::authorize_request(services.postgres, request.method,
                                                            request.id.to_string(), caller.uid);
      if (!granted) co_return std::unexpected(std::move(granted.error()));
      grants = std::move(*granted);
    }
  }

  const RouteRow* row = find_route(table, request.method);
  if (row == nullptr) {
    co_return std::unexpected(error::DispatcherError::RouterError(fmt::format("Method '{}' not found", request.method)));
  }

  // scope was taken by value, so filling it in does not touch the caller's copy.
  scope.row = row;
  // Gives the handler this same function and table, so a request it routes through them is looked
  // up in the table it came from itself.
  scope.router = {.road = &route_request_in, .table = table};
  // grants, scope and ctx live in this coroutine's frame, and awaiting the handler below keeps
  // them alive until it ends.
  RouteContext ctx(request, caller, grants, message_context, reply_to, services, scope);
  // The handler's frame is gone once this returns, before its outcome becomes the reply.
  MethodResult outcome = co_await row->run(ctx);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return frame::routed_reply(request.id, std::move(*outcome));
}

}  // namespace ndd::router
