// What a method handler is given besides its parameters.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::services {
struct Services;
}

namespace ndd::dispatcher {

struct RouteContext {
  // Pools, clients, the AMQP pool keys and the background task group.
  services::Services& services;
};

// The outcome of a handler: the reply's `result`, or the error the reply carries.
using MethodResult = Result<nlohmann::json, error::DispatcherError>;

}  // namespace ndd::dispatcher
