// Request intake: the road of every client request of the dispatch queue, from the delivery's
// context through the envelope checks, the authentication gate and the journal claim to the
// method router, whose outcome the reply dispatch answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "road/delivery_progress.hpp"
#include "error/dispatcher_error.hpp"
#include "nivaro_observability/span.hpp"

namespace ndd::amqp {
struct MessageContext;
}

namespace ndd::road {

struct RequestCore;
using amqp::MessageContext;

// The span a request runs in, opened by the consumer with what the delivery tells: rpc_id, sync,
// vhost, remote. The intake adds method and uid in child spans of the same name.
nivaro_observability::Span request_span(std::string_view rpc_id, const MessageContext& context);

// Sets params.auth.uid to the caller and drops params.auth.cookie; params that are neither absent
// nor an object stay as they are.
void annotate_request_auth(std::optional<nlohmann::json>& params, std::int32_t uid);

// One client request. Success whenever the request was answered, stored or dropped; an error only
// for a reply that could not be sent (or serialised), which the consumer logs. `progress` is
// marked before the first write: the claim, or an answer sent without one. Nothing is answered
// before the claim is written, except the refusals that need no database: while it is away the
// request waits for it.
boost::asio::awaitable<Result<void, error::DispatcherError>> process_request(RequestCore& core,
                                                                           const MessageContext& context, bool sync,
                                                                           std::string rpc_id,
                                                                           DeliveryProgress progress = {});

// The JSON parser's error text for the log: the input it quotes after "last read:" (which may be
// a password of a malformed request) left out.
std::string without_quoted_input(std::string_view parser_text);

}  // namespace ndd::road
