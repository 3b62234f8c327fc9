#include "frame/agent_call.hpp"

#include <functional>

#include <fmt/format.h>

#include "core/runtime/task_group.hpp"
#include "frame/cleanup.hpp"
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

// The records of one command, from before they are stored until the command is out for good.
// Armed, the owner removes them by awaiting remove() or settle(); a frame destroyed before that (a
// cancelled handler) hands the removal to the services' task group, never blocking its destructor.
class PendingGuard {
 public:
  PendingGuard(const stores::RequestStores& stores, Pending records, std::shared_ptr<core::runtime::TaskGroup> tasks)
      : stores_(&stores), records_(std::move(records)), tasks_(std::move(tasks)) {}
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard() {
    if (!armed_) return;
    if (!tasks_ || !tasks_->spawn("job row removal", Pending::remove(records_.removal(*stores_))))
      NLOG_WARN(kLogTarget, "job {}: left to the time-out scan (no task group takes its removal)", records_.rpc_id());
  }

  const Pending& records() const noexcept { return records_; }

  // Stays armed until the removal has run, so a cancellation during it still leaves it to the task group.
  boost::asio::awaitable<void> remove() {
    co_await Pending::remove(records_.removal(*stores_));
    armed_ = false;
  }
  // After a failed send, under the request's reply lock (the one a reply area holds from its job
  // read to the job's removal): a job already gone means its reply area completed the request,
  // the command having gone out without its confirm; true then, and nothing is removed. Otherwise
  // the records go, still under the lock, so that no reply completes the request afterwards.
  boost::asio::awaitable<bool> settle(const DispatcherError& failure) {
    auto entry = stores_->rpc_locks().entry(records_.rpc_id(), co_await boost::asio::this_coro::executor);
    auto held = co_await entry.acquire();
    auto job = co_await stores_->jobs().get(records_.rpc_id());
    if (job && !*job) {
      armed_ = false;
      NLOG_WARN(kLogTarget, "job {}: completed by its reply although the publish failed: {}", records_.rpc_id(),
                failure.to_string());
      co_return true;
    }
    co_await remove();
    co_return false;
  }
  void disarm() noexcept { armed_ = false; }

 private:
  const stores::RequestStores* stores_;
  Pending records_;
  std::shared_ptr<core::runtime::TaskGroup> tasks_;
  bool armed_ = true;
};

}  // namespace

boost::asio::awaitable<Result<void, DispatcherError>> Pending::store(const stores::RequestStores& stores,
                                                                    std::string_view* failed) const {
  for (const auto& record : records_) {
    if (auto stored = co_await record->store(stores); !stored) {
      if (failed) *failed = record->name();
      co_return stored;
    }
  }
  co_return Result<void, DispatcherError>{};
}

std::vector<Pending::Removal> Pending::removal(const stores::RequestStores& stores) const {
  std::vector<Removal> steps;
  steps.reserve(records_.size());
  for (const auto& record : records_) steps.push_back(record->removal(stores));
  return steps;
}

boost::asio::awaitable<void> Pending::remove(std::vector<Removal> steps) {
  for (auto& removal : steps) {
    if (auto removed = co_await std::move(removal.step); !removed)
      NLOG_WARN(kLogTarget, "{} {}: removal failed: {}", removal.name, removal.rpc_id, removed.error().to_string());
  }
}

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

void note(FailedStep* failed, FailedStep::Step step, std::string_view record = {}) {
  if (failed) *failed = FailedStep{.step = step, .record = record};
}

// How a relay's command goes out once its records are stored: `sent` is what the fan-outs count.
using SendStep = std::function<boost::asio::awaitable<Result<std::uint32_t, DispatcherError>>()>;

// What a relay came to: sent, or completed by its reply although the send failed.
struct RelayOutcome {
  std::uint32_t sent = 0;
  bool completed_by_reply = false;
};

// The frame's one road for a command whose reply area completes it: the records stored, `send`
// run, a failed send settled under the request's reply lock. A failed store removes what was
// stored before the error returns.
boost::asio::awaitable<Result<RelayOutcome, DispatcherError>> relay_records(
    const services::Services& services, const stores::RequestStores* stores, Pending records, SendStep send,
    FailedStep* failed = nullptr) {
  using R = Result<RelayOutcome, DispatcherError>;
  if (stores == nullptr) {
    note(failed, FailedStep::Step::Store);
    co_return R(unexpected(DispatcherError::InternalError("request stores not initialized")));
  }
  PendingGuard guard(*stores, std::move(records), services.tasks);
  std::string_view record;
  if (auto stored = co_await guard.records().store(*stores, &record); !stored) {
    note(failed, FailedStep::Step::Store, record);
    co_await guard.remove();
    co_return R(unexpected(std::move(stored.error())));
  }
  auto sent = co_await send();
  if (!sent) {
    if (co_await guard.settle(sent.error())) co_return RelayOutcome{.completed_by_reply = true};
    note(failed, FailedStep::Step::Send);
    co_return R(unexpected(std::move(sent.error())));
  }
  guard.disarm();
  co_return RelayOutcome{.sent = *sent};
}

