/*
 * Stops task groups stage by stage, awaiting each stage before the next begins, so later groups go
 * on working while earlier ones wind down. Both overloads share the request stage in
 * drain_requests. The longer one puts the reply consumers between the requests and the background
 * tasks.
 */
#include "road/shutdown.hpp"

#include "nivaro_observability/log.hpp"

namespace ndd::road {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher";
// A cancelled task only needs to reach its next suspension point.
constexpr auto kAfterCancel = std::chrono::seconds(2);

boost::asio::awaitable<void> drain_requests(core::runtime::TaskGroup& requests, ShutdownBounds bounds) {
  requests.close();
  // A false join means tasks outlasted the bound; only then is anything cancelled, so a drain that
  // finishes in time goes straight on to the next stage.
  if (!co_await requests.join(bounds.drain)) {
    NLOG_WARN(kLogTarget, "{} request(s) still in flight after {} ms; cancelling them", requests.running(),
              bounds.drain.count());
    co_await requests.shutdown(kAfterCancel);
  }
}

}  // namespace

boost::asio::awaitable<void> stop_in_order(core::runtime::TaskGroup& consumers, core::runtime::TaskGroup& requests,
                                           core::runtime::TaskGroup& background, ShutdownBounds bounds) {
  co_await consumers.shutdown(kAfterCancel);
  co_await drain_requests(requests, bounds);
  co_await background.shutdown(bounds.background);
}

boost::asio::awaitable<void> stop_in_order(core::runtime::TaskGroup& consumers, core::runtime::TaskGroup& requests,
                                           ConsumerGroups replies, core::runtime::TaskGroup& background,
                                           ShutdownBounds bounds) {
  co_await consumers.shutdown(kAfterCancel);
  co_await drain_requests(requests, bounds);

  // The loops are cancelled first so that they stop feeding deliveries before that group is closed
  // and joined.
  co_await replies.loops.shutdown(kAfterCancel);
  replies.deliveries.close();
  if (!co_await replies.deliveries.join(bounds.replies)) {
    NLOG_WARN(kLogTarget, "{} agent repl(ies) still being applied after {} ms; cancelling them",
              replies.deliveries.running(), bounds.replies.count());
    co_await replies.deliveries.shutdown(kAfterCancel);
  }

  co_await background.shutdown(bounds.background);
}

}  // namespace ndd::road
