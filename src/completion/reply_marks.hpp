// The replied marks of answered journal rows, written many to a statement. The first request to
// mark a row while no statement runs writes the marks itself, and goes on writing, a statement a
// round, the marks the others queued meanwhile until none is left; the others return at once. So
// a mark is written by a request still in flight, which an orderly stop waits for.
//
// A mark is queued only once its reply went out, and nothing else records that publish: a mark
// dropped for a failed statement would leave its row unreplied for good. So the failed batch is
// tried again by a task of the service's task group, after pauses that grow and add up to a
// bound, and what that still leaves unwritten is kept and goes with the next batch (up to a
// limit, beyond which the oldest are given up by name). The stop writes what is left, within its
// own bound, and names what it could not.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/uuid.hpp"
#include "db/pool.hpp"

namespace ndd::core::runtime {
class TaskGroup;
}

namespace ndd::completion {

struct ReplyMarksSettings {
  // The pauses between the tries of one failed batch (50 ms doubling up to 1 s) add up to at most
  // this much; the retry then stops and keeps what is still unmarked for the next batch.
  std::chrono::milliseconds retry_bound{std::chrono::seconds(30)};
  // One statement's bound, the wait for a connection included.
  std::chrono::milliseconds statement_bound{std::chrono::seconds(10)};
  // The most marks kept queued; beyond it the oldest are given up, each logged by its id.
  std::size_t kept_limit = 100000;
  // How a retry waits out a pause; none: a timer on the retry's executor.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause = {};
};

class ReplyMarks : public std::enable_shared_from_this<ReplyMarks> {
 public:
  // `tasks` runs the retries of failed batches; none (or a group that no longer takes tasks): a
  // failed batch waits for the next batch or a flush. Retries need the marks held by a
  // shared_ptr.
  explicit ReplyMarks(db::PgPool pool, std::shared_ptr<core::runtime::TaskGroup> tasks = {},
                      ReplyMarksSettings settings = {});

  // Marks row `id` replied: queued for the request writing marks now, or written here. A failed
  // statement is logged at ERROR "Failed to update api_request: {}" and its batch handed to a
  // retry; this request does not wait for it.
  boost::asio::awaitable<void> mark(const core::Uuid& id);

  // Writes what is queued, each failed statement tried again after growing pauses that add up to
  // at most `bound` (and ending by the clock once `bound` has passed). Does nothing while another
  // writer (a request or a retry) is at it. True when no mark is left queued.
  boost::asio::awaitable<bool> flush(std::chrono::milliseconds bound);

  // The orderly stop's last write, once requests and retries have ended: flush(bound), then every
  // mark still unwritten logged by its id. Gives those marks.
  boost::asio::awaitable<std::vector<core::Uuid>> finish(std::chrono::milliseconds bound);

  // Marks queued and not yet written (kept ones included; not a batch a writer holds).
  std::size_t pending() const;

 private:
  struct Writer;
  using Clock = std::chrono::steady_clock;

  // One statement for `batch`, ending by `until` at the latest.
  boost::asio::awaitable<Result<std::uint64_t, db::DbError>> write(const std::vector<core::Uuid>& batch,
                                                                   Clock::time_point until) const;
  // Writes what is queued, a batch a statement, until nothing is left (true, the role given up)
  // or a statement fails (false: its batch stays with the writer).
  boost::asio::awaitable<bool> write_rounds(Writer& writer, Clock::time_point until);
  // Tries the writer's failed batch again after growing pauses that add up to at most `bound`,
  // none starting once `until` is near, then goes on writing rounds; true once nothing is left.
  // `keeps`: a batch still unwritten then is logged as kept for the next one.
  boost::asio::awaitable<bool> write_with_retries(Writer& writer, std::chrono::milliseconds bound,
                                                  Clock::time_point until, bool keeps);
  // flush(), and finish() without the line on what is kept.
  boost::asio::awaitable<bool> write_queued(std::chrono::milliseconds bound, bool keeps);
  // The retry of a failed batch, run in the task group; `self` keeps the marks alive.
  boost::asio::awaitable<void> retry(std::shared_ptr<ReplyMarks> self, Writer writer);
  // Hands a failed batch and the writer's role to a retry task; false when none can be started.
  bool hand_to_retry(Writer& writer);
  // The oldest marks beyond the limit, taken out of the queue. Called with mutex_ held.
  std::vector<core::Uuid> over_limit();

  db::PgPool pool_;
  std::shared_ptr<core::runtime::TaskGroup> tasks_;
  ReplyMarksSettings settings_;
  mutable std::mutex mutex_;
  std::vector<core::Uuid> pending_;  // guarded by mutex_: oldest first
  bool writing_ = false;             // guarded by mutex_: a request, a retry or a flush writes the marks
};

}  // namespace ndd::completion
