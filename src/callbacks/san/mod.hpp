// The single entry of the SAN controllers' replies: finds the pending job of a reply by its
// rpc_id, runs the flow of the job's method, and hands the reply to a method waiting for it.
//
// The per-request reply lock of the rpc_id is held from the job read to the end of the flow, so
// a reply delivered twice finds the job gone the second time and is kept as an orphan instead of
// writing the tables and answering the client a second time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "callbacks/san/context.hpp"
#include "core/result.hpp"
#include "amqp/message_context.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::callbacks::san {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::san";
// What the orphan recorder is told when a reply has no job.
inline constexpr std::string_view kMissingJobContext = "SAN_REPLY: missing JobStore record";

enum class SanFlow {
  Relay,
  VolumeCreate,
  IscsiConfigure,
  TargetSetAuth,
  PortalGroupCreate,
  PortalGroupDelete,
  InitiatorGroupCreate,
  InitiatorGroupDelete,
  AuthGroupCreate,
  AuthGroupDelete,
  // A step of a longer operation whose method waits for the reply itself.
  Chained,
  Unhandled,
};

// The flow of a job method, compared whole and case-sensitively.
SanFlow san_flow_for(std::string_view job_method);

// The deepest nesting of a reply body. Copying, comparing and writing a document recurse once per
// level, so a deeper body is refused before any of that happens.
inline constexpr std::size_t kMaxReplyDepth = 128;

// The body as one JSON value, or SerializationError when it is none or nests deeper than
// kMaxReplyDepth ("recursion limit exceeded: nesting deeper than 128 levels").
Result<nlohmann::json, error::DispatcherError> parse_san_reply(std::span<const std::uint8_t> body);

// One reply of the SAN reply queue: `rpc_id` is the delivery's correlation id ("unknown" without
// one), `body` the message body. A body that parse_san_reply refuses fails with its error and
// touches nothing; a job store failure is returned; a flow's failure (client reply not
// published, job not removed) is returned after a waiting method got the reply. The caller
// acknowledges the delivery whatever the result and logs an error.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_san_reply(const SanReplyContext& ctx,
                                                                             std::string rpc_id,
                                                                             std::span<const std::uint8_t> body);
// The same for a delivery's message context.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_san_reply(const SanReplyContext& ctx,
                                                                             const amqp::MessageContext& message);

}  // namespace ndd::callbacks::san
