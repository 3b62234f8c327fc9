// A network agent's bootstrap request on net_vhost: the networks its node must build, answered to
// the agent's reply_to on the "bootstrap" exchange, and the request recorded in the network store
// until the agent reports how it went. Only a known node asking for itself is answered.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "db/pool.hpp"
#include "error/dispatcher_error.hpp"
#include "stores/net.hpp"

namespace ndd::amqp {
struct MessageContext;
}

namespace ndd::callbacks::network {

// Publishes the answer: the agent's reply_to, the record's id as correlation id, the JSON text.
using BootstrapPublisher = std::function<boost::asio::awaitable<Result<void, error::DispatcherError>>(
    std::string reply_to, std::string correlation_id, std::string body)>;

struct NetBootstrapContext {
  db::PgPool postgres;
  stores::NetStore store;
  BootstrapPublisher publish;
};

// One bootstrap delivery. Failures are for the consumer to log; the agent is then sent nothing.
// A requester that is not a known node, or whose broker-validated user is another node's, is
// logged at WARN and gets nothing. The record and the answer carry an id of the dispatcher's own,
// so that one agent's request can never replace another's record.
boost::asio::awaitable<Result<void, error::DispatcherError>> net_bootstrap_event(const NetBootstrapContext& ctx,
                                                                                 const amqp::MessageContext& message);

}  // namespace ndd::callbacks::network
