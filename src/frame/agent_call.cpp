#include "frame/agent_call.hpp"

#include <fmt/format.h>

#include "core/runtime/task_group.hpp"
#include "frame/cleanup.hpp"
#include "publish/nodeside.hpp"
#include "publish/vm.hpp"
#include "publish/vm_target.hpp"
#include "nivaro_observability/log.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"

namespace ndd::frame {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher::agent_call";
using error::DispatcherError;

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

boost::asio::awaitable<void> remove_rows(stores::JobStore jobs, std::optional<stores::ViStore> vi,
                                         std::optional<stores::NodeStore> node, std::string rpc_id) {
  if (vi) {
    if (auto removed = co_await vi->remove(rpc_id); !removed)
      NLOG_WARN(kLogTarget, "vi record {}: removal failed: {}", rpc_id, removed.error().to_string());
  }
  if (node) {
    if (auto removed = co_await node->remove(rpc_id); !removed)
      NLOG_WARN(kLogTarget, "node record {}: removal failed: {}", rpc_id, removed.error().to_string());
  }
  if (auto removed = co_await jobs.remove(rpc_id); !removed)
    NLOG_WARN(kLogTarget, "job {}: removal failed: {}", rpc_id, removed.error().to_string());
}

// The pending rows of one command: its job and, for the VM agent and node-side areas, the area's record.
// Disarmed once the command is out for good; armed, the owner removes the rows by awaiting
// remove(), and a frame destroyed before that (a cancelled handler) hands the removal to the
// services' task group, never blocking its destructor.
class PendingRowsGuard {
 public:
  PendingRowsGuard(stores::JobStore jobs, std::optional<stores::ViStore> vi, std::string rpc_id,
                   std::shared_ptr<core::runtime::TaskGroup> tasks, std::optional<stores::NodeStore> node = std::nullopt)
      : jobs_(std::move(jobs)),
        vi_(std::move(vi)),
        node_(std::move(node)),
        rpc_id_(std::move(rpc_id)),
        tasks_(std::move(tasks)) {}
  PendingRowsGuard(const PendingRowsGuard&) = delete;
  PendingRowsGuard& operator=(const PendingRowsGuard&) = delete;
  ~PendingRowsGuard() {
    if (!armed_) return;
    if (!tasks_ || !tasks_->spawn("job row removal", remove_rows(jobs_, vi_, node_, rpc_id_)))
      NLOG_WARN(kLogTarget, "job {}: left to the time-out scan (no task group takes its removal)", rpc_id_);
  }

  // Stays armed until the removal has run, so a cancellation during it still leaves it to the task group.
  boost::asio::awaitable<void> remove() {
    co_await remove_rows(jobs_, vi_, node_, rpc_id_);
    armed_ = false;
  }
  void disarm() noexcept { armed_ = false; }

 private:
  stores::JobStore jobs_;
  std::optional<stores::ViStore> vi_;
  std::optional<stores::NodeStore> node_;
  std::string rpc_id_;
  std::shared_ptr<core::runtime::TaskGroup> tasks_;
  bool armed_ = true;
};

}  // namespace

std::string_view agent_pool_name(AgentPool pool) noexcept {
  switch (pool) {
    case AgentPool::Vm: return "vm";
    case AgentPool::Nodeside: return "nodeside";
    case AgentPool::Storage: return "storage";
    case AgentPool::Net: return "net";
    case AgentPool::Edge: return "edge";
    case AgentPool::Imgdistr: return "imgdistr";
    case AgentPool::San: return "san";
    case AgentPool::Ndmp: return "ndmp";
  }
  return "?";
}

