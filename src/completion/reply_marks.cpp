#include "completion/reply_marks.hpp"

#include <algorithm>
#include <utility>

#include <fmt/ranges.h>

#include "completion/deadline.hpp"
#include "core/runtime/task_group.hpp"
#include "db/entities/api_request/claim.hpp"
#include "error/dispatcher_error.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::completion {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher";

void log_given_up(const std::vector<core::Uuid>& ids, std::size_t limit) {
  if (ids.empty()) return;
  NLOG_ERROR(kLogTarget, "replied marks: {} mark(s) over the limit of {} given up, rows left unreplied: {}",
             ids.size(), limit, fmt::join(ids, ", "));
}
}  // namespace

// The writer's role and the batch it holds. However its holder ends (a failed statement, a
// cancellation, a retry task that never started), a batch still held goes back to the front of
// the queue and the role is free again: the next mark or flush picks the batch up.
struct ReplyMarks::Writer {
  ReplyMarks* marks;  // none: moved from, or the role given up
  std::vector<core::Uuid> batch;

  explicit Writer(ReplyMarks& m) : marks(&m) {}
  Writer(Writer&& other) noexcept : marks(std::exchange(other.marks, nullptr)), batch(std::move(other.batch)) {}
  Writer& operator=(Writer&&) = delete;
  ~Writer() {
    if (!marks) return;
    std::vector<core::Uuid> given_up;
    {
      std::lock_guard lock(marks->mutex_);
      marks->pending_.insert(marks->pending_.begin(), batch.begin(), batch.end());
      given_up = marks->over_limit();
      marks->writing_ = false;
    }
    log_given_up(given_up, marks->settings_.kept_limit);
  }

  // Takes what is queued as the next batch. Nothing left: the role is given up, under the same
  // lock, so no mark is queued for a writer that is leaving.
  bool take() {
    std::lock_guard lock(marks->mutex_);
    if (marks->pending_.empty()) {
      marks->writing_ = false;
      marks = nullptr;
      return false;
    }
    batch.swap(marks->pending_);
    return true;
  }
};

ReplyMarks::ReplyMarks(db::PgPool pool, std::shared_ptr<core::runtime::TaskGroup> tasks, ReplyMarksSettings settings)
    : pool_(std::move(pool)), tasks_(std::move(tasks)), settings_(std::move(settings)) {}

boost::asio::awaitable<void> ReplyMarks::mark(const core::Uuid& id) {
  std::vector<core::Uuid> given_up;
  bool writes = false;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(id);
    given_up = over_limit();
    if (!writing_) writing_ = writes = true;
  }
  log_given_up(given_up, settings_.kept_limit);
  if (!writes) co_return;
  Writer writer(*this);
  if (co_await write_rounds(writer, Clock::time_point::max())) co_return;
  // The pauses belong to the service's tasks, not to the request that happened to write.
  hand_to_retry(writer);
}

boost::asio::awaitable<bool> ReplyMarks::flush(std::chrono::milliseconds bound) { return write_queued(bound, true); }

boost::asio::awaitable<std::vector<core::Uuid>> ReplyMarks::finish(std::chrono::milliseconds bound) {
  // No next batch comes: what is left is named here instead of being kept.
  co_await write_queued(bound, false);
  std::vector<core::Uuid> left;
  {
    std::lock_guard lock(mutex_);
    left = pending_;
  }
  if (!left.empty())
    NLOG_ERROR(kLogTarget, "replied marks: {} mark(s) unwritten at stop, rows left unreplied: {}", left.size(),
               fmt::join(left, ", "));
  co_return left;
}

boost::asio::awaitable<bool> ReplyMarks::write_queued(std::chrono::milliseconds bound, bool keeps) {
  {
    std::lock_guard lock(mutex_);
    if (writing_ || pending_.empty()) co_return pending_.empty();
    writing_ = true;
  }
  Writer writer(*this);
  const auto until = Clock::now() + bound;
  if (co_await write_rounds(writer, until)) co_return true;
  co_return co_await write_with_retries(writer, bound, until, keeps);
}

std::size_t ReplyMarks::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

boost::asio::awaitable<Result<std::uint64_t, db::DbError>> ReplyMarks::write(const std::vector<core::Uuid>& batch,
                                                                        Clock::time_point until) const {
  db::PgPool pool = pool_;
  db::TxOptions options;
  options.deadline = std::min(Clock::now() + settings_.statement_bound, until);
  co_return co_await pool.with_connection(
      [&](db::Tx& tx) { return db::entities::api_request::mark_replied_all(tx, batch); }, options);
}

boost::asio::awaitable<bool> ReplyMarks::write_rounds(Writer& writer, Clock::time_point until) {
  while (writer.take()) {
    auto marked = co_await write(writer.batch, until);
    if (!marked) {
      NLOG_ERROR(kLogTarget, "Failed to update api_request: {}",
                 error::DispatcherError::DatabaseError(marked.error().text()).to_string());
      co_return false;
    }
    writer.batch.clear();
  }
  co_return true;
}

boost::asio::awaitable<bool> ReplyMarks::write_with_retries(Writer& writer, std::chrono::milliseconds bound,
                                                            Clock::time_point until, bool keeps) {
  std::chrono::milliseconds paused{0};
  std::uint32_t pauses = 0;
  std::uint32_t tries = 1;  // the batch in hand failed once
  for (;;) {
    const auto pause = retry_pause(++pauses);
    if (paused + pause > bound || Clock::now() + pause >= until) {
      if (keeps)
        NLOG_WARN(kLogTarget, "replied marks: {} mark(s) still unwritten after {} tries, kept for the next batch",
                  writer.batch.size(), tries);
      co_return false;
    }
    co_await (settings_.pause ? settings_.pause(pause) : pause_for(pause));
    paused += pause;
    ++tries;
    auto marked = co_await write(writer.batch, until);
    if (!marked) {
      NLOG_DEBUG(kLogTarget, "replied marks: try {} for {} mark(s) failed: {}", tries, writer.batch.size(),
                 marked.error().text());
      continue;
    }
    NLOG_INFO(kLogTarget, "replied marks: {} mark(s) written after {} tries", writer.batch.size(), tries);
    writer.batch.clear();
    if (co_await write_rounds(writer, until)) co_return true;
    // A later batch failed: its tries take what is left of the same bound.
    tries = 1;
  }
}

boost::asio::awaitable<void> ReplyMarks::retry(std::shared_ptr<ReplyMarks> self, Writer writer) {
  co_await write_with_retries(writer, settings_.retry_bound, Clock::now() + settings_.retry_bound, true);
}

bool ReplyMarks::hand_to_retry(Writer& writer) {
  if (!tasks_) return false;
  auto self = weak_from_this().lock();
  if (!self) return false;
  // A group that takes no more tasks drops the task unstarted, and the writer it was given keeps
  // the batch.
  return tasks_->spawn("reply marks retry", retry(std::move(self), std::move(writer)));
}

std::vector<core::Uuid> ReplyMarks::over_limit() {
  if (pending_.size() <= settings_.kept_limit) return {};
  const auto excess = static_cast<std::ptrdiff_t>(pending_.size() - settings_.kept_limit);
  std::vector<core::Uuid> given_up(pending_.begin(), pending_.begin() + excess);
  pending_.erase(pending_.begin(), pending_.begin() + excess);
  return given_up;
}

}  // namespace ndd::completion
