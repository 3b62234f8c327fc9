/*
 * Moves three running failure counts into one report. Taking a count also zeroes it, so each
 * failure lands in exactly one report even while other tasks keep counting, and the report writes
 * at most two error lines from the values it took.
 */
#include "background/counters.hpp"

#include "nivaro_observability/log.hpp"

namespace ndd::background {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher";
}

ApiRequestWriteFailures ApiRequestCounters::take() noexcept {
  // Two separate exchanges: a failure counted between them is reported by the next report.
  ApiRequestWriteFailures out;
  out.claim_failures = claim_failures_.exchange(0, std::memory_order_relaxed);
  out.journal_failures = journal_failures_.exchange(0, std::memory_order_relaxed);
  out.reply_failures = reply_failures_.exchange(0, std::memory_order_relaxed);
  return out;
}

ApiRequestWriteFailures report_api_request_write_failures(ApiRequestCounters& counters) {
  const auto taken = counters.take();
  if (taken.reply_failures != 0)
    NLOG_ERROR(kLogTarget, "{} reply_failures={} interval_secs={}", "API_REQUEST_REPLY_FAILURES:", taken.reply_failures,
               kWriteFailureReportIntervalSecs);
  // Reply failures already have their own line, so an interval with nothing else ends here instead
  // of logging zero claim and journal counts.
  if (taken.claim_failures == 0 && taken.journal_failures == 0) return taken;
  NLOG_ERROR(kLogTarget, "{} claim_failures={} journal_failures={} interval_secs={}", "API_REQUEST_WRITE_FAILURES:",
             taken.claim_failures, taken.journal_failures, kWriteFailureReportIntervalSecs);
  return taken;
}

}  // namespace ndd::background