namespace {

// Stores the area's record (VM agent or node-side) before the job; on failure the guard's rows
// are removed before the error returns.
boost::asio::awaitable<Result<void, DispatcherError>> store_records(const stores::RequestStores& stores,
                                                                  PendingRowsGuard& guard,
                                                                  std::optional<stores::ViRecord> vi,
                                                                  std::optional<stores::NodeRecord> node,
                                                                  stores::JobRecord job) {
  using R = Result<void, DispatcherError>;
  if (vi) {
    if (auto stored = co_await stores.vi().upsert(std::move(*vi)); !stored) {
      co_await guard.remove();
      co_return R(unexpected(std::move(stored.error())));
    }
  }
  if (node) {
    if (auto stored = co_await stores.nodes().upsert(std::move(*node)); !stored) {
      co_await guard.remove();
      co_return R(unexpected(std::move(stored.error())));
    }
  }
  if (auto stored = co_await stores.jobs().upsert(std::move(job)); !stored) {
    co_await guard.remove();
    co_return R(unexpected(std::move(stored.error())));
  }
  co_return R{};
}

// Stores the job, then publishes; on failure the guard's row is removed before the error returns.
boost::asio::awaitable<Result<void, DispatcherError>> store_and_publish(const services::Services& services,
                                                                      const stores::RequestStores& stores,
                                                                      PendingRowsGuard& guard, std::optional<stores::ViRecord> vi,
                                                                      stores::JobRecord job, AgentCommand command,
                                                                      std::optional<publish::Clock::time_point> deadline,
                                                                      std::optional<stores::NodeRecord> node = std::nullopt) {
  using R = Result<void, DispatcherError>;
  const std::string* key = pool_key(services.amqp, command.pool);
  if (key == nullptr) {
    co_await guard.remove();
    co_return R(unexpected(DispatcherError::AmqpError(
        fmt::format("Failed to get {} channel: pool not registered", agent_pool_name(command.pool)))));
  }
  if (auto stored = co_await store_records(stores, guard, std::move(vi), std::move(node), std::move(job)); !stored)
    co_return stored;
  const std::string method = std::string(agent_pool_name(command.pool));
  const std::string exchange = command.message.exchange;
  const std::string routing_key = command.message.routing_key;
  auto sent = co_await publish::publish_agent_command(*key, std::move(command.message), deadline);
  if (!sent) {
    co_await guard.remove();
    if (sent.error().step == publish::PublishFailure::Step::Channel)
      co_return R(unexpected(DispatcherError::AmqpError(fmt::format("Failed to get {} channel: {}", method,
                                                                    sent.error().error))));
    co_return R(unexpected(DispatcherError::AmqpError(
        fmt::format("Failed to publish to {} {}/{}: {}", method, exchange, routing_key, sent.error().error))));
  }
  co_return R{};
}

}  // namespace

namespace {

std::optional<stores::ViStore> vi_store_if(const stores::RequestStores& stores, bool with_vi) {
  return with_vi ? std::optional<stores::ViStore>(stores.vi()) : std::nullopt;
}

}  // namespace

boost::asio::awaitable<MethodResult> RouteContext::relay(stores::JobRecord job, AgentCommand command) {
  if (stores_ == nullptr) co_return unexpected(DispatcherError::InternalError("request stores not initialized"));
  PendingRowsGuard guard(stores_->jobs(), std::nullopt, job.rpc_id, services_.tasks);
  auto out = co_await store_and_publish(services_, *stores_, guard, std::nullopt, std::move(job), std::move(command),
                                        deadline);
  if (!out) co_return unexpected(std::move(out.error()));
  guard.disarm();
  co_return Relayed{};
}

boost::asio::awaitable<MethodResult> RouteContext::relay(stores::NodeRecord node, stores::JobRecord job,
                                                        AgentCommand command) {
  if (stores_ == nullptr) co_return unexpected(DispatcherError::InternalError("request stores not initialized"));
  PendingRowsGuard guard(stores_->jobs(), std::nullopt, job.rpc_id, services_.tasks, stores_->nodes());
  auto out = co_await store_and_publish(services_, *stores_, guard, std::nullopt, std::move(job), std::move(command),
                                        deadline, std::move(node));
  if (!out) co_return unexpected(std::move(out.error()));
  guard.disarm();
  co_return Relayed{};
}

