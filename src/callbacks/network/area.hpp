// The network agents' area on net_vhost: their replies to the dispatcher's commands (the network
// reply queues), on the shared frame (callbacks/shared/reply_area.hpp). A reply is routed by the
// method of the network request record its command left:
//
//   flow<&handlers::nets_reply>("nets-*"),        // a client's network change
//   flow<&to_waiting_method>("*", &has_job),       // a method waiting in-process for its reply
//   flow<&handlers::inventory_reply>("inventory"), // a round's inventory request
//   flow<&handlers::bootstrap_reply>("bootstrap"), // a node's report on its bootstrap answer
//
// A reply without record is kept as an orphan ("NET_REPLY: no records found") and handed to a
// waiting method. Who may answer: a node the command was sent to, once, and when the broker names
// the sender, the node the reply names.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "callbacks/shared/context.hpp"
#include "callbacks/shared/reply_area.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "road/delivery_progress.hpp"

namespace nivaro_rabbitmq {
struct Delivery;
}

namespace ndd::callbacks::network {

extern const ReplyArea kArea;

// One reply known by its rpc_id and body, through the frame of kArea.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_net_reply(const ReplyAreaContext& ctx,
                                                                            std::string rpc_id,
                                                                            std::span<const std::uint8_t> body);

// The "net reply" consumer's entry for one delivery: the frame of kArea with the correlation id
// ("unknown" without one), the routing key and the broker-validated user_id.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_net_reply_delivery(
    const ReplyAreaContext& ctx, const nivaro_rabbitmq::Delivery& delivery, road::DeliveryProgress progress = {});

}  // namespace ndd::callbacks::network
