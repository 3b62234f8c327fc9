// The NDMP backup agent's events: a backup snapshot taken or pruned recorded against its VM, and
// a restore into the import area recorded as it starts, progresses and ends. Nothing is answered.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::amqp {
struct MessageContext;
}
namespace ndd::db {
class PgPool;
}

namespace ndd::callbacks::ndmp {

struct NdmpEventContext {
  // The main PostgreSQL pool, or DatabaseError "PostgreSQL pool not initialized".
  std::function<Result<db::PgPool, error::DispatcherError>()> postgres;
  // The broker user the NDMP agent publishes as.
  std::string publisher;
};

// One event, applied before the next is taken. A message whose broker-validated user_id is not the
// publisher's is dropped (WARN) and changes nothing; a body that is not JSON, an event without a
// method, a malformed event or a failed statement is logged and dropped. The one failure is the
// pool that is not there, for an event with a method.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_ndmp_event(const NdmpEventContext& ctx,
                                                                             const amqp::MessageContext& message);

}  // namespace ndd::callbacks::ndmp
