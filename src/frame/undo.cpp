/*
 * Keeps undo steps in registration order and takes them off from the back, either awaited one by
 * one in run or moved as one batch into a task that owns them. Entry and token share one dismissed
 * flag, read just before a step would start, so a token can still stop its step after the
 * hand-over.
 */
#include "frame/undo.hpp"

#include <utility>

#include "core/runtime/task_group.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::frame {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher::undo";

// Owns the steps: they run after the frame that registered them is gone.
boost::asio::awaitable<void> run_detached(std::vector<UndoStack::Entry> steps) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it)
    if (!*it->dismissed) co_await it->step();
}

}  // namespace

void UndoStack::hand_over() {
  // Empties the stack first, so the destructor's later call finds nothing to hand over twice.
  std::vector<Entry> steps = std::exchange(steps_, {});
  std::erase_if(steps, [](const Entry& e) { return *e.dismissed; });
  if (steps.empty()) return;
  // Counted before the move below, for the warning.
  const auto count = steps.size();
  if (!tasks_ || !tasks_->spawn("undo of a cancelled handler", run_detached(std::move(steps))))
    NLOG_WARN(kLogTarget, "{} undo step(s) of a cancelled handler not run: no task group takes them", count);
}

UndoToken UndoStack::push(UndoStep step) {
  auto dismissed = std::make_shared<bool>(false);
  steps_.push_back({std::move(step), dismissed});
  return UndoToken(std::move(dismissed));
}

boost::asio::awaitable<void> UndoStack::run() {
  while (!steps_.empty()) {
    if (!*steps_.back().dismissed) co_await steps_.back().step();
    steps_.pop_back();
  }
}

}  // namespace ndd::frame
