#include "completion/reply_marks.hpp"

#include <utility>

#include "db/entities/api_request/claim.hpp"
#include "error/dispatcher_error.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::completion {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher";
}

boost::asio::awaitable<void> ReplyMarks::mark(const core::Uuid& id) {
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(id);
    if (writing_) co_return;
    writing_ = true;
  }
  // Hands the writing on however this frame ends: a writer cancelled mid-statement leaves what is
  // queued to the next request that marks a row.
  struct Writer {
    ReplyMarks& marks;
    bool handed_on = false;
    ~Writer() {
      if (handed_on) return;
      std::lock_guard lock(marks.mutex_);
      marks.writing_ = false;
    }
  } writer{*this};
  for (;;) {
    std::vector<core::Uuid> batch;
    {
      // Nothing left: the next mark makes its request the writer (decided under the same lock, so
      // no mark is queued for a writer that is leaving).
      std::lock_guard lock(mutex_);
      if (pending_.empty()) {
        writing_ = false;
        writer.handed_on = true;
        co_return;
      }
      batch.swap(pending_);
    }
    auto marked = co_await pool_.with_connection(
        [&](db::Tx& tx) { return db::entities::api_request::mark_replied_all(tx, batch); });
    if (!marked)
      NLOG_ERROR(kLogTarget, "Failed to update api_request: {}",
                 error::DispatcherError::DatabaseError(marked.error().text()).to_string());
  }
}

std::size_t ReplyMarks::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace ndd::completion
