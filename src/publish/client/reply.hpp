// Replies to API clients: on the one persistent reply channel the dispatcher core opens on
// mgmt_vhost, to the queue the request named in its reply_to, through the default exchange.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace nivaro_rabbitmq {
class Channel;
}

namespace ndd::publish::client {

// Publishes `body` (a serialised JSON-RPC response) with exactly the properties correlation id,
// content type "application/json" and delivery mode 2; not mandatory, so a client that went away
// (its queue gone) is no failure. Borrows `channel` for the one publish. Error: AmqpError
// "Failed to publish reply: {}" (the client's text). Logs nothing; callers do.
boost::asio::awaitable<Result<void, error::DispatcherError>> publish_reply(nivaro_rabbitmq::Channel& channel,
                                                                          std::string exchange,
                                                                          std::string routing_key,
                                                                          std::string correlation_id,
                                                                          std::string body);

}  // namespace ndd::publish::client
