/*
 * Runs one storage command per node concurrently and sorts the results. fanout gives each listed
 * node a NodeCall slot, spawns a call_node coroutine that writes to that slot alone, waits for the
 * whole group and only then reads the slots. A node's failure is kept in its slot instead of being
 * returned, so the other calls go on; a missing waiter table is the one failure that becomes the
 * result of the whole fan-out. split_online_nodes is independent of this and only sorts node ids
 * into two lists.
 */
#include "domain/os_image/fanout.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/group_wait.hpp"
#include "core/uuid.hpp"
#include "frame/agent_call.hpp"
#include "frame/route_context.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/message.hpp"
#include "publish/storage.hpp"
#include "stores/job.hpp"
#include "zmq/messages.hpp"

namespace ndd::domain::os_image {

namespace asio = boost::asio;
using error::DispatcherError;
using nlohmann::json;

namespace {

// node_id is set before the coroutine starts; the other fields are its result. sent without an
// outcome means that the command left but no answer came, and sent left false means that it did
// not leave.
struct NodeCall {
  std::int32_t node_id = 0;
  std::optional<stores::CallbackOutcome> outcome;
  bool sent = false;  // the command went out (answered or not)
  std::optional<DispatcherError> no_waiters;
};

// The references and views must outlive the coroutine. They do because fanout holds the slots and
// stays suspended until each call has finished.
asio::awaitable<void> call_node(frame::RouteContext& ctx, std::string_view method, std::string_view name,
                                std::chrono::milliseconds timeout, NodeCall& into) {
  const std::string rpc_id = core::Uuid::random_v4().to_string();
  const json body = publish::agent_request_body(rpc_id, method, json{{"name", name}});
  auto message = publish::build_storage_command(ctx.config(), into.node_id, rpc_id, body);
  if (!message) {
    NLOG_WARN(ctx.log_target(), "fanout {}: publish to node {} failed: {}", method, into.node_id,
              message.error().to_string());
    co_return;
  }
  // The storage reply area hands a reply to a job of these methods to the waiter; the job names
  // the node, so only that node's agent may answer.
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = std::string(method),
                        .reply_to = "",
                        .sync = false,
                        .required = 1,
                        .node_list = {std::to_string(into.node_id)}};
  // Filled in when the call fails. The step it names decides whether the node counts as reached,
  // which matters for the order of fanout's result.
  frame::FailedStep failed;
  auto outcome = co_await ctx.call(frame::Pending{std::move(job)},
                                   frame::AgentCommand{frame::AgentPool::Storage, std::move(*message),
                                                       publish::kStorageTexts},
                                   timeout, &failed);
  if (outcome) {
    into.sent = true;
    into.outcome = std::move(*outcome);
    co_return;
  }
  using Step = frame::FailedStep::Step;
  switch (failed.step) {
    case Step::Wait: into.sent = true; break;  // silent within the time-out, or the waiter closed
    // Kept in the slot without a log line, because fanout returns it as the error of the whole
    // call.
    case Step::Waiters: into.no_waiters = std::move(outcome.error()); break;
    case Step::Register:
      NLOG_WARN(ctx.log_target(), "fanout {}: register failed for node {}: {}", method, into.node_id,
                outcome.error().to_string());
      break;
    // In both cases sent stays false, so the node is listed among those the command did not reach.
    case Step::Store:
    case Step::Send:
      NLOG_WARN(ctx.log_target(), "fanout {}: publish to node {} failed: {}", method, into.node_id,
                outcome.error().to_string());
      break;
  }
}

}  // namespace

NodeSplit split_online_nodes(const std::vector<zmq::NodeStatus>& nodes) {
  NodeSplit out;
  // Both branches are lvalues of one type, so the conditional yields the list itself and push_back
  // changes it. A disabled node goes to offline even when its state is "ONLINE".
  for (const auto& n : nodes) (n.enabled && n.state == "ONLINE" ? out.online : out.offline).push_back(n.id);
  std::ranges::sort(out.offline);
  return out;
}

asio::awaitable<Result<std::vector<NodeReply>, DispatcherError>> fanout(frame::RouteContext& ctx,
                                                                        std::string_view method,
                                                                        std::string_view name,
                                                                        const std::vector<std::int32_t>& nodes,
                                                                        std::chrono::milliseconds timeout) {
  using R = Result<std::vector<NodeReply>, DispatcherError>;
  // Sized once and not resized afterwards: each coroutine holds a reference to its element, which
  // a reallocation would leave dangling.
  auto calls = std::make_unique<std::vector<NodeCall>>(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) (*calls)[i].node_id = nodes[i];
  // An empty node list skips the group and gives an empty result.
  if (!calls->empty()) {
    auto executor = co_await asio::this_coro::executor;
    using Spawned = decltype(asio::co_spawn(executor, call_node(ctx, method, name, timeout, calls->front()),
                                            asio::deferred));
    // A deferred co_spawn starts nothing yet; the operations are launched together by the group
    // wait below. The vector needs a single element type, which the decltype above names without
    // running the call.
    std::vector<Spawned> spawned;
    spawned.reserve(calls->size());
    for (auto& call : *calls)
      spawned.push_back(asio::co_spawn(executor, call_node(ctx, method, name, timeout, call), asio::deferred));
    // wait_for_all cancels no call when another one ends, so all slots are final once this
    // returns.
    co_await core::runtime::group_wait(asio::experimental::make_parallel_group(std::move(spawned))
                                           .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable));
  }
  // Without the waiter table no command went out to any node.
  for (auto& call : *calls)
    if (call.no_waiters) co_return R(unexpected(std::move(*call.no_waiters)));
  // Two passes make the order: for nodes 1, 2, 3 where the command to 2 did not leave, the result
  // is 1, 3, 2. A silent node and an unreached one both have no outcome, so only the position
  // differs.
  std::vector<NodeReply> out;
  out.reserve(calls->size());
  for (auto& call : *calls)
    if (call.sent) out.push_back({call.node_id, std::move(call.outcome)});
  for (auto& call : *calls)
    if (!call.sent) out.push_back({call.node_id, std::nullopt});
  co_return out;
}

}  // namespace ndd::domain::os_image
