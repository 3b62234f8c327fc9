// The three ways a consumer's deliveries reach its entry function: a task per delivery with
// automatic acknowledgement (concurrent), a task per delivery that acknowledges its own delivery
// (acknowledged), or one delivery at a time inside the loop (sequential).
#pragma once

#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/runtime/task_group.hpp"
#include "road/ack.hpp"
#include "error/dispatcher_error.hpp"
#include "nivaro_observability/span.hpp"
#include "nivaro_rabbitmq/consume.hpp"

namespace ndd::road {

// Takes one delivery and completes with success or the error the loop logs.
using DeliveryEntry =
    std::function<boost::asio::awaitable<Result<void, error::DispatcherError>>(nivaro_rabbitmq::Delivery)>;
// The span a per-delivery task runs under, from the delivery (none: no span).
using DeliverySpan = std::function<nivaro_observability::Span(const nivaro_rabbitmq::Delivery&)>;

struct ConsumerLoop {
  // A static text naming the consumer in its log lines.
  std::string_view label;
  nivaro_rabbitmq::DeliveryReceiver stream;
  DeliveryEntry entry;
  // For an acknowledged loop, used instead of `entry` when set: the entry marks the delivery's
  // progress at its first write, so that an abandoned delivery is requeued only when untouched.
  ProgressDeliveryEntry acked_entry = {};
  DeliverySpan span;
  // Called once when the loop's task ends, however it ends (stream ended, failure, cancellation).
  std::function<void()> on_end;
};

// Where the loops run: the loop task itself in `loops`, the per-delivery tasks in `deliveries`
// (so stopping the loops leaves the deliveries in flight to finish).
struct ConsumerGroups {
  core::runtime::TaskGroup& loops;
  core::runtime::TaskGroup& deliveries;
};

// False when the loop group no longer takes tasks (the loop is not started).
bool spawn_concurrent_consumer(ConsumerGroups groups, ConsumerLoop loop);
bool spawn_sequential_consumer(ConsumerGroups groups, ConsumerLoop loop);

// Each delivery is acknowledged after its entry, also when the entry failed, with two
// exceptions: a first delivery whose entry failed with Unprocessed (nothing was done: its database
// or broker was away) goes back to the broker with requeue once (its redelivery is answered and
// acknowledged), and a task that ends before its acknowledgement returns the delivery (requeued
// when it was a first delivery and its entry marked no progress, see run_acked_delivery). Any other
// failure, a failed reply publish after the work was done among them, is acknowledged: the work
// never runs twice.
bool spawn_acked_consumer(ConsumerGroups groups, ConsumerLoop loop);

// The error an entry returns when it failed before it did anything: Unprocessed with `cause`'s text.
error::DispatcherError unprocessed(const error::DispatcherError& cause);

}  // namespace ndd::road
