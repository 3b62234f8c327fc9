// What the request road of the dispatcher core is given: the services context, the journal
// failure counters, the client reply publisher, the hand-over to the security event writer and
// the method router. The dispatcher builds one per process; tests build their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::services {
struct Services;
}

namespace ndd::jsonrpc {
struct JsonRpcRequest;
struct JsonRpcResponse;
}  // namespace ndd::jsonrpc
namespace ndd::core::security {
struct SecurityEvent;
}

namespace ndd::auth {
struct CallerGrants;
class GrantsCache;
}

namespace ndd::stores {
class RequestStores;
}

namespace ndd::amqp {
struct MessageHeaders;
}

namespace ndd::frame {
struct AuthenticatedCaller;
struct RoutedReply;
struct RouteScope;
}

namespace ndd::db {
class PgPipeline;
}

namespace ndd::background {
class ApiRequestCounters;
}

namespace ndd::completion {
class ReplyMarks;
}

namespace ndd::road {

using amqp::MessageHeaders;

// Publishes one finished reply body to the reply target on the management reply channel, with the
// delivery's rpc_id as correlation id: (body, reply target, rpc_id).
using ReplyPublisher = std::function<boost::asio::awaitable<Result<void, error::DispatcherError>>(
    std::string body, std::string reply_to, std::string rpc_id)>;

// Hands an event to the security event writer; never waits.
using SecurityEventSink = std::function<void(core::security::SecurityEvent event)>;

// The caller's grants for the method as the admission read them, or why there are none.
using AdmittedGrants = Result<ndd::auth::CallerGrants, error::DispatcherError>;

// The method router: the request (params rewritten by the intake), the message headers, the
// admitted caller, the services context, the reply target, the grants the admission read (null:
// the router reads them itself where the permission gate applies) and the handler's frame (the
// request's deadline, the request stores); the handler's response or error.
using Router = std::function<boost::asio::awaitable<Result<frame::RoutedReply, error::DispatcherError>>(
    const jsonrpc::JsonRpcRequest& request, const MessageHeaders& headers, const frame::AuthenticatedCaller& caller,
    services::Services& services, const std::optional<std::string>& reply_to, const AdmittedGrants* grants,
    frame::RouteScope scope)>;

// The waits for agents a method's route row declares, by the method's wire name (zero without).
using RouteWaits = std::chrono::milliseconds (*)(std::string_view method);

struct RequestCore {
  services::Services& services;
  background::ApiRequestCounters& counters;
  ReplyPublisher publish_client_reply;
  SecurityEventSink emit_security_event;
  Router route;
  // This instance's name in the claims it makes (start-up finalises only its own).
  std::string instance;
  // How long a request may take from its delivery to its reply: its database calls, its retries
  // while the database or broker is away, and its publishes.
  std::chrono::milliseconds request_deadline{30000};
  // What a method may wait for its agents on top of that (none: no method waits beyond it).
  RouteWaits route_waits = nullptr;
  // Where the replied marks are gathered; none: each is written by its request.
  std::shared_ptr<completion::ReplyMarks> reply_marks;
  // Where the handlers' relay and call keep their pending records; none: they fail.
  const stores::RequestStores* stores = nullptr;
  // The grants read for earlier requests, used again while the grants' generation the admission
  // reads is theirs; none: every request reads its grants.
  std::shared_ptr<auth::GrantsCache> grants_cache = {};
  // The pipelined connections the admission's statements and the in-place outcome statement run
  // on, on the event loop; none: they run on the pool.
  std::shared_ptr<db::PgPipeline> pipeline = {};
  // The requests in their admission or reply (of this process, this one included, road_load.hpp)
  // above which those statements take the pipelined connections: below it the pool's warm
  // connection answers sooner, above it the pipeline carries many at once without a pooled thread
  // each. 0: always the pipeline.
  std::size_t pipeline_above = 0;
};

}  // namespace ndd::road
