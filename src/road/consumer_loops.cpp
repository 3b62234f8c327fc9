/*
 * Pulls deliveries from a consumer's stream and runs each one through its entry. The three spawn
 * functions differ only in the Kind they pass to spawn_loop, which starts run_loop in the loops
 * group. From there a sequential loop awaits the entry itself, while the other kinds start a task
 * per delivery in the deliveries group. An error returned by an entry does not end the loop.
 */
#include "road/consumer_loops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nivaro_observability/asio_span.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::road {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;
using error::DispatcherError;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher";

// Calls the loop's end callback when the loop's frame goes, however it goes.
struct EndNotice {
  std::function<void()> on_end;
  ~EndNotice() {
    // Calling an empty std::function throws, which in a destructor would terminate the process.
    if (on_end) on_end();
  }
};

void log_failure(std::string_view label, const DispatcherError& e) {
  NLOG_ERROR(kLogTarget, "Failed to process {} message: {}", label, e.to_string());
}

// Takes the entry by value so that the task owns its copy and can outlive the loop that started
// it.
asio::awaitable<void> run_concurrent_delivery(std::string_view label, DeliveryEntry entry, rmq::Delivery d) {
  auto r = co_await entry(std::move(d));
  if (!r) log_failure(label, r.error());
}

enum class Kind { Concurrent, Acked, Sequential };

// The loop's entry with a progress mark; an entry that takes none never marks it.
ProgressDeliveryEntry acked_entry(const ConsumerLoop& loop) {
  if (loop.acked_entry) return loop.acked_entry;
  // Adapts the plain entry to the progress signature by dropping the mark, with its own copy of
  // the entry.
  return [entry = loop.entry](rmq::Delivery d, DeliveryProgress) { return entry(std::move(d)); };
}

asio::awaitable<void> run_loop(ConsumerGroups groups, ConsumerLoop loop, Kind kind) {
  EndNotice notice{std::move(loop.on_end)};
  for (;;) {
    auto next = co_await loop.stream.next();
    if (!next) {
      NLOG_WARN(kLogTarget, "{} consumer loop ended (receiver closed)", loop.label);
      co_return;
    }
    if (kind == Kind::Sequential) {
      // Still one at a time: the entry runs to its end under its span before the next delivery.
      Result<void, DispatcherError> r;
      if (loop.span) {
        // The span reads the delivery, so it must be made before the delivery is moved into the
        // entry.
        auto span = loop.span(*next);
        r = co_await asio::co_spawn(nivaro_observability::with_span(co_await asio::this_coro::executor, std::move(span)),
                                    loop.entry(std::move(*next)), asio::use_awaitable);
      } else {
        r = co_await loop.entry(std::move(*next));
      }
      if (!r) log_failure(loop.label, r.error());
      continue;
    }
    // Made before the task for the same reason: building the task moves the delivery out of next.
    auto span = loop.span ? loop.span(*next) : nivaro_observability::Span();
    auto task = kind == Kind::Acked ? run_acked_delivery(loop.label, acked_entry(loop), std::move(*next))
                                    : run_concurrent_delivery(loop.label, loop.entry, std::move(*next));
    if (!groups.deliveries.spawn(loop.label, std::move(task), std::move(span))) {
      // Shutting down: an unacknowledged delivery goes back with its channel.
      continue;
    }
  }
}

bool spawn_loop(ConsumerGroups groups, ConsumerLoop loop, Kind kind) {
  // Copied first because the call below also moves from loop, and the order in which arguments are
  // evaluated is unspecified.
  const auto label = loop.label;
  return groups.loops.spawn(label, run_loop(groups, std::move(loop), kind));
}

}  // namespace

bool spawn_concurrent_consumer(ConsumerGroups groups, ConsumerLoop loop) {
  return spawn_loop(groups, std::move(loop), Kind::Concurrent);
}

bool spawn_acked_consumer(ConsumerGroups groups, ConsumerLoop loop) {
  return spawn_loop(groups, std::move(loop), Kind::Acked);
}

bool spawn_sequential_consumer(ConsumerGroups groups, ConsumerLoop loop) {
  return spawn_loop(groups, std::move(loop), Kind::Sequential);
}

// Only the cause's text is kept; its original kind is replaced.
DispatcherError unprocessed(const DispatcherError& cause) { return DispatcherError::Unprocessed(cause.to_string()); }

}  // namespace ndd::road
