// Journal write failures, counted per request and reported once per maintenance interval, so a
// lasting journal outage shows up in one line instead of in every request's log.
#pragma once

#include <atomic>
#include <cstdint>

namespace ndd::background {

// The maintenance loop's period, the interval the report names.
inline constexpr std::uint64_t kWriteFailureReportIntervalSecs = 300;

struct ApiRequestWriteFailures {
  std::uint64_t claim_failures = 0;
  std::uint64_t journal_failures = 0;
  std::uint64_t reply_failures = 0;  // replies that could not be published after the work was done
};

// Owned by the dispatcher for the life of the process; request tasks count, the maintenance loop
// reports. Every access is one atomic operation.
class ApiRequestCounters {
 public:
  void count_claim_failure() noexcept { claim_failures_.fetch_add(1, std::memory_order_relaxed); }
  void count_journal_failure() noexcept { journal_failures_.fetch_add(1, std::memory_order_relaxed); }
  void count_reply_failure() noexcept { reply_failures_.fetch_add(1, std::memory_order_relaxed); }
  // Reads both counts and starts a new interval.
  ApiRequestWriteFailures take() noexcept;

 private:
  std::atomic<std::uint64_t> claim_failures_{0};
  std::atomic<std::uint64_t> journal_failures_{0};
  std::atomic<std::uint64_t> reply_failures_{0};
};

// Called at the end of every maintenance tick: logs ERROR "API_REQUEST_WRITE_FAILURES:
// claim_failures={} journal_failures={} interval_secs=300" when anything was counted since the
// previous report, nothing otherwise; and ERROR "API_REQUEST_REPLY_FAILURES: reply_failures={}
// interval_secs=300" when replies could not be published. Returns what it took.
ApiRequestWriteFailures report_api_request_write_failures(ApiRequestCounters& counters);

}  // namespace ndd::background
