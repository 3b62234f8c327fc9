// The reply area of the VM agents: one queue, routed by the method of the VM agent record the
// command left (not by the reply's own), on the shared frame (callbacks/shared/reply_area.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/shared/reply_area.hpp"
#include "callbacks/vm/log_targets.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::amqp {
struct MessageContext;
}
namespace nivaro_rabbitmq {
struct Delivery;
}

namespace ndd::callbacks::vm {

// What the orphan recorder is told when a reply lacks one of its records.
inline constexpr std::string_view kMissingRecordsContext = "VI_REPLY: missing records";
// ... and when its method has no flow.
inline constexpr std::string_view kUnknownMethodContext = "VI_REPLY: unknown method";

// The rows of the table, first match wins (exposed for the routing table's test).
std::span<const FlowRow> flows() noexcept;

// The area: its table, keyed by the VM agent record's method, and the frame's words ("VI_REPLY").
// A reply lacking its job or its record is an orphan, what is left stays for the time-out; a
// method without row is logged ("VI_REPLY: unknown method={}"), kept as an orphan, and both
// records go.
extern const ReplyArea kArea;

// One reply of the VM agents' reply queue: `rpc_id` is the delivery's correlation id ("unknown"
// without one), `body` the message body.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_vi_reply(const ReplyAreaContext& ctx,
                                                                            std::string rpc_id,
                                                                            std::span<const std::uint8_t> body);
// The same for a delivery's message context (its routing key logged, its broker-validated user_id
// checked against the node the command went to), marking `progress` once the records are read.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_vi_reply(const ReplyAreaContext& ctx,
                                                                            const amqp::MessageContext& message,
                                                                            road::DeliveryProgress progress = {});
// The "v4 VI dispatch" consumer's entry for one delivery: handle_vi_reply of its message.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_vi_reply_delivery(
    const ReplyAreaContext& ctx, const nivaro_rabbitmq::Delivery& delivery, road::DeliveryProgress progress = {});

}  // namespace ndd::callbacks::vm
