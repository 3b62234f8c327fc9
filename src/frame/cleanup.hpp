// What a handler undoes its speculative changes with. The request's deadline may be what made the
// handler fail, so the undo gets its own short bound on the main database; a handler cancelled
// before it could undo hands the work to the service's task group, which outlives the request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "frame/route_context.hpp"
#include "frame/undo.hpp"

namespace ndd::core::runtime {
class TaskGroup;
}

namespace ndd::frame {

class CleanupPort {
 public:
  static constexpr std::chrono::seconds kBound{5};

  CleanupPort(db::PgPool pool, std::shared_ptr<core::runtime::TaskGroup> tasks)
      : pool_(std::move(pool)), tasks_(std::move(tasks)) {}

  // The main database, each call bounded by `bound` from the moment db() is called.
  RequestDb db(std::chrono::milliseconds bound = kBound) {
    return RequestDb(pool_, std::chrono::steady_clock::now() + bound);
  }
  // Runs `task` in the service's task group; false when none takes it (shutting down).
  bool spawn(std::string_view name, boost::asio::awaitable<void> task) const;

 private:
  db::PgPool pool_;
  std::shared_ptr<core::runtime::TaskGroup> tasks_;
};

// An undo step (RouteContext::on_failure) whose attempt gives whether it succeeded: a failed one
// is tried once more in the service's task group, with a bound of its own; `no_task_group` logs
// the step's failure when nothing takes that retry (shutting down).
using UndoAttempt = std::function<boost::asio::awaitable<bool>(CleanupPort)>;
UndoStep retried_once(CleanupPort port, std::string_view name, UndoAttempt attempt,
                      std::function<void()> no_task_group);

}  // namespace ndd::frame
