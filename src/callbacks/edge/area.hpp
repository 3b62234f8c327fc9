// The edge routers' area on Edge_vhost: their replies to the dispatcher's commands (the edge
// reply queues), on the shared frame (callbacks/shared/reply_area.hpp). Every command an edge
// router answers takes the one flow of handlers/reply, whatever its method (the row of the edge
// methods, and the area's `unmatched` row for any other):
//
//   flow<&handlers::edge_reply>("edge-*"),
//
// A reply without job is kept as an orphan ("EDGE_REPLY: unknown job"); a method waiting
// in-process for it learns the consumer gave up.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "callbacks/shared/context.hpp"
#include "callbacks/shared/reply_area.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "road/delivery_progress.hpp"

namespace nivaro_rabbitmq {
struct Delivery;
}

namespace ndd::callbacks::edge {

// The area: its table and the frame's words ("EDGE_REPLY").
extern const ReplyArea kArea;

// One reply known by its rpc_id and body, through the frame of kArea.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_edge_reply(const ReplyAreaContext& ctx,
                                                                             std::string rpc_id,
                                                                             std::span<const std::uint8_t> body);

// The "Edge reply" consumer's entry for one delivery: ERROR "request without correlation_id" and
// nothing else for a reply without one; else the frame of kArea with the broker-validated user_id.
// The loop acknowledges the delivery whatever the result.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_edge_reply_delivery(
    const ReplyAreaContext& ctx, const nivaro_rabbitmq::Delivery& delivery, road::DeliveryProgress progress = {});

}  // namespace ndd::callbacks::edge
