// The commands a handler hands to RouteContext::relay and RouteContext::call: which agent pool
// takes it and the message as the area's builder made it (publish/message.hpp).
#pragma once

#include <cstdint>
#include <string_view>

#include "dispatcher/route_context.hpp"
#include "publish/message.hpp"
#include "stores/callback_waiters.hpp"
#include "stores/job.hpp"

namespace ndd::dispatcher {

// The publishing pools of the agent areas (Services::amqp).
enum class AgentPool : std::uint8_t { Vm, Nodeside, Storage, Net, Edge, Imgdistr, San, Ndmp };

std::string_view agent_pool_name(AgentPool pool) noexcept;

struct AgentCommand {
  AgentPool pool = AgentPool::Vm;
  // Its correlation id is the job's rpc_id.
  publish::AgentRequestMessage message;
};

}  // namespace ndd::dispatcher
