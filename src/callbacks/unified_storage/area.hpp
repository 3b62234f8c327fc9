// The reply area of the SAN controllers: one queue, one table from the job's method to its flow,
// on the shared frame (callbacks/shared/reply_area.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "callbacks/shared/reply_area.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::amqp {
struct MessageContext;
}
namespace nivaro_rabbitmq {
struct Delivery;
}

namespace ndd::callbacks::unified_storage {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::san";
// What the orphan recorder is told when a reply has no job.
inline constexpr std::string_view kMissingJobContext = "SAN_REPLY: missing JobStore record";

// The area: its table and the words of the frame's lines ("SAN_REPLY").
extern const ReplyArea kArea;

// The body as one JSON value, or SerializationError when it is none or nests deeper than
// kMaxReplyDepth ("recursion limit exceeded: nesting deeper than 128 levels").
Result<nlohmann::json, error::DispatcherError> parse_san_reply(std::span<const std::uint8_t> body);

// One reply of the SAN reply queue (handle_reply of kArea): `rpc_id` is the delivery's correlation
// id ("unknown" without one), `body` the message body.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_san_reply(const ReplyAreaContext& ctx,
                                                                             std::string rpc_id,
                                                                             std::span<const std::uint8_t> body);
// The same for a delivery's message context, marking `progress` once the records are read.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_san_reply(const ReplyAreaContext& ctx,
                                                                             const amqp::MessageContext& message,
                                                                             road::DeliveryProgress progress = {});
// The "SAN reply" consumer's entry for one delivery: handle_san_reply of its message.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_san_reply_delivery(
    const ReplyAreaContext& ctx, const nivaro_rabbitmq::Delivery& delivery, road::DeliveryProgress progress = {});

}  // namespace ndd::callbacks::unified_storage
