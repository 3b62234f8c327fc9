// What a method handler is given besides its parameters.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::services {
struct Services;
}
namespace ndd::jsonrpc {
struct JsonRpcRequest;
}
namespace ndd::auth {
struct CallerGrants;
}
namespace ndd::db {
class PgPool;
}

namespace ndd::amqp {
struct MessageHeaders;
}

namespace ndd::dispatcher {

struct AuthenticatedCaller;

// Built once per request by the router after the permission gate. Every member refers to data
// that outlives the handler.
struct RouteContext {
  const jsonrpc::JsonRpcRequest& request;
  const AuthenticatedCaller& caller;
  const ndd::auth::CallerGrants& grants;  // empty when the permission gate was skipped
  db::PgPool& db;                          // the main PostgreSQL pool
  const amqp::MessageHeaders& message_context;
  const std::optional<std::string>& reply_to;
  // Pools, clients, the AMQP pool keys and the background task group.
  services::Services& services;
};

// The outcome of a handler: the reply's `result` data, or the error the reply carries.
using MethodResult = Result<nlohmann::json, error::DispatcherError>;

}  // namespace ndd::dispatcher
