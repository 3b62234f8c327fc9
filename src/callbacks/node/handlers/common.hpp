// What every node-side reply flow shares: the answer's verdict and the client reply publisher of
// this area.
//
// A flow is one function and one row of the area's table (node/area.cpp); the frame has checked
// that the reply comes from a node the command went to (its `in.node`, the host it named in
// `in.hostname`). A flow that gathers several nodes' answers returns Completion::leave until the
// last one awaited and Completion::complete then; it fails (Completion::fail) only for an
// infrastructure fault (a store or the database away); everything else it logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "callbacks/shared/context.hpp"
#include "callbacks/shared/reply_area.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::callbacks::node::handlers {

inline constexpr std::string_view kHandlersLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::nodeside::handlers";
// The tag of the area's lines and of the completion's ("NS_REPLY: failed to complete api_request: ...").
inline constexpr std::string_view kReplyTag = "NS_REPLY";

// The answer of a flow: `answer` with process result `code`, the job and the node-side record going.
Completion answered(nlohmann::json answer, std::int32_t code);

// Whether "/result/code" reads as the integer 1: a JSON integer, or a text of one optional sign
// and decimal digits, within the signed 64-bit range. Anything else is a failure.
bool ns_reply_succeeded(const nlohmann::json& body);

// Publishes `body` unchanged to `reply_to` on the management reply channel, with
// `correlation_id`, content type "application/json" and delivery mode 2; DEBUG
// "NS sync reply published to {}". Errors: the reply channel's; SerializationError when the body
// cannot be written; AmqpError "Failed to publish NS reply to {}: {}". Nothing is logged on failure.
boost::asio::awaitable<Result<void, error::DispatcherError>> publish_ns_reply(const ReplyAreaContext& ctx,
                                                                             std::string reply_to,
                                                                             std::string correlation_id,
                                                                             const nlohmann::json& body);
// The same for a body written already: the area's client reply publisher.
boost::asio::awaitable<Result<void, error::DispatcherError>> publish_ns_text(const ReplyAreaContext& ctx,
                                                                            std::string reply_to,
                                                                            std::string correlation_id,
                                                                            std::string text);

}  // namespace ndd::callbacks::node::handlers
