// What the reply areas reach the agents and the cluster through, instead of the services context:
// the commands a reply's completion sends on (through the relay core of agent_call, which removes
// the records of a command that could not be sent), the liveness probe, the node a VM's command
// goes to and the queues of new and removed edge routers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"
#include "frame/agent_call.hpp"
#include "frame/port_source.hpp"
#include "stores/job.hpp"
#include "stores/vi.hpp"

namespace ndd::services {
struct Services;
}
namespace ndd::stores {
class RequestStores;
}

namespace ndd::frame {

class AgentPort {
 public:
  // Both outlive the port.
  AgentPort(const services::Services& services, const stores::RequestStores& stores)
      : services_(&services), stores_(&stores) {}

  // With a job: `vi` (when given) and `job` stored, then `command` published within `bound`; a
  // command that could not go out leaves none of them (relay_internal). Without a job the command
  // is published alone, for records that exist already and stay whatever happens. Errors: the
  // command's texts (the relay core's when it has none); `failed`, when given, is where a failure
  // stopped it.
  boost::asio::awaitable<Result<void, error::DispatcherError>> send(std::optional<stores::ViRecord> vi,
                                                                  std::optional<stores::JobRecord> job,
                                                                  AgentCommand command,
                                                                  std::chrono::milliseconds bound,
                                                                  FailedStep* failed = nullptr) const;

  // An area's port (the liveness probe, ...) built as a handler's frame builds it, without a
  // request's deadline: the reply areas serve no request of their own.
  template <AreaPort Port>
  Port port() const {
    return Port::from(PortSource(*services_, stores_));
  }

  // `rhost` when given, else the run node of the pool's service (publish::resolve_vm_target_node).
  boost::asio::awaitable<Result<std::int32_t, error::DispatcherError>> vm_target_node(
      std::optional<std::int32_t> rhost, std::string pool) const;

  // Declares and binds the queue of a new edge router (publish::declare_edge_queue).
  boost::asio::awaitable<Result<void, error::DispatcherError>> declare_edge_queue(std::string edge_id) const;

  // Deletes the queue of a removed edge router (publish::delete_edge_queue).
  boost::asio::awaitable<Result<void, error::DispatcherError>> delete_edge_queue(std::string edge_id) const;

 private:
  const services::Services* services_;
  const stores::RequestStores* stores_;
};

}  // namespace ndd::frame
