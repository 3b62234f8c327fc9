/*
 * Judges a node agent's reply, wraps a finished answer as a completion, and sends replies straight
 * to the client's queue. publish_ns_reply only turns the body into text and hands it to
 * publish_ns_text, so both share one path to the context's channel and one wording of errors.
 */
#include "callbacks/node/handlers/common.hpp"

#include <fmt/format.h>

#include "core/integer.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::callbacks::node::handlers {

using error::DispatcherError;
using nlohmann::json;
using Outcome = Result<void, DispatcherError>;

namespace {

constexpr std::string_view kPublishFailure = "Failed to publish reply: ";

}  // namespace

Completion answered(json answer, std::int32_t code) {
  Completion done = Completion::complete(std::move(answer), code, kReplyTag, {});
  done.remove_record = true;
  return done;
}

bool ns_reply_succeeded(const json& body) {
  const json* code = json_at(body, {"result", "code"});
  return code && core::json_value_as_i64(*code) == 1;
}

boost::asio::awaitable<Outcome> publish_ns_text(const ReplyAreaContext& ctx, std::string reply_to,
                                                std::string correlation_id, std::string text) {
  // reply_to is passed without a move because the error text and the debug line below still read
  // it.
  auto sent = co_await ctx.publish_client_reply(reply_to, std::move(correlation_id), std::move(text));
  if (!sent) {
    // The channel's own errors pass unchanged; a failed publish names the reply queue.
    const std::string* carried = sent.error().text();
    // For queue "q1", "Failed to publish reply: closed" becomes "Failed to publish NS reply to q1:
    // closed"; an error without that prefix skips this branch.
    if (carried && carried->starts_with(kPublishFailure))
      co_return unexpected(DispatcherError::AmqpError(
          fmt::format("Failed to publish NS reply to {}: {}", reply_to, carried->substr(kPublishFailure.size()))));
    co_return sent;
  }
  NLOG_DEBUG(kHandlersLogTarget, "NS sync reply published to {}", reply_to);
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> publish_ns_reply(const ReplyAreaContext& ctx, std::string reply_to,
                                                 std::string correlation_id, const json& body) {
  std::string text;
  // dump() throws on a string that is not valid UTF-8; catching it here keeps the failure inside
  // the Result the caller checks.
  try {
    text = body.dump();
  } catch (const json::exception& e) {
    co_return unexpected(DispatcherError::SerializationError(e.what()));
  }
  co_return co_await publish_ns_text(ctx, std::move(reply_to), std::move(correlation_id), std::move(text));
}

}  // namespace ndd::callbacks::node::handlers