boost::asio::awaitable<MethodResult> RouteContext::relay(stores::ViRecord vi, stores::JobRecord job,
                                                        AgentCommand command) {
  if (stores_ == nullptr) co_return unexpected(DispatcherError::InternalError("request stores not initialized"));
  PendingRowsGuard guard(stores_->jobs(), stores_->vi(), job.rpc_id, services_.tasks);
  auto out = co_await store_and_publish(services_, *stores_, guard, std::move(vi), std::move(job), std::move(command),
                                        deadline);
  if (!out) co_return unexpected(std::move(out.error()));
  guard.disarm();
  co_return Relayed{};
}

namespace {

boost::asio::awaitable<Result<stores::CallbackOutcome, DispatcherError>> store_publish_wait(
    const services::Services& services, const stores::RequestStores* stores, std::optional<stores::ViRecord> vi,
    stores::JobRecord job, AgentCommand command, std::chrono::milliseconds timeout,
    std::optional<publish::Clock::time_point> deadline) {
  using R = Result<stores::CallbackOutcome, DispatcherError>;
  if (stores == nullptr) co_return R(unexpected(DispatcherError::InternalError("request stores not initialized")));
  auto waiters = stores->callback_waiters();
  if (!waiters) co_return R(unexpected(std::move(waiters.error())));
  // Registered before the publish, so a quick reply finds it; released when it goes out of scope.
  auto receiver = (*waiters)->register_waiter(job.rpc_id);
  if (!receiver) co_return R(unexpected(std::move(receiver.error())));
  PendingRowsGuard guard(stores->jobs(), vi_store_if(*stores, vi.has_value()), job.rpc_id, services.tasks);
  auto sent =
      co_await store_and_publish(services, *stores, guard, std::move(vi), std::move(job), std::move(command), deadline);
  if (!sent) co_return R(unexpected(std::move(sent.error())));
  auto outcome = co_await stores::CallbackWaiters::wait(*receiver, timeout);
  // The reply area hands a waited-for reply over and leaves the rows; once the reply is here (or
  // will never come) nothing else reads them, so they go either way.
  co_await guard.remove();
  co_return outcome;
}

}  // namespace

boost::asio::awaitable<Result<stores::CallbackOutcome, DispatcherError>> RouteContext::call(
    stores::JobRecord job, AgentCommand command, std::chrono::milliseconds timeout) {
  co_return co_await store_publish_wait(services_, stores_, std::nullopt, std::move(job), std::move(command), timeout,
                                        deadline);
}

boost::asio::awaitable<Result<stores::CallbackOutcome, DispatcherError>> RouteContext::call(
    stores::ViRecord vi, stores::JobRecord job, AgentCommand command, std::chrono::milliseconds timeout) {
  co_return co_await store_publish_wait(services_, stores_, std::move(vi), std::move(job), std::move(command), timeout,
                                        deadline);
}

LivenessPort RouteContext::liveness_port() const { return LivenessPort(services_, stores_, deadline); }

const config::Config& LivenessPort::config() const { return services_->config; }

boost::asio::awaitable<Result<stores::CallbackOutcome, DispatcherError>> LivenessPort::call(
    stores::ViRecord vi, stores::JobRecord job, AgentCommand command, std::chrono::milliseconds timeout) const {
  const auto publish_by = deadline_ ? *deadline_ : publish::Clock::now() + timeout;
  co_return co_await store_publish_wait(*services_, stores_, std::move(vi), std::move(job), std::move(command),
                                        timeout, publish_by);
}

