// The single road from an accepted client request to its method's handler: routing log,
// permission gate, name lookup, decoding, the handler run to its end, and the success reply.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "frame/caller.hpp"
#include "frame/route_context.hpp"
#include "frame/routed_reply.hpp"
#include "error/dispatcher_error.hpp"
#include "jsonrpc/jsonrpc.hpp"

namespace ndd::services {
struct Services;
}

namespace ndd::auth {
struct CallerGrants;
}

namespace ndd::amqp {
struct MessageHeaders;
}
namespace ndd::frame {
struct AuthenticatedCaller;
struct RouteRow;
}

namespace ndd::router {

using amqp::MessageHeaders;
using frame::AuthenticatedCaller;

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher::router";

using frame::kLogoutMethod;

// Routes one request; all arguments are borrowed for the whole call, and `services.postgres` is
// the pool the permission check and the handler use. The result is the success reply
// {"code": 1, "data": <handler value>} with the request's id, or the error for the core to turn
// into the error reply: Authz (-403) or DatabaseError from the permission check, RouterError
// "Method '{}' not found" (-32601), the decoder's error (-32602 for JsonRpcValidationError), or
// the handler's error unchanged. Never decides whether or when the client is answered. `grants`:
// what the admission read for the permission check (null: read here); `scope`: the handler's
// frame (the request's deadline, the request stores). A handler that relayed its request gives
// the reply data {"message": "relayed"} and `relayed` set.
boost::asio::awaitable<Result<frame::RoutedReply, error::DispatcherError>> route_request(
    const jsonrpc::JsonRpcRequest& request, const MessageHeaders& message_context, const AuthenticatedCaller& caller,
    services::Services& services, const std::optional<std::string>& reply_to,
    const Result<ndd::auth::CallerGrants, error::DispatcherError>* grants = nullptr, frame::RouteScope scope = {});

using frame::RouteRow;

// The same road over another table of rows, ordered as the lookup searches them (sorted_routes):
// for tests that need handlers of their own.
boost::asio::awaitable<Result<frame::RoutedReply, error::DispatcherError>> route_request_in(
    std::span<const RouteRow> table, const jsonrpc::JsonRpcRequest& request, const MessageHeaders& message_context,
    const AuthenticatedCaller& caller, services::Services& services, const std::optional<std::string>& reply_to,
    const Result<ndd::auth::CallerGrants, error::DispatcherError>* grants = nullptr, frame::RouteScope scope = {});

}  // namespace ndd::router
