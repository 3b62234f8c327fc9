// The owner of every task the service spawns. A task belongs to exactly one group; the group can
// cancel its tasks and wait for them to end within a bound, so a shutdown never cuts work short
// without knowing it and never waits for ever.
//
// Each task runs on a strand of its own (a fresh strand of the group's executor): its steps never
// run concurrently with each other, and the group delivers its cancellation on that strand, which
// is what Asio's cancellation slots require. State a task shares with other tasks is either
// confined to one strand or guarded by a mutex (see src/core/runtime/README.md).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "nivaro_observability/span.hpp"

namespace ndd::core::runtime {

class TaskGroup {
 public:
  // Tasks run on strands of `executor`; `name` labels the group's log lines.
  TaskGroup(boost::asio::any_io_executor executor, std::string name);
  // Takes no new task. Tasks still running go on (they keep what they share with the group), so
  // shut the group down, and await that, before dropping it.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` as a member of the group and returns true; false, without starting it, once
  // the group has been closed. An exception that escapes the task is logged with the task's name;
  // a task ended by the group's cancellation ends quietly. Every step of the task runs under
  // `span` (the "request" or "callback" span of the work it does), whichever thread runs it; with
  // no span the task logs outside any span, never under its spawner's.
  bool spawn(std::string_view name, boost::asio::awaitable<void> task, nivaro_observability::Span span = {});

  // The same, with a factory that builds the coroutine given the task's own executor (its strand,
  // under its span).
  template <class Factory>
  bool spawn_with(std::string_view name, Factory make, nivaro_observability::Span span = {}) {
    return spawn_on_strand(
        name,
        [make = std::move(make)](const boost::asio::any_io_executor& strand) mutable { return make(strand); },
        std::move(span));
  }

  // No new task is accepted from now on; the running ones go on.
  void close();
  // Requests terminal cancellation of every running task.
  void cancel();
  // Waits until every task has ended, for at most `bound`; true when none is left.
  boost::asio::awaitable<bool> join(std::chrono::steady_clock::duration bound);
  // close(), cancel() and join(bound). Tasks still running at the end are logged by name.
  boost::asio::awaitable<bool> shutdown(std::chrono::steady_clock::duration bound);

  std::size_t running() const;
  std::vector<std::string> running_names() const;
  const boost::asio::any_io_executor& executor() const noexcept;

  struct State;

 private:
  bool spawn_on_strand(std::string_view name,
                       std::move_only_function<boost::asio::awaitable<void>(const boost::asio::any_io_executor&)> make,
                       nivaro_observability::Span span);

  std::shared_ptr<State> state_;
};

}  // namespace ndd::core::runtime
