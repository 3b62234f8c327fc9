// The commands a handler hands to RouteContext::relay and RouteContext::call: which agent pool
// takes it and the message as the area's builder made it (publish/message.hpp), or several commands
// of one request that an area's code sends in a row (FanOut).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/pending.hpp"
#include "frame/port_source.hpp"
#include "frame/route_context.hpp"
#include "publish/message.hpp"
#include "stores/callback_waiters.hpp"

namespace ndd::frame {

// The publishing pools of the agent areas (Services::amqp).
enum class AgentPool : std::uint8_t { Vm, Nodeside, Storage, Net, Edge, Imgdistr, San, Ndmp };

std::string_view agent_pool_name(AgentPool pool) noexcept;

struct AgentCommand {
  AgentPool pool = AgentPool::Vm;
  // Its correlation id is the job's rpc_id.
  publish::AgentRequestMessage message;
  // How it reads when it cannot go out, where its sender keeps its publisher's words (a reply
  // area's follow-up: publish::kStorageTexts, kViNodeTexts); empty: the relay core's "Failed to
  // get <pool> channel: <text>" and "Failed to publish to <pool> <exchange>/<routing key>: <text>".
  publish::PublishTexts texts = {};
};

// Several commands of one request, one per queue or node, as an area's code builds and sends them
// (domain/vm/vi_fan_out, methods/node/nodeside_request): what RouteContext::relay sends once the
// records are stored.
class FanOut {
 public:
  virtual ~FanOut() = default;
  // How many commands it holds: what a fan-out whose replies completed its request counts as sent.
  virtual std::uint32_t targets() const noexcept = 0;
  // Sends them by the source's deadline: how many went out, or the failure that stopped them.
  virtual boost::asio::awaitable<Result<std::uint32_t, error::DispatcherError>> send(const PortSource& source,
                                                                                    const std::string& rpc_id) = 0;
};

// Where a relay or a call stopped when it failed, for a sender whose lines tell the steps apart:
// no callback waiters, the waiter not registered, a record not stored, the command not sent (its
// pool, its channel, its publish), no outcome waited for.
struct FailedStep {
  enum class Step : std::uint8_t { Waiters, Register, Store, Send, Wait };
  Step step = Step::Send;
  // At Store: the record that could not be stored, by its kPendingName ("vi record", "job", ...).
  std::string_view record;
};

// A command the dispatcher sends on its own (a reply area's follow-up, a wake-up): RouteContext's
// relay without a request, the publish bounded by `bound`. Nothing waits for the reply: its area
// completes it. `failed`, when given, is where a failure stopped it.
boost::asio::awaitable<Result<void, error::DispatcherError>> relay_internal(
    const services::Services& services, const stores::RequestStores& stores, Pending records, AgentCommand command,
    std::chrono::milliseconds bound = std::chrono::seconds(30), FailedStep* failed = nullptr);

// The command alone, for records that exist already and stay whatever happens: published
// mandatory and confirmed within `bound`. Errors: the command's texts, as the relay's.
boost::asio::awaitable<Result<void, error::DispatcherError>> publish_internal(const services::Services& services,
                                                                            AgentCommand command,
                                                                            std::chrono::milliseconds bound);

// RouteContext::call from an area's port (a probe a reply area runs too, an undo step that outlives
// its handler's frame): the publish bounded by `publish_by` (none: the publisher's own bound), the
// reply waited for up to `timeout`. Without stores InternalError "request stores not initialized".
boost::asio::awaitable<Result<stores::CallbackOutcome, error::DispatcherError>> call_internal(
    const PortSource& source, Pending records, AgentCommand command, std::chrono::milliseconds timeout,
    std::optional<PortSource::Deadline> publish_by);

}  // namespace ndd::frame
