// The reply area of the storage agents: one queue, one table on the shared frame
// (callbacks/shared/reply_area.hpp). A reply is routed by its own "method" first, else by its
// pending records (the VM agent record's method when there is one, else the job's): two keys,
// each row compared with one of them. A row either completes the request through a flow, hands
// the reply to a waiting method, gives up on it (a waiting method learns the consumer gave up),
// or keeps it as an orphan. The routes run under the frame's reply lock: a flow never takes it again.
//
// A reply kind whose completion is still to come has no row of its own yet and takes the row
// after it (its "other" path). Adding its completion is one row placed before that one:
//
//   flow<&remove_disk_reply>("vm-remove-disk", &both),
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "callbacks/shared/reply_area.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace nivaro_rabbitmq {
struct Delivery;
struct Properties;
}

namespace ndd::callbacks::storage {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::storage";

// The area's rows, first match wins (exposed for the routing table's test).
std::span<const FlowRow> flows() noexcept;

// The area: its table and the words of the frame's lines ("STOR_REPLY").
extern const ReplyArea kArea;

// The rpc_id of a delivery: its correlation id, else its `rpc_id` header, else "unknown".
std::string reply_rpc_id(const nivaro_rabbitmq::Properties& properties);

// One reply of the storage reply queue (handle_reply of kArea).
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_storage_reply(const ReplyAreaContext& ctx,
                                                                                 std::string rpc_id,
                                                                                 std::span<const std::uint8_t> body);
// The same for a consumer's delivery (its rpc_id, body and broker-validated user_id), marking
// `progress` once the records are read.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_storage_reply(const ReplyAreaContext& ctx,
                                                                                 ReplyMessage message,
                                                                                 road::DeliveryProgress progress);
// The "STOR reply" consumer's entry for one delivery: its rpc_id (reply_rpc_id), body and
// broker-validated user_id.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_storage_reply_delivery(
    const ReplyAreaContext& ctx, const nivaro_rabbitmq::Delivery& delivery, road::DeliveryProgress progress = {});

}  // namespace ndd::callbacks::storage
