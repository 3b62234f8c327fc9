#include "nivaro_rabbitmq/consume.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "codec.hpp"
#include "connection.hpp"

namespace nivaro_rabbitmq {

namespace detail {
struct DeliveryQueue : AsyncQueue<Delivery> {};
}  // namespace detail

namespace asio = boost::asio;
using detail::ChannelCore;
using detail::DeliveryQueue;
using detail::OwnerLoop;
using detail::RawQueue;

namespace {

AmqpClientError no_channel() { return {AmqpErrorKind::ChannelUsageFailure, "channel is closed"}; }

// Moves the consumer's messages into its stream until the consumer ends. A record whose reader is
// gone is discarded; the task keeps draining until the channel ends the consumer.
asio::awaitable<void> forward_deliveries(std::string consumer_tag, std::shared_ptr<RawQueue> from,
                                         std::shared_ptr<DeliveryQueue> to, std::shared_ptr<ChannelCore> channel) {
  for (;;) {
    auto op = RawQueue::pop(from);
    auto m = co_await std::move(op);
    if (!m) break;
    if (!m->deliver || !m->properties || !m->body) continue;
    to->push(Delivery{consumer_tag, std::move(*m->deliver), std::move(*m->properties), std::move(*m->body), channel});
  }
  to->close();
}

}  // namespace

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
  if (q_) q_->drop_receiver();
}

asio::awaitable<std::optional<Delivery>> DeliveryReceiver::next() {
  if (!q_) co_return std::nullopt;
  auto op = detail::AsyncQueue<Delivery>::pop(q_);
  co_return co_await std::move(op);
}

std::optional<Delivery> DeliveryReceiver::try_next() { return q_ ? q_->try_pop() : std::nullopt; }
bool DeliveryReceiver::finished() const { return !q_ || q_->finished(); }

namespace {

asio::awaitable<Result<DeliveryReceiver>> start_consumer(std::shared_ptr<ChannelCore> core, ConsumeArgs args) {
  if (!core) co_return std::unexpected(no_channel());
  using Started = std::pair<std::string, std::shared_ptr<RawQueue>>;
  auto loop = core->conn->loop();
  auto op = OwnerLoop::run<Started>(
      loop,
      [core, args = std::move(args)](OwnerLoop& l) -> Result<Started> {
        if (!core->open.load()) return std::unexpected(core->closed_error());
        detail::ScratchPool scratch;
        auto* ok = amqp_basic_consume(l.state(), core->id, detail::bytes_of(args.queue),
                                      detail::bytes_of(args.consumer_tag), args.no_local, args.no_ack, args.exclusive,
                                      detail::encode_table(args.arguments, &scratch.pool));
        if (auto r = l.check_rpc(amqp_get_rpc_reply(l.state()), core.get(), AmqpErrorKind::ChannelUsageFailure); !r)
          return std::unexpected(r.error());
        if (!ok) return amqp_error(AmqpErrorKind::ChannelUsageFailure, "no basic.consume-ok");
        auto tag = detail::to_string(ok->consumer_tag);
        auto q = std::make_shared<RawQueue>();
        core->consumers[tag] = q;  // registered before any of its deliveries is read
        return Started{tag, q};
      },
      [core](OwnerLoop& l, Result<Started>& r) {
        // Nobody reads this consumer: cancel it on the broker.
        if (!r || !core->open.load()) return;
        core->consumers.erase(r->first);
        r->second->close();
        amqp_basic_cancel(l.state(), core->id, detail::bytes_of(r->first));
        l.check_rpc(amqp_get_rpc_reply(l.state()), core.get(), AmqpErrorKind::ChannelUsageFailure);
      });
  auto started = co_await std::move(op);
  if (!started) co_return std::unexpected(started.error());
  auto stream = std::make_shared<DeliveryQueue>();
  auto ex = co_await asio::this_coro::executor;
  auto forward = forward_deliveries(started->first, std::move(started->second), stream, core);
  asio::co_spawn(ex, std::move(forward), asio::detached);
  co_return DeliveryReceiver(std::move(stream));
}

}  // namespace

// Plain function: the arguments reach the coroutine as xvalues, never as prvalues, which g++ 12
// may destroy twice in a coroutine's parameter copies.
asio::awaitable<Result<DeliveryReceiver>> create_consumer(const Channel& channel, ConsumeArgs args) {
  std::shared_ptr<ChannelCore> core = channel.core();
  return start_consumer(std::move(core), std::move(args));
}

}  // namespace nivaro_rabbitmq
