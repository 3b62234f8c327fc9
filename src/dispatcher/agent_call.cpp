#include "dispatcher/agent_call.hpp"

#include <fmt/format.h>

#include "core/runtime/task_group.hpp"
#include "nivaro_observability/log.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"

namespace ndd::dispatcher {

namespace {

constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::dispatcher::agent_call";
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

boost::asio::awaitable<void> remove_job(stores::JobStore jobs, std::string rpc_id) {
  if (auto removed = co_await jobs.remove(rpc_id); !removed)
    NLOG_WARN(kTarget, "job {}: removal failed: {}", rpc_id, removed.error().to_string());
}

// The pending job row of one command. Disarmed once the command is out for good; armed, the
// owner removes the row by awaiting remove(), and a frame destroyed before that (a cancelled
// handler) hands the removal to the services' task group, never blocking its destructor.
class JobGuard {
 public:
  JobGuard(stores::JobStore jobs, std::string rpc_id, std::shared_ptr<core::runtime::TaskGroup> tasks)
      : jobs_(std::move(jobs)), rpc_id_(std::move(rpc_id)), tasks_(std::move(tasks)) {}
  JobGuard(const JobGuard&) = delete;
  JobGuard& operator=(const JobGuard&) = delete;
  ~JobGuard() {
    if (!armed_) return;
    if (!tasks_ || !tasks_->spawn("job row removal", remove_job(jobs_, rpc_id_)))
      NLOG_WARN(kTarget, "job {}: left to the time-out scan (no task group takes its removal)", rpc_id_);
  }

  // Stays armed until the removal has run, so a cancellation during it still leaves it to the task group.
  boost::asio::awaitable<void> remove() {
    co_await remove_job(jobs_, rpc_id_);
    armed_ = false;
  }
  void disarm() noexcept { armed_ = false; }

 private:
  stores::JobStore jobs_;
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

// Stores the job, then publishes; on failure the guard's row is removed before the error returns.
boost::asio::awaitable<Result<void, DispatcherError>> store_and_publish(const services::Services& services,
                                                                      const stores::RequestStores& stores,
                                                                      JobGuard& guard, stores::JobRecord job,
                                                                      AgentCommand command,
                                                                      std::optional<publish::Clock::time_point> deadline) {
  using R = Result<void, DispatcherError>;
  const std::string* key = pool_key(services.amqp, command.pool);
  if (key == nullptr) {
    co_await guard.remove();
    co_return R(unexpected(DispatcherError::AmqpError(
        fmt::format("Failed to get {} channel: pool not registered", agent_pool_name(command.pool)))));
  }
  if (auto stored = co_await stores.jobs().upsert(std::move(job)); !stored) {
    co_await guard.remove();
    co_return R(unexpected(std::move(stored.error())));
  }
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

boost::asio::awaitable<MethodResult> RouteContext::relay(stores::JobRecord job, AgentCommand command) {
  if (stores_ == nullptr) co_return unexpected(DispatcherError::InternalError("request stores not initialized"));
  JobGuard guard(stores_->jobs(), job.rpc_id, services_.tasks);
  auto out = co_await store_and_publish(services_, *stores_, guard, std::move(job), std::move(command), deadline);
  if (!out) co_return unexpected(std::move(out.error()));
  guard.disarm();
  co_return Relayed{};
}

boost::asio::awaitable<Result<stores::CallbackOutcome, DispatcherError>> RouteContext::call(
    stores::JobRecord job, AgentCommand command, std::chrono::milliseconds timeout) {
  using R = Result<stores::CallbackOutcome, DispatcherError>;
  if (stores_ == nullptr) co_return R(unexpected(DispatcherError::InternalError("request stores not initialized")));
  auto waiters = stores_->callback_waiters();
  if (!waiters) co_return R(unexpected(std::move(waiters.error())));
  // Registered before the publish, so a quick reply finds it; released when it goes out of scope.
  auto receiver = (*waiters)->register_waiter(job.rpc_id);
  if (!receiver) co_return R(unexpected(std::move(receiver.error())));
  JobGuard guard(stores_->jobs(), job.rpc_id, services_.tasks);
  auto sent = co_await store_and_publish(services_, *stores_, guard, std::move(job), std::move(command), deadline);
  if (!sent) co_return R(unexpected(std::move(sent.error())));
  auto outcome = co_await stores::CallbackWaiters::wait(*receiver, timeout);
  // The reply area hands a waited-for reply over and leaves the row; once the reply is here (or
  // will never come) nothing else reads the row, so it goes either way.
  co_await guard.remove();
  co_return outcome;
}

}  // namespace ndd::dispatcher
