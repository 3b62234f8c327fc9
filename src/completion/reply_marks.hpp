// The replied marks of answered journal rows, written many to a statement. The first request to
// mark a row while no statement runs writes the marks itself, and goes on writing, a statement a
// round, the marks the others queued meanwhile until none is left; the others return at once. So
// a mark is written by a request still in flight, which an orderly stop waits for.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/uuid.hpp"
#include "db/pool.hpp"

namespace ndd::completion {

class ReplyMarks {
 public:
  explicit ReplyMarks(db::PgPool pool) : pool_(std::move(pool)) {}

  // Marks row `id` replied: queued for the request writing marks now, or written here.
  boost::asio::awaitable<void> mark(const core::Uuid& id);

  // Marks queued and not yet written.
  std::size_t pending() const;

 private:
  db::PgPool pool_;
  mutable std::mutex mutex_;
  std::vector<core::Uuid> pending_;  // guarded by mutex_
  bool writing_ = false;             // guarded by mutex_: a request writes the marks
};

}  // namespace ndd::completion
