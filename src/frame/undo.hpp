// A handler's undo steps: registered with RouteContext::on_failure as the handler makes its
// speculative changes, run latest first when it returns an error, forgotten when it succeeds. A
// handler cancelled before its outcome leaves them to the services' task group, so a step owns
// what it needs (a CleanupPort, an area's port, the ids it undoes), never the handler's frame.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace ndd::core::runtime {
class TaskGroup;
}

namespace ndd::frame {

using UndoStep = std::function<boost::asio::awaitable<void>()>;

// A registered step, to dismiss once what it undoes no longer needs undoing (a reservation the
// agent confirmed, a command that went out).
class UndoToken {
 public:
  UndoToken() = default;
  void dismiss() noexcept {
    if (dismissed_) *dismissed_ = true;
  }

 private:
  friend class UndoStack;
  explicit UndoToken(std::shared_ptr<bool> dismissed) : dismissed_(std::move(dismissed)) {}
  std::shared_ptr<bool> dismissed_;
};

class UndoStack {
 public:
  explicit UndoStack(std::shared_ptr<core::runtime::TaskGroup> tasks) : tasks_(std::move(tasks)) {}
  UndoStack(const UndoStack&) = delete;
  UndoStack& operator=(const UndoStack&) = delete;
  // Steps still registered: the handler ended without an outcome (cancelled); the task group runs them.
  ~UndoStack() { hand_over(); }

  UndoToken push(UndoStep step);
  // Runs the steps latest first, each removed once it has run: a cancellation meanwhile leaves the
  // rest (the interrupted one included) to the task group.
  boost::asio::awaitable<void> run();
  void forget() noexcept { steps_.clear(); }
  // Gives the steps still registered to the task group at once: their handler was abandoned.
  void hand_over();

  struct Entry {
    UndoStep step;
    std::shared_ptr<bool> dismissed;
  };

 private:
  std::shared_ptr<core::runtime::TaskGroup> tasks_;
  std::vector<Entry> steps_;
};

}  // namespace ndd::frame
