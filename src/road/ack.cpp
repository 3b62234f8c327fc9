/*
 * Runs the handler of one broker message and then answers the broker for it. The delivery is moved
 * into the handler, so the data needed for the answer is copied into a guard beforehand. Ack and
 * nack rebuild a small delivery from that guard, and an error the broker client returns is logged,
 * not passed on.
 */
#include "road/ack.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>

#include "nivaro_observability/log.hpp"

namespace ndd::road {

namespace {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;
using error::DispatcherError;

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher::ack";

// The error kind alone is too broad, so the start of the client's message is compared too; a
// change of that wording would turn these warnings into errors.
bool channel_closed(const rmq::AmqpClientError& e) {
  return e.kind == rmq::AmqpErrorKind::ChannelUsageFailure && e.message.starts_with("channel is closed");
}

void log_skipped(const AckGuard& guard) {
  NLOG_WARN(kLogTarget,
            "Skipped ack/nack for {} message (delivery_tag={}): channel already closed, broker will redeliver",
            guard.kind, guard.delivery_tag);
}

rmq::Delivery handle_of(const AckGuard& guard) {
  rmq::Delivery h;
  h.deliver.delivery_tag = guard.delivery_tag;
  h.deliver.redelivered = guard.redelivered;
  h.channel = guard.channel;
  return h;
}

}  // namespace

AckGuard AckGuard::of(std::string_view kind, const rmq::Delivery& delivery) {
  return AckGuard{.kind = kind,
                  .channel = delivery.channel,
                  .delivery_tag = delivery.deliver.delivery_tag,
                  .redelivered = delivery.deliver.redelivered};
}

asio::awaitable<void> ack_delivery(const AckGuard& guard) {
  // A guard without a channel is treated like a closed channel.
  if (!guard.channel) {
    log_skipped(guard);
    co_return;
  }
  auto r = co_await handle_of(guard).ack();
  if (r) co_return;
  if (channel_closed(r.error()))
    log_skipped(guard);
  else
    NLOG_ERROR(kLogTarget, "Failed to ack {} message (delivery_tag={}): {}", guard.kind, guard.delivery_tag,
               r.error().to_string());
}

asio::awaitable<void> nack_delivery(const AckGuard& guard, bool requeue) {
  if (!guard.channel) {
    log_skipped(guard);
    co_return;
  }
  auto r = co_await handle_of(guard).nack(false, requeue);
  if (r) {
    NLOG_WARN(kLogTarget, "{} message returned to broker (delivery_tag={}, requeue={})", guard.kind, guard.delivery_tag,
              requeue);
  } else if (channel_closed(r.error())) {
    log_skipped(guard);
  } else {
    NLOG_ERROR(kLogTarget, "Failed to nack {} message (delivery_tag={}): {}", guard.kind, guard.delivery_tag,
               r.error().to_string());
  }
}

// `label` is a view that is read again after the handler has finished, so its text must outlive
// the whole run.
asio::awaitable<void> run_acked_delivery(std::string_view label, ProgressDeliveryEntry entry, rmq::Delivery d) {
  const auto guard = AckGuard::of(label, d);
  const DeliveryProgress progress;
  std::exception_ptr abandoned;
  try {
    auto r = co_await entry(std::move(d), progress);
    if (!r) {
      NLOG_ERROR("nivaro_dedezu_dispatcher::dispatcher", "Failed to process {} message: {}", label,
                 r.error().to_string());
      // Only the first delivery is requeued. A redelivered message that fails this way again falls
      // through to the ack, which keeps it from circling forever.
      if (!guard.redelivered && r.error().kind() == DispatcherError::Kind::Unprocessed) {
        co_await asio::this_coro::reset_cancellation_state();
        co_await nack_delivery(guard, /*requeue=*/true);
        co_return;
      }
    }
  } catch (...) {
    // co_await is not allowed inside a catch block, so the exception is kept and the broker is
    // answered below.
    abandoned = std::current_exception();
  }
  // The entry's work is done or given up: a stop requested meanwhile must not keep its answer to
  // the broker from going out.
  co_await asio::this_coro::reset_cancellation_state();
  if (abandoned) {
    // Requeues only a first delivery whose work had not begun; otherwise the nack tells the broker
    // not to queue it again, so begun work is not repeated.
    co_await nack_delivery(guard, !guard.redelivered && !progress.begun());
    std::rethrow_exception(abandoned);
  }
  // Reached on success and for the remaining returned errors, so a message that failed with one of
  // those is not retried.
  co_await ack_delivery(guard);
}

}  // namespace ndd::road
