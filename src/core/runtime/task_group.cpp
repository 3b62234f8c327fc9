#include "core/runtime/task_group.hpp"

#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "nivaro_observability/asio_span.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::core::runtime {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::core::runtime::task_group";
}  // namespace

struct TaskGroup::State : std::enable_shared_from_this<TaskGroup::State> {
  struct Entry {
    std::string name;
    asio::any_io_executor strand;
    std::shared_ptr<asio::cancellation_signal> signal;
    bool cancelled = false;
  };

  State(asio::any_io_executor ex, std::string n) : executor(std::move(ex)), name(std::move(n)) {}

  // Caller holds the mutex. The signal is only touched on the task's strand.
  void cancel_locked(Entry& e) {
    if (e.cancelled) return;
    e.cancelled = true;
    asio::post(e.strand, [signal = e.signal] { signal->emit(asio::cancellation_type::terminal); });
  }

  void finished(std::uint64_t id, std::exception_ptr failure) {

    Entry entry;
    {
      std::lock_guard lock(mu);
      auto it = tasks.find(id);
      if (it == tasks.end()) return;
      entry = std::move(it->second);
      tasks.erase(it);
      // A joiner's wait was started under this lock, so it is cancelled under it too: the wake
      // cannot come before the wait, nor touch a timer that is gone.
      if (tasks.empty())
        for (auto* t : joiners) t->cancel();
    }
    if (failure) report(entry, failure);
  }

  void report(const Entry& entry, std::exception_ptr failure) const {
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      if (entry.cancelled && e.code() == asio::error::operation_aborted) return;
      NLOG_ERROR(kLogTarget, "task '{}' of {} ended with an error: {}", entry.name, name, e.what());
    } catch (const std::exception& e) {
      NLOG_ERROR(kLogTarget, "task '{}' of {} ended with an exception: {}", entry.name, name, e.what());
    } catch (...) {
      NLOG_ERROR(kLogTarget, "task '{}' of {} ended with an unknown exception", entry.name, name);
    }
  }

  const asio::any_io_executor executor;
  const std::string name;
  mutable std::mutex mu;
  bool closed = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Entry> tasks;
  std::vector<asio::steady_timer*> joiners;
};

TaskGroup::TaskGroup(asio::any_io_executor executor, std::string name)
    : state_(std::make_shared<State>(std::move(executor), std::move(name))) {}

TaskGroup::~TaskGroup() { close(); }

bool TaskGroup::spawn(std::string_view name, asio::awaitable<void> task, nivaro_observability::Span span) {
  return spawn_on_strand(
      name, [task = std::move(task)](const asio::any_io_executor&) mutable { return std::move(task); },
      std::move(span));
}

bool TaskGroup::spawn_on_strand(std::string_view name,
                                std::move_only_function<asio::awaitable<void>(const asio::any_io_executor&)> make,
                                nivaro_observability::Span span) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.closed) return false;
  const std::uint64_t id = s.next_id++;
  asio::any_io_executor strand = nivaro_observability::with_span(asio::make_strand(s.executor), std::move(span));
  auto signal = std::make_shared<asio::cancellation_signal>();
  s.tasks.emplace(id, State::Entry{std::string(name), strand, signal, false});
  // The start is posted under the lock, never run inline: a task may spawn into its own group as
  // soon as it runs, and a strand from make_strand can share its implementation with the caller's,
  // so co_spawn's dispatch could otherwise start the task right here with the mutex held. A
  // cancel() that follows posts its signal behind the start on the same strand, so the slot is
  // bound by then.
  asio::post(strand, [state = state_, id, signal, strand, make = std::move(make)]() mutable {
    asio::co_spawn(strand, make(strand),
                   asio::bind_cancellation_slot(signal->slot(), [state, id, signal](std::exception_ptr e) {
                     state->finished(id, e);
                   }));
  });
  return true;
}

void TaskGroup::close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
}

void TaskGroup::cancel() {
  std::lock_guard lock(state_->mu);
  for (auto& [id, entry] : state_->tasks) state_->cancel_locked(entry);
}

asio::awaitable<bool> TaskGroup::join(std::chrono::steady_clock::duration bound) {
  auto state = state_;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  // Leaves the joiners however the wait ends, the frame's destruction included.
  struct Leave {
    State& state;
    asio::steady_timer* timer;
    ~Leave() {
      std::lock_guard lock(state.mu);
      std::erase(state.joiners, timer);
    }
  } leave{*state, &timer};
  const auto token = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&](auto handler) {
        std::lock_guard lock(state->mu);
        if (state->tasks.empty()) timer.expires_at(asio::steady_timer::time_point::min());
        else state->joiners.push_back(&timer);
        timer.async_wait(std::move(handler));
      },
      token);
  std::lock_guard lock(state->mu);
  co_return state->tasks.empty();
}

asio::awaitable<bool> TaskGroup::shutdown(std::chrono::steady_clock::duration bound) {
  close();
  cancel();
  const bool done = co_await join(bound);
  if (!done) {
    auto left = running_names();
    NLOG_WARN(kLogTarget, "{}: {} task(s) still running after {} ms: {}", state_->name, left.size(),
              std::chrono::duration_cast<std::chrono::milliseconds>(bound).count(), fmt::join(left, ", "));
  }
  co_return done;
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mu);
  return state_->tasks.size();
}

std::vector<std::string> TaskGroup::running_names() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& [id, entry] : state_->tasks) out.push_back(entry.name);
  return out;
}

const asio::any_io_executor& TaskGroup::executor() const noexcept { return state_->executor; }

}  // namespace ndd::core::runtime
