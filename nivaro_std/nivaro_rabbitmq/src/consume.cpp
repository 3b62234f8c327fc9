/*
 * Starts a consumer on a channel and hands its messages to coroutines. `create_consumer`
 * subscribes on the connection's owner thread and registers a queue there under the consumer's
 * tag. The receiver pops raw records from that queue and turns each into a `Delivery` that carries
 * the channel. Acknowledgements therefore travel back as commands on the same channel, where the
 * delivery tag has its meaning.
 */
#include "nivaro_rabbitmq/consume.hpp"

#include "codec.hpp"
#include "connection.hpp"

namespace nivaro_rabbitmq {

namespace detail {

// The receiving end of one consumer: the queue its channel's owner thread feeds, and what each
// record needs to become a Delivery.
struct DeliveryQueue {
  std::shared_ptr<RawQueue> raw;
  std::string consumer_tag;
  // Shared ownership keeps the channel's `ConnHandle` alive, so the connection is not closed for
  // want of users while a receiver or one of its deliveries exists.
  std::shared_ptr<ChannelCore> channel;

  Delivery to_delivery(RawMessage m) const {
    return Delivery{consumer_tag,        std::move(m.deliver), std::move(m.properties), std::move(m.body), channel,
                    m.dropped_body_size};
  }
};

}  // namespace detail

namespace asio = boost::asio;
using detail::ChannelCore;
using detail::DeliveryQueue;
using detail::OwnerLoop;
using detail::RawQueue;

// Success means the frame was handed over without a status error; AMQP sends no reply to an ack.
// With `multiple`, acking tag 7 also settles every earlier unacknowledged delivery on the channel.
asio::awaitable<Result<void>> Delivery::ack(bool multiple) const {
  return detail::on_channel<void>(channel, [tag = deliver.delivery_tag, multiple](OwnerLoop& l,
                                                                                              ChannelCore& ch) {
    return l.check_status(amqp_basic_ack(l.state(), ch.id, tag, multiple), AmqpErrorKind::ChannelUsageFailure);
  });
}

asio::awaitable<Result<void>> Delivery::nack(bool multiple, bool requeue) const {
  return detail::on_channel<void>(
      channel, [tag = deliver.delivery_tag, multiple, requeue](OwnerLoop& l, ChannelCore& ch) {
        return l.check_status(amqp_basic_nack(l.state(), ch.id, tag, multiple, requeue),
                              AmqpErrorKind::ChannelUsageFailure);
      });
}

asio::awaitable<Result<void>> Delivery::reject(bool requeue) const {
  return detail::on_channel<void>(channel, [tag = deliver.delivery_tag, requeue](OwnerLoop& l,
                                                                                             ChannelCore& ch) {
    return l.check_status(amqp_basic_reject(l.state(), ch.id, tag, requeue), AmqpErrorKind::ChannelUsageFailure);
  });
}

DeliveryReceiver::DeliveryReceiver(std::shared_ptr<DeliveryQueue> q) : q_(std::move(q)) {}

DeliveryReceiver::~DeliveryReceiver() {
  if (q_) q_->raw->drop_receiver();
}

DeliveryReceiver& DeliveryReceiver::operator=(DeliveryReceiver&& other) noexcept {
  if (this != &other) {
    // `old` takes the current queue, and its destructor drops the receiver's side of it at the end
    // of this block.
    DeliveryReceiver old(std::move(*this));
    q_ = std::move(other.q_);
  }
  return *this;
}

asio::awaitable<std::optional<Delivery>> DeliveryReceiver::next() {
  if (!q_) co_return std::nullopt;
  auto m = co_await RawQueue::pop(q_->raw);
  if (!m) co_return std::nullopt;
  co_return q_->to_delivery(std::move(*m));
}

std::optional<Delivery> DeliveryReceiver::try_next() {
  if (!q_) return std::nullopt;
  auto m = q_->raw->try_pop();
  if (!m) return std::nullopt;
  return q_->to_delivery(std::move(*m));
}

// Lets a `try_next` caller tell a queue that is empty for now from one that has ended; a receiver
// without a queue counts as finished.
bool DeliveryReceiver::finished() const { return !q_ || q_->raw->finished(); }

asio::awaitable<Result<DeliveryReceiver>> create_consumer(const Channel& channel, ConsumeArgs args) {
  auto core = channel.core();
  if (!core) co_return std::unexpected(AmqpClientError{AmqpErrorKind::ChannelUsageFailure, "channel is closed"});
  using Started = std::pair<std::string, std::shared_ptr<RawQueue>>;
  // The first lambda subscribes. The second runs only when the awaiter gave up before the result
  // arrived, and undoes the subscription.
  auto started = co_await OwnerLoop::run<Started>(
      core->conn->loop(),
      [core, args = std::move(args)](OwnerLoop& l) -> Result<Started> {
        if (!core->open.load()) return std::unexpected(core->closed_error());
        if (!detail::keys_fit(args.arguments)) return std::unexpected(detail::oversized_key_error());
        // Backs the encoded argument table, so it has to live until `amqp_basic_consume` has
        // returned.
        detail::ScratchPool scratch;
        auto* ok = amqp_basic_consume(l.state(), core->id, detail::bytes_of(args.queue),
                                      detail::bytes_of(args.consumer_tag), args.no_local, args.no_ack, args.exclusive,
                                      detail::encode_table(args.arguments, &scratch.pool));
        if (auto r = l.check_rpc(amqp_get_rpc_reply(l.state()), core.get(), AmqpErrorKind::ChannelUsageFailure); !r)
          return std::unexpected(r.error());
        if (!ok) return amqp_error(AmqpErrorKind::ChannelUsageFailure, "no basic.consume-ok");
        // Keyed by the tag in the broker's reply, not the requested one: the broker generates a
        // name when the request leaves it empty.
        auto tag = detail::to_string(ok->consumer_tag);
        auto q = std::make_shared<RawQueue>();
        // Registered before any of its deliveries is read.
        core->consumers[tag] = detail::ConsumerSink{q, args.max_body_bytes};
        return Started{tag, q};
      },
      [core](OwnerLoop& l, Result<Started>& r) {
        // Nobody reads this consumer: cancel it on the broker.
        if (!r || !core->open.load()) return;
        core->consumers.erase(r->first);
        r->second->close();
        amqp_basic_cancel(l.state(), core->id, detail::bytes_of(r->first));
        // The reply is still read, but its result is dropped since no caller is left to receive
        // it.
        l.check_rpc(amqp_get_rpc_reply(l.state()), core.get(), AmqpErrorKind::ChannelUsageFailure);
      });
  if (!started) co_return std::unexpected(started.error());
  co_return DeliveryReceiver(
      std::make_shared<DeliveryQueue>(std::move(started->second), std::move(started->first), std::move(core)));
}

}  // namespace nivaro_rabbitmq