// The key of the command's pool, or AmqpError "Failed to get <pool> channel: pool not registered"
// (in the command's texts when it has them).
Result<std::string, DispatcherError> command_pool_key(const services::Services& services, const AgentCommand& command) {
  const std::string* key = pool_key(services.amqp, command.pool);
  if (key != nullptr) return *key;
  if (!command.texts.no_channel.empty())
    return unexpected(
        DispatcherError::AmqpError(fmt::format(fmt::runtime(command.texts.no_channel), "pool not registered")));
  return unexpected(DispatcherError::AmqpError(
      fmt::format("Failed to get {} channel: pool not registered", agent_pool_name(command.pool))));
}

// One command, published mandatory and confirmed by `deadline`.
SendStep publish_command(std::string key, AgentCommand command, std::optional<publish::Clock::time_point> deadline) {
  return [key = std::move(key), command = std::move(command),
          deadline]() mutable -> boost::asio::awaitable<Result<std::uint32_t, DispatcherError>> {
    using R = Result<std::uint32_t, DispatcherError>;
    const std::string method = std::string(agent_pool_name(command.pool));
    const std::string exchange = command.message.exchange;
    const std::string routing_key = command.message.routing_key;
    auto sent = co_await publish::publish_agent_command(key, std::move(command.message), deadline);
    if (sent) co_return R(1u);
    if (!command.texts.not_published.empty())
      co_return R(unexpected(publish::publish_error(command.texts, routing_key, sent.error())));
    if (sent.error().step == publish::PublishFailure::Step::Channel)
      co_return R(unexpected(
          DispatcherError::AmqpError(fmt::format("Failed to get {} channel: {}", method, sent.error().error))));
    co_return R(unexpected(DispatcherError::AmqpError(
        fmt::format("Failed to publish to {} {}/{}: {}", method, exchange, routing_key, sent.error().error))));
  };
}

boost::asio::awaitable<Result<void, DispatcherError>> relay_command(const services::Services& services,
                                                                   const stores::RequestStores* stores,
                                                                   Pending records, AgentCommand command,
                                                                   std::optional<publish::Clock::time_point> deadline,
                                                                   FailedStep* failed = nullptr) {
  using R = Result<void, DispatcherError>;
  if (stores == nullptr) {
    note(failed, FailedStep::Step::Store);
    co_return R(unexpected(DispatcherError::InternalError("request stores not initialized")));
  }
  auto key = command_pool_key(services, command);
  if (!key) {
    note(failed, FailedStep::Step::Send);
    co_return R(unexpected(std::move(key.error())));
  }
  auto out = co_await relay_records(services, stores, std::move(records),
                                    publish_command(std::move(*key), std::move(command), deadline), failed);
  if (!out) co_return R(unexpected(std::move(out.error())));
  co_return R{};
}

}  // namespace

boost::asio::awaitable<MethodResult> RouteContext::relay(Pending records, AgentCommand command) {
  auto out = co_await relay_command(services_, stores_, std::move(records), std::move(command), deadline);
  if (!out) co_return unexpected(std::move(out.error()));
  co_return Relayed{};
}

boost::asio::awaitable<Result<std::uint32_t, DispatcherError>> RouteContext::relay(Pending records,
                                                                                 FanOut&& commands) {
  using R = Result<std::uint32_t, DispatcherError>;
  const PortSource source(services_, stores_, deadline);
  const std::string rpc_id = records.rpc_id();
  auto send = [&]() { return commands.send(source, rpc_id); };
  auto out = co_await relay_records(services_, stores_, std::move(records), send);
  if (!out) co_return R(unexpected(std::move(out.error())));
  // A fan-out its replies completed reached every target.
  co_return out->completed_by_reply ? commands.targets() : out->sent;
}

