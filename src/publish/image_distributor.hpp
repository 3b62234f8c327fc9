// Requests to the image distributor: the default exchange of imgdistr_vhost with routing key
// "dispatch", replies and progress on the queue its reply_to names ("event", or this instance's
// "event.<instance>" with DISPATCHER_INSTANCE), no headers; the caller's request id is the
// correlation id.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "publish/message.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::services {
struct Services;
}

namespace ndd::publish {

inline constexpr std::string_view kImageDistributorLogTarget =
    "nivaro_dedezu_dispatcher::amqp::publish::image_distributor";

// Errors: AmqpError "Failed to get image_distr channel: {}", SerializationError, "Failed to
// publish to image_distr dispatch: {}".
boost::asio::awaitable<Result<void, error::DispatcherError>> publish_to_image_distributor(
    const services::Services& services, std::string id, const nlohmann::json& message,
    Deadline deadline = std::nullopt);

// {"id", "jsonrpc", "method":"image-distribute-abort", "params":{"rpc_id"}}: stops the job `rpc_id`.
boost::asio::awaitable<Result<void, error::DispatcherError>> publish_image_distribute_abort(
    const services::Services& services, std::string id, std::string rpc_id, Deadline deadline = std::nullopt);

// {"id", "jsonrpc", "method":"image-distribute-status"}, without params.
boost::asio::awaitable<Result<void, error::DispatcherError>> publish_image_distribute_status(
    const services::Services& services, std::string id, Deadline deadline = std::nullopt);

}  // namespace ndd::publish
