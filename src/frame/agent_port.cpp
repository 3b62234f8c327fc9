#include "frame/agent_port.hpp"

#include <fmt/format.h>

#include "frame/pending.hpp"
#include "publish/edge.hpp"
#include "publish/message.hpp"
#include "publish/vm_target.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"

namespace ndd::frame {

namespace {

using error::DispatcherError;

// The pool a command goes out on, as the relay core reads it.
const std::string* pool_key(const amqp::AmqpPoolKeys& keys, AgentPool pool) {
  switch (pool) {
    case AgentPool::Vm: return &keys.vm;
    case AgentPool::Nodeside: return &keys.nodeside;
    case AgentPool::Storage: return &keys.storage;
    case AgentPool::Net: return &keys.net;
    case AgentPool::Edge: return &keys.edge;
    case AgentPool::Imgdistr: return &keys.imgdistr;
    case AgentPool::San: return keys.san ? &*keys.san : nullptr;
    case AgentPool::Ndmp: return keys.ndmp ? &*keys.ndmp : nullptr;
  }
  return nullptr;
}

}  // namespace

boost::asio::awaitable<Result<void, DispatcherError>> AgentPort::send(std::optional<stores::ViRecord> vi,
                                                                    std::optional<stores::JobRecord> job,
                                                                    AgentCommand command,
                                                                    std::chrono::milliseconds bound) const {
  if (job) {
    Pending records = vi ? Pending{std::move(*job), std::move(*vi)} : Pending{std::move(*job)};
    co_return co_await relay_internal(*services_, *stores_, std::move(records), std::move(command), bound);
  }
  using R = Result<void, DispatcherError>;
  const std::string name(agent_pool_name(command.pool));
  const std::string* key = pool_key(services_->amqp, command.pool);
  if (key == nullptr)
    co_return R(unexpected(DispatcherError::AmqpError(fmt::format("Failed to get {} channel: pool not registered", name))));
  const std::string exchange = command.message.exchange;
  const std::string routing_key = command.message.routing_key;
  auto sent = co_await publish::publish_agent_command(*key, std::move(command.message), publish::Clock::now() + bound);
  if (!sent) {
    if (sent.error().step == publish::PublishFailure::Step::Channel)
      co_return R(unexpected(DispatcherError::AmqpError(fmt::format("Failed to get {} channel: {}", name, sent.error().error))));
    co_return R(unexpected(DispatcherError::AmqpError(
        fmt::format("Failed to publish to {} {}/{}: {}", name, exchange, routing_key, sent.error().error))));
  }
  co_return R{};
}

boost::asio::awaitable<Result<std::int32_t, DispatcherError>> AgentPort::vm_target_node(std::optional<std::int32_t> rhost,
                                                                                      std::string pool) const {
  co_return co_await publish::resolve_vm_target_node(*services_, rhost, std::move(pool));
}

boost::asio::awaitable<Result<void, DispatcherError>> AgentPort::delete_edge_queue(std::string edge_id) const {
  co_return co_await publish::delete_edge_queue(*services_, std::move(edge_id));
}

}  // namespace ndd::frame