namespace {

boost::asio::awaitable<Result<stores::CallbackOutcome, DispatcherError>> store_publish_wait(
    const services::Services& services, const stores::RequestStores* stores, Pending records, AgentCommand command,
    std::chrono::milliseconds timeout, std::optional<publish::Clock::time_point> deadline,
    FailedStep* failed = nullptr) {
  using R = Result<stores::CallbackOutcome, DispatcherError>;
  if (stores == nullptr) {
    note(failed, FailedStep::Step::Waiters);
    co_return R(unexpected(DispatcherError::InternalError("request stores not initialized")));
  }
  auto waiters = stores->callback_waiters();
  if (!waiters) {
    note(failed, FailedStep::Step::Waiters);
    co_return R(unexpected(std::move(waiters.error())));
  }
  // Registered before the publish, so a quick reply finds it; released when it goes out of scope.
  auto receiver = (*waiters)->register_waiter(records.rpc_id());
  if (!receiver) {
    note(failed, FailedStep::Step::Register);
    co_return R(unexpected(std::move(receiver.error())));
  }
  auto key = command_pool_key(services, command);
  if (!key) {
    note(failed, FailedStep::Step::Send);
    co_return R(unexpected(std::move(key.error())));
  }
  PendingGuard guard(*stores, std::move(records), services.tasks);
  std::string_view record;
  if (auto stored = co_await guard.records().store(*stores, &record); !stored) {
    note(failed, FailedStep::Step::Store, record);
    co_await guard.remove();
    co_return R(unexpected(std::move(stored.error())));
  }
  // The reply area hands a waited-for reply over and leaves the records: whether it came or not,
  // they go here.
  auto sent = co_await publish_command(std::move(*key), std::move(command), deadline)();
  if (!sent) {
    note(failed, FailedStep::Step::Send);
    co_await guard.remove();
    co_return R(unexpected(std::move(sent.error())));
  }
  auto outcome = co_await stores::CallbackWaiters::wait(*receiver, timeout);
  if (!outcome) note(failed, FailedStep::Step::Wait);
  co_await guard.remove();
  co_return outcome;
}

}  // namespace

boost::asio::awaitable<Result<stores::CallbackOutcome, DispatcherError>> RouteContext::call(
    Pending records, AgentCommand command, std::chrono::milliseconds timeout, FailedStep* failed) {
  co_return co_await store_publish_wait(services_, stores_, std::move(records), std::move(command), timeout, deadline,
                                        failed);
}

boost::asio::awaitable<Result<stores::CallbackOutcome, DispatcherError>> call_internal(
    const PortSource& source, Pending records, AgentCommand command, std::chrono::milliseconds timeout,
    std::optional<PortSource::Deadline> publish_by) {
  co_return co_await store_publish_wait(source.services(), source.stores(), std::move(records), std::move(command),
                                        timeout, publish_by);
}

boost::asio::awaitable<Result<void, DispatcherError>> relay_internal(const services::Services& services,
                                                                   const stores::RequestStores& stores,
                                                                   Pending records, AgentCommand command,
                                                                   std::chrono::milliseconds bound, FailedStep* failed) {
  co_return co_await relay_command(services, &stores, std::move(records), std::move(command),
                                   publish::Clock::now() + bound, failed);
}

boost::asio::awaitable<Result<void, DispatcherError>> publish_internal(const services::Services& services,
                                                                     AgentCommand command,
                                                                     std::chrono::milliseconds bound) {
  using R = Result<void, DispatcherError>;
  auto key = command_pool_key(services, command);
  if (!key) co_return R(unexpected(std::move(key.error())));
  auto sent = co_await publish_command(std::move(*key), std::move(command), publish::Clock::now() + bound)();
  if (!sent) co_return R(unexpected(std::move(sent.error())));
  co_return R{};
}

CleanupPort RouteContext::cleanup() const { return CleanupPort(services_.postgres, services_.tasks); }

bool CleanupPort::spawn(std::string_view name, boost::asio::awaitable<void> task) const {
  return tasks_ && tasks_->spawn(name, std::move(task));
}

UndoStep retried_once(CleanupPort port, std::string_view name, UndoAttempt attempt,
                      std::function<void()> no_task_group) {
  return [port = std::move(port), name, attempt = std::move(attempt),
          no_task_group = std::move(no_task_group)]() -> boost::asio::awaitable<void> {
    if (co_await attempt(port)) co_return;
    auto again = [](UndoAttempt attempt, CleanupPort port) -> boost::asio::awaitable<void> {
      (void)co_await attempt(std::move(port));
    };
    if (!port.spawn(name, again(attempt, port))) no_task_group();
  };
}

}  // namespace ndd::frame
