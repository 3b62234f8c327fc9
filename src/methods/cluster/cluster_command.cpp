/*
 * Checks the words that cluster commands carry and runs one command against the cluster management
 * service. Validators call the word check before a handler runs; the handler then logs the request
 * and awaits the service's answer, which becomes the method's value.
 */
#include "methods/cluster/cluster_command.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/debug_text.hpp"
#include "frame/caller.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::cluster {

bool is_command_word(std::string_view text) noexcept {
  // The explicit empty test is needed because all_of is true for an empty range. The ranges are
  // spelled out so that the result does not depend on the locale, as isalnum would.
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::optional<std::string> command_word_failures(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [field, value] : fields) {
    if (is_command_word(value)) continue;
    // The newline goes between failures, so the text neither starts nor ends with one.
    if (!out.empty()) out += '\n';
    out += fmt::format("{}: Validation error: regex [{{\"value\": String({})}}]", field, core::debug_quote(value));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void log_command_request(const frame::RouteContext& ctx, zmq::ClusterAction action) {
  NLOG_DEBUG(ctx.log_target(), "{} REQ by UID {}", zmq::cluster_action_method(action), ctx.caller.uid);
}

boost::asio::awaitable<frame::MethodResult> send_command(frame::RouteContext& ctx, zmq::ClusterAction action,
                                                              std::string node_id, std::string service_name) {
  auto answer = co_await zmq::run_cluster_action(ctx.config(), action, ctx.request.id.to_string(), std::move(node_id),
                                                 std::move(service_name));
  if (!answer) co_return unexpected(std::move(answer.error()));
  co_return frame::MethodValue(std::move(*answer));
}

boost::asio::awaitable<frame::MethodResult> run_cluster_command(frame::RouteContext& ctx,
                                                                     zmq::ClusterAction action, std::string node_id,
                                                                     std::string service_name) {
  // Logged before the exchange, so a request shows up even when the service fails to answer.
  log_command_request(ctx, action);
  co_return co_await send_command(ctx, action, std::move(node_id), std::move(service_name));
}

}  // namespace ndd::methods::cluster
