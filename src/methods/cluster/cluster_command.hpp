// What the six node and service commands share: the check of their names and node ids, and the
// one command each hands to the cluster management service, whose answer is the method's value.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "frame/route_context.hpp"
#include "zmq/commands.hpp"

namespace ndd::methods::cluster {

// Whether `text` is one or more ASCII letters, digits and underscores.
bool is_command_word(std::string_view text) noexcept;

// The validator's text for the (field, value) pairs whose value is no command word, one line
// each in the order given ("node_id: Validation error: regex [{\"value\": String(\"a b\")}]");
// none when every value passes.
std::optional<std::string> command_word_failures(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// The debug line every command begins with: "<method> REQ by UID <uid>".
void log_command_request(const frame::RouteContext& ctx, zmq::ClusterAction action);

// Sends the action's command (zmq/commands.hpp) and answers the service's `response` ({} without
// one). A node id that is no 32-bit decimal number, and every failure of the exchange, is the error.
boost::asio::awaitable<frame::MethodResult> send_command(frame::RouteContext& ctx, zmq::ClusterAction action,
                                                              std::string node_id, std::string service_name);

// Both, for the commands that do nothing else.
boost::asio::awaitable<frame::MethodResult> run_cluster_command(frame::RouteContext& ctx,
                                                                     zmq::ClusterAction action, std::string node_id,
                                                                     std::string service_name);

}  // namespace ndd::methods::cluster
