// What a handler undoes its speculative changes with. The request's deadline may be what made the
// handler fail, so the undo gets its own short bound on the main database; a handler cancelled
// before it could undo hands the work to the service's task group, which outlives the request.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "frame/route_context.hpp"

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

}  // namespace ndd::frame
