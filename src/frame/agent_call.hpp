// The commands a handler hands to RouteContext::relay and RouteContext::call: which agent pool
// takes it and the message as the area's builder made it (publish/message.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/pending.hpp"
#include "frame/route_context.hpp"
#include "publish/message.hpp"
#include "stores/callback_waiters.hpp"
#include "stores/job.hpp"
#include "stores/node.hpp"
#include "stores/vi.hpp"

namespace ndd::frame {

// The publishing pools of the agent areas (Services::amqp).
enum class AgentPool : std::uint8_t { Vm, Nodeside, Storage, Net, Edge, Imgdistr, San, Ndmp };

std::string_view agent_pool_name(AgentPool pool) noexcept;

struct AgentCommand {
  AgentPool pool = AgentPool::Vm;
  // Its correlation id is the job's rpc_id.
  publish::AgentRequestMessage message;
};

// A command the dispatcher sends on its own (a reply area's follow-up, a wake-up): RouteContext's
// relay without a request, the publish bounded by `bound`. Nothing waits for the reply: its area
// completes it.
boost::asio::awaitable<Result<void, error::DispatcherError>> relay_internal(
    const services::Services& services, const stores::RequestStores& stores, Pending records, AgentCommand command,
    std::chrono::milliseconds bound = std::chrono::seconds(30));

// What a probe of the agents needs instead of a handler's whole frame, so that a reply area's
// own work can run it too: the configuration, the bound of the request it serves (none for a
// reply area's work) and call. RouteContext::liveness_port() makes one with the request's
// deadline; a reply area makes one from its services and stores. The references outlive the port.
class LivenessPort {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // Without `stores` call fails with InternalError "request stores not initialized".
  LivenessPort(const services::Services& services, const stores::RequestStores* stores,
               std::optional<Deadline> deadline)
      : services_(&services), stores_(stores), deadline_(deadline) {}

  const config::Config& config() const;
  std::optional<Deadline> deadline() const noexcept { return deadline_; }

  // RouteContext::call: the records stored, the command published (within the deadline, without
  // one within `timeout`), the reply waited for up to `timeout`; the records and the waiter are
  // gone when it returns, whatever the outcome, a cancellation included.
  boost::asio::awaitable<Result<stores::CallbackOutcome, error::DispatcherError>> call(
      Pending records, AgentCommand command, std::chrono::milliseconds timeout) const;

 private:
  const services::Services* services_;
  const stores::RequestStores* stores_;
  std::optional<Deadline> deadline_;
};

// One VM agent method to several queues (publish_to_vi_queue): each body built by
// build_vi_queue_request, all with the record's rpc_id and `reply_to`.
struct ViFanOut {
  std::string method;
  std::vector<std::string> queues;
  bool pool_agnostic = false;
  std::string reply_to;
};

// One node-side command to several nodes: `body` to the agent of each node in turn, through
// "ctrl_host" with its own routing key (publish_to_nodeside), so that every node counted was sent to.
struct NodesideFanOut {
  std::vector<std::int32_t> nodes;
  nlohmann::json body;
};

struct FanOutSent {
  std::uint32_t queues = 0;
  std::uint32_t sent = 0;

  friend bool operator==(const FanOutSent&, const FanOutSent&) = default;
};

}  // namespace ndd::frame
