// The node-side agents' area on nodeside_vhost: the replies to the dispatcher's commands (the
// prefix + "reply_queue"), routed by the pending job's method to the handler of its row.
//
// A handler is one function (handlers/common.hpp, `NsHandler`) and one row of the table in area.cpp,
// first match wins:
//
//   ns_route("pd-", NsMatch::Prefix, &handle_pd_reply),
//   ns_route("node-config-get", NsMatch::Exact, &handle_node_config_reply),
//
// A job method without a row has no handler: DEBUG "NS_REPLY: unknown method={}", and a method
// waiting in-process for the reply gets it.
#pragma once

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "callbacks/node/handlers/common.hpp"
#include "callbacks/shared/context.hpp"
#include "core/result.hpp"
#include "road/delivery_progress.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::amqp {
struct MessageContext;
}
namespace nivaro_rabbitmq {
struct Delivery;
}

namespace ndd::callbacks::node {

inline constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::amqp::callbacks::nodeside";
// What the orphan recorder is told when a reply has no job.
inline constexpr std::string_view kMissingJobContext = "NS_REPLY: no JobStore";

using handlers::NsHandler;
using handlers::NsReply;

// How a row's method is compared with the job's, as exact bytes: the whole text, or its start.
enum class NsMatch { Exact, Prefix };

struct NsRoute {
  std::string_view method;
  NsMatch match = NsMatch::Exact;
  NsHandler handler = nullptr;

  bool matches(std::string_view job_method) const noexcept {
    return match == NsMatch::Exact ? job_method == method : job_method.starts_with(method);
  }
};

constexpr NsRoute ns_route(std::string_view method, NsMatch match, NsHandler handler) {
  return NsRoute{method, match, handler};
}

// The table, in the order it is tried.
std::span<const NsRoute> ns_routes();
// The first row of `routes` that matches `job_method`, or null.
const NsRoute* find_ns_route(std::string_view job_method, std::span<const NsRoute> routes = ns_routes());

// One reply that has a correlation id (the rpc_id), in this order: the "hostname" header (none:
// DEBUG "NS_REPLY: no hostname header, skipping"); the body as one JSON value (else ERROR
// "NS_REPLY: bad JSON: {}"); the answering node, which must be a known node agreeing with the
// broker-validated user_id (else the refusal line, see handlers::log_refused_reply); then, under
// the rpc_id's reply lock, the job (a store error is returned; none: the orphan recorder with
// "NS_REPLY: no JobStore") and the handler of its method's row. The replies of one rpc_id are
// so handled one at a time. A method waiting in-process for the reply gets the body after a
// handler's success or when no row matches; the consumer-exit error when the reply is lost on
// the way (no hostname, bad JSON, no job, a failed handler); nothing at all for a refused reply,
// which was not its node's to give. `progress` is marked once the job was read. `routes` is the
// table (another one for tests).
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_ns_reply(
    const ReplyAreaContext& ctx, const amqp::MessageContext& message, road::DeliveryProgress progress = {},
    std::span<const NsRoute> routes = ns_routes());

// The "NS reply" consumer's entry for one delivery: handle_ns_reply of its message (which refuses
// one without a correlation id). The loop acknowledges the delivery whatever the result.
boost::asio::awaitable<Result<void, error::DispatcherError>> handle_ns_reply_delivery(
    const ReplyAreaContext& ctx, const nivaro_rabbitmq::Delivery& delivery, road::DeliveryProgress progress = {},
    std::span<const NsRoute> routes = ns_routes());

}  // namespace ndd::callbacks::node