boost::asio::awaitable<Result<FanOutSent, DispatcherError>> RouteContext::relay_fan_out(stores::ViRecord vi,
                                                                                         stores::JobRecord job,
                                                                                         ViFanOut fan_out) {
  using R = Result<FanOutSent, DispatcherError>;
  if (stores_ == nullptr) co_return R(unexpected(DispatcherError::InternalError("request stores not initialized")));
  const std::string rpc_id = job.rpc_id;
  PendingRowsGuard guard(stores_->jobs(), stores_->vi(), rpc_id, services_.tasks);
  if (auto stored = co_await store_records(*stores_, guard, std::move(vi), std::nullopt, std::move(job)); !stored)
    co_return R(unexpected(std::move(stored.error())));
  const auto queues = static_cast<std::uint32_t>(fan_out.queues.size());
  auto sent = co_await publish::publish_to_vi_queue(services_, rpc_id, std::move(fan_out.reply_to),
                                                    std::move(fan_out.method), std::move(fan_out.queues),
                                                    fan_out.pool_agnostic, deadline);
  if (!sent) {
    co_await guard.remove();
    co_return R(unexpected(std::move(sent.error().error)));
  }
  guard.disarm();
  co_return FanOutSent{.queues = queues, .sent = *sent};
}

boost::asio::awaitable<Result<std::uint32_t, DispatcherError>> RouteContext::relay_to_nodes(stores::NodeRecord node,
                                                                                          stores::JobRecord job,
                                                                                          NodesideFanOut fan_out) {
  using R = Result<std::uint32_t, DispatcherError>;
  if (stores_ == nullptr) co_return R(unexpected(DispatcherError::InternalError("request stores not initialized")));
  const std::string rpc_id = job.rpc_id;
  PendingRowsGuard guard(stores_->jobs(), std::nullopt, rpc_id, services_.tasks, stores_->nodes());
  if (auto stored = co_await store_records(*stores_, guard, std::nullopt, std::move(node), std::move(job)); !stored)
    co_return R(unexpected(std::move(stored.error())));
  std::uint32_t sent = 0;
  for (const auto node_id : fan_out.nodes) {
    auto out = co_await publish::publish_to_nodeside(services_, node_id, rpc_id, fan_out.body, deadline);
    if (!out) {
      NLOG_WARN(kLogTarget, "nodeside rpc_id={}: node {} not reached after {} of {}: {}", rpc_id, node_id, sent,
                fan_out.nodes.size(), out.error().to_string());
      co_await guard.remove();
      co_return R(unexpected(std::move(out.error())));
    }
    ++sent;
  }
  guard.disarm();
  co_return sent;
}

boost::asio::awaitable<Result<publish::VmCommandTarget, DispatcherError>> RouteContext::vm_command_target(
    std::int32_t vm_id) const {
  co_return co_await publish::resolve_vm_command_target(services_, vm_id);
}

boost::asio::awaitable<Result<std::int32_t, DispatcherError>> RouteContext::vm_pool_node(
    std::optional<std::int32_t> rhost, std::string pool) const {
  co_return co_await publish::resolve_vm_target_node(services_, rhost, std::move(pool));
}

boost::asio::awaitable<Result<void, DispatcherError>> relay_internal(const services::Services& services,
                                                                   const stores::RequestStores& stores,
                                                                   std::optional<stores::ViRecord> vi,
                                                                   stores::JobRecord job, AgentCommand command,
                                                                   std::chrono::milliseconds bound) {
  PendingRowsGuard guard(stores.jobs(), vi_store_if(stores, vi.has_value()), job.rpc_id, services.tasks);
  auto out = co_await store_and_publish(services, stores, guard, std::move(vi), std::move(job), std::move(command),
                                        publish::Clock::now() + bound);
  if (out) guard.disarm();
  co_return out;
}

CleanupPort RouteContext::cleanup() const { return CleanupPort(services_.postgres, services_.tasks); }

bool CleanupPort::spawn(std::string_view name, boost::asio::awaitable<void> task) const {
  return tasks_ && tasks_->spawn(name, std::move(task));
}

}  // namespace ndd::frame
