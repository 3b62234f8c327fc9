#include "frame/agent_port.hpp"

#include "frame/pending.hpp"
#include "publish/edge.hpp"
#include "publish/vm_target.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"

namespace ndd::frame {

using error::DispatcherError;

boost::asio::awaitable<Result<void, DispatcherError>> AgentPort::send(std::optional<stores::ViRecord> vi,
                                                                    std::optional<stores::JobRecord> job,
                                                                    AgentCommand command,
                                                                    std::chrono::milliseconds bound,
                                                                    FailedStep* failed) const {
  if (job) {
    Pending records = vi ? Pending{std::move(*job), std::move(*vi)} : Pending{std::move(*job)};
    co_return co_await relay_internal(*services_, *stores_, std::move(records), std::move(command), bound, failed);
  }
  if (failed) *failed = FailedStep{.step = FailedStep::Step::Send};  // all that can fail here
  co_return co_await publish_internal(*services_, std::move(command), bound);
}

boost::asio::awaitable<Result<std::int32_t, DispatcherError>> AgentPort::vm_target_node(std::optional<std::int32_t> rhost,
                                                                                      std::string pool) const {
  co_return co_await publish::resolve_vm_target_node(*services_, rhost, std::move(pool));
}

boost::asio::awaitable<Result<void, DispatcherError>> AgentPort::declare_edge_queue(std::string edge_id) const {
  co_return co_await publish::declare_edge_queue(*services_, std::move(edge_id));
}

boost::asio::awaitable<Result<void, DispatcherError>> AgentPort::delete_edge_queue(std::string edge_id) const {
  co_return co_await publish::delete_edge_queue(*services_, std::move(edge_id));
}

}  // namespace ndd::frame
