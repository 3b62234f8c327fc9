/*
 * Takes deliveries from a consumer's stream and hands each to the loop's entry, in one of three
 * ways. Concurrent and acked loops spawn a task per delivery in groups.deliveries, while a
 * sequential loop awaits the entry itself. The loops run in groups.loops, so they can be stopped
 * apart from the deliveries they started. Only the acked path answers the broker here, and it
 * returns a delivery for another try at most once.
 */
#include "dispatcher/consumer_loops.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>

#include "nivaro_observability/log.hpp"

namespace ndd::dispatcher {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;
using error::DispatcherError;

namespace {

constexpr std::string_view kTarget = "nivaro_dedezu_dispatcher::dispatcher";

// Calls the loop's end callback when the loop's frame goes, however it goes.
struct EndNotice {
  // Runs in a destructor, so it also fires when an exception or the destruction of a started
  // loop's frame ends it.
  std::function<void()> on_end;
  ~EndNotice() {
    if (on_end) on_end();
  }
};

void log_failure(std::string_view label, const DispatcherError& e) {
  NLOG_ERROR(kTarget, "Failed to process {} message: {}", label, e.to_string());
}

// Matches on the message text as well as the kind, so a changed wording in the client would turn
// the warnings below into errors.
bool channel_closed(const rmq::AmqpClientError& e) {
  return e.kind == rmq::AmqpErrorKind::ChannelUsageFailure && e.message.starts_with("channel is closed");
}

// What an acknowledgement needs of a delivery: its channel and tag.
rmq::Delivery ack_handle(const rmq::Delivery& d) {
  rmq::Delivery h;
  h.deliver.delivery_tag = d.deliver.delivery_tag;
  h.deliver.redelivered = d.deliver.redelivered;
  h.channel = d.channel;
  return h;
}

// A failed acknowledgement is logged and not reported to the caller.
asio::awaitable<void> ack_delivery(std::string_view label, const rmq::Delivery& h) {
  auto r = co_await h.ack();
  if (r) co_return;
  if (channel_closed(r.error()))
    NLOG_WARN(kTarget,
              "Skipped ack/nack for {} message (delivery_tag={}): channel already closed, broker will redeliver",
              label, h.deliver.delivery_tag);
  else
    NLOG_ERROR(kTarget, "Failed to ack {} message (delivery_tag={}): {}", label, h.deliver.delivery_tag,
               r.error().to_string());
}

asio::awaitable<void> nack_delivery(std::string_view label, const rmq::Delivery& h, bool requeue) {
  auto r = co_await h.nack(false, requeue);
  if (r) {
    NLOG_WARN(kTarget, "{} message returned to broker (delivery_tag={}, requeue={})", label, h.deliver.delivery_tag,
              requeue);
  } else if (channel_closed(r.error())) {
    NLOG_WARN(kTarget,
              "Skipped ack/nack for {} message (delivery_tag={}): channel already closed, broker will redeliver",
              label, h.deliver.delivery_tag);
  } else {
    NLOG_ERROR(kTarget, "Failed to nack {} message (delivery_tag={}): {}", label, h.deliver.delivery_tag,
               r.error().to_string());
  }
}

asio::awaitable<void> run_concurrent_delivery(std::string_view label, DeliveryEntry entry, rmq::Delivery d) {
  auto r = co_await entry(std::move(d));
  if (!r) log_failure(label, r.error());
}

// A first delivery that fails as Unprocessed is requeued; on redelivery the same error is logged
// and acknowledged, which stops an endless loop. Other returned errors are acknowledged at once,
// since a retry is reserved for Unprocessed.
asio::awaitable<void> run_acked_delivery(std::string_view label, DeliveryEntry entry, rmq::Delivery d) {
  const auto handle = ack_handle(d);
  const bool redelivered = d.deliver.redelivered;
  std::exception_ptr abandoned;
  try {
    auto r = co_await entry(std::move(d));
    if (!r) {
      log_failure(label, r.error());
      if (!redelivered && r.error().kind() == DispatcherError::Kind::Unprocessed) {
        co_await nack_delivery(label, handle, /*requeue=*/true);
        co_return;
      }
    }
  } catch (...) {
    // The exception is kept for later because co_await is not allowed inside a catch handler.
    abandoned = std::current_exception();
  }
  if (abandoned) {
    // Cancelled or failed before the acknowledgement: the delivery goes back to the broker, once.
    co_await asio::this_coro::reset_cancellation_state();
    // With redelivered=false this requeues; with redelivered=true requeue is false and the broker
    // does not queue it again. The cancellation state was reset first, or this await would itself
    // be cut short by the earlier cancellation.
    co_await nack_delivery(label, handle, !redelivered);
    std::rethrow_exception(abandoned);
  }
  co_await ack_delivery(label, handle);
}

enum class Kind { Concurrent, Acked, Sequential };

asio::awaitable<void> run_loop(ConsumerGroups groups, ConsumerLoop loop, Kind kind) {
  // Built in place and never copied, since a copy's destructor would call on_end a second time.
  EndNotice notice{std::move(loop.on_end)};
  for (;;) {
    auto next = co_await loop.stream.next();
    if (!next) {
      NLOG_WARN(kTarget, "{} consumer loop ended (receiver closed)", loop.label);
      co_return;
    }
    if (kind == Kind::Sequential) {
      // The next message is not taken until this entry ends, which keeps the order. An exception
      // here leaves the loop and ends it, whereas a returned error is only logged.
      auto r = co_await loop.entry(std::move(*next));
      if (!r) log_failure(loop.label, r.error());
      continue;
    }
    // The span is made from the message before the next statement moves it away.
    auto span = loop.span ? loop.span(*next) : nivaro_observability::Span();
    auto task = kind == Kind::Acked ? run_acked_delivery(loop.label, loop.entry, std::move(*next))
                                    : run_concurrent_delivery(loop.label, loop.entry, std::move(*next));
    if (!groups.deliveries.spawn(loop.label, std::move(task), std::move(span))) {
      // Shutting down: an unacknowledged delivery goes back with its channel.
      continue;
    }
  }
}

bool spawn_loop(ConsumerGroups groups, ConsumerLoop loop, Kind kind) {
  // Read before the call because `loop` is moved in the same argument list, where the order of
  // evaluation is not fixed.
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

// Keeps only the cause's text and changes its kind to the one run_acked_delivery requeues.
DispatcherError unprocessed(const DispatcherError& cause) { return DispatcherError::Unprocessed(cause.to_string()); }

}  // namespace ndd::dispatcher
