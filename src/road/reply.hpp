// The last stage of a client request: the handler's outcome becomes the reply and its
// process_result, the journal row is completed, the request is audited, and the reply goes out
// now or is left to the agent's callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::jsonrpc {
struct JsonRpcRequest;
struct JsonRpcResponse;
}  // namespace ndd::jsonrpc

namespace ndd::amqp {
struct MessageContext;
}

namespace ndd::frame {
struct AuthenticatedCaller;
struct RoutedReply;
}

namespace ndd::road {

struct RequestCore;
using amqp::MessageContext;

// process_result of a request: answered by the dispatcher, relayed to an agent whose callback
// answers, or ended with an error reply.
inline constexpr std::int32_t kProcessResultAnswered = 200;
inline constexpr std::int32_t kProcessResultRelayed = 0;
inline constexpr std::int32_t kProcessResultError = -1;

// 0 for a reply the handler relayed to an agent, else 200.
std::int32_t process_result_of(const frame::RoutedReply& reply);

// Whether `method` is one of the methods whose relayed requests the agent's callback answers.
bool is_callback_replied_method(std::string_view method);

// Whether the reply goes out now (see reply.cpp for the order of the rules).
bool should_reply_in_place(std::string_view method, bool sync, std::int32_t process_result);

// INFO "dispatched" with the fields method, process_result and duration_ms.
void log_dispatched(std::string_view method, std::int32_t process_result, std::uint64_t duration_ms);
// DEBUG "@SYNC {dispatch_callback} [x] reply_queue: {} ; method: {}" or
// "@ASYNC {dispatch_callback} [x] method: {}".
void log_dispatch_callback(bool sync, const std::optional<std::string>& reply_to, std::string_view method);

// The JSON-RPC error reply of `error` for request `id`, published to `reply_to`.
boost::asio::awaitable<Result<void, error::DispatcherError>> publish_error_reply(RequestCore& core,
                                                                               const error::DispatcherError& error,
                                                                               const std::string& reply_to,
                                                                               std::string_view rpc_id,
                                                                               const core::Uuid& id);

// What the intake hands over with the router's outcome.
struct ReplyInput {
  const jsonrpc::JsonRpcRequest& request;
  const frame::AuthenticatedCaller& caller;
  const MessageContext& context;
  bool sync = false;
  const std::optional<std::string>& reply_to;
  std::string_view rpc_id;
  std::chrono::steady_clock::time_point started;  // taken just before the router was called
  std::chrono::steady_clock::time_point deadline;  // the request's one bound
  bool journalled = true;                          // false: the claim's statement failed
};

// The outcome is recorded from the reply text in one statement, the reply published, and only
// then is the row marked replied, so a repeat of a request whose reply was lost is answered from
// the journal. The publish is tried again while the broker is away, up to the request's
// deadline; a reply that still cannot go out is counted. Errors: the serialisation of the reply,
// the publish.
boost::asio::awaitable<Result<void, error::DispatcherError>> dispatch_reply(
    RequestCore& core, const ReplyInput& in, Result<frame::RoutedReply, error::DispatcherError> outcome);

}  // namespace ndd::road
