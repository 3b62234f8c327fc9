/*
 * Turns the operations of an AMQP channel into work for the owner loop of its connection, which
 * alone talks to librabbitmq. An operation packs its arguments into a closure, and on_channel
 * calls that with the loop and the channel's state. Calls the broker answers are judged by
 * check_rpc from the reply just read, while one-way sends are judged by check_status from the
 * local send result. A Channel owns its core until it is moved from, closed or destroyed, and the
 * last two hand the core to release_channel.
 */
#include "nivaro_rabbitmq/channel.hpp"

#include "codec.hpp"
#include "connection.hpp"

namespace nivaro_rabbitmq {

using detail::ChannelCore;
using detail::OwnerLoop;
using detail::on_channel;

Channel::Channel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}
Channel::Channel(Channel&&) noexcept = default;

// The channel held before is moved into a local whose destructor submits its release, so assigning
// over an open channel closes it instead of leaking its number.
Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    Channel old(std::move(*this));
    core_ = std::move(other.core_);
  }
  return *this;
}

Channel::~Channel() {
  // A channel that was moved from or closed has no core left to release.
  if (!core_) return;
  // A destructor cannot await, so the release is queued and its result dropped. The command owns
  // the core until it has run. With live false it may be running on this very thread after the
  // librabbitmq state is gone, so it must touch nothing then; finish() has already closed the
  // channels.
  core_->conn->loop()->submit([core = std::move(core_)](OwnerLoop& loop, bool live) {
    if (live) loop.release_channel(*core);
  });
}

// 0 stands for no channel: open_channel refuses that number.
std::uint16_t Channel::id() const { return core_ ? core_->id : 0; }
// Both flags are asked because die() lowers the connection's flag before finish() gets to the
// single channels.
bool Channel::is_open() const { return core_ && core_->open.load() && core_->conn->is_open(); }
std::string Channel::close_reason() const { return core_ ? core_->reason() : std::string{}; }

// The strings are taken by value and moved into the closure because bytes_of makes views: they
// have to live until amqp_basic_publish returns.
boost::asio::awaitable<Result<void>> Channel::publish(std::string exchange, std::string routing_key,
                                                      Properties properties, std::string body, bool mandatory) {
  return on_channel<void>(
      core_, [exchange = std::move(exchange), routing_key = std::move(routing_key),
              properties = std::move(properties), body = std::move(body), mandatory](OwnerLoop& l, ChannelCore& ch) {
        if (properties.headers && !detail::keys_fit(*properties.headers))
          return Result<void>(std::unexpected(detail::oversized_key_error()));
        detail::ScratchPool scratch;
        amqp_basic_properties_t p = detail::encode_properties(properties, &scratch.pool);
        int rc = amqp_basic_publish(l.state(), ch.id, detail::bytes_of(exchange), detail::bytes_of(routing_key),
                                    mandatory ? 1 : 0, 0, &p, detail::bytes_of(body));
        // Basic.Publish has no reply, so success means the message was written out. A refusal,
        // such as an unknown exchange, arrives later as a Channel.Close that handle_frame turns
        // into a closed channel.
        return l.check_status(rc, AmqpErrorKind::ChannelUsageFailure);
      });
}

boost::asio::awaitable<Result<void>> Channel::exchange_declare(ExchangeDeclareArgs a) {
  return on_channel<void>(core_, [a = std::move(a)](OwnerLoop& l, ChannelCore& ch) -> Result<void> {
    if (!detail::keys_fit(a.arguments)) return std::unexpected(detail::oversized_key_error());
    detail::ScratchPool scratch;
    amqp_exchange_declare(l.state(), ch.id, detail::bytes_of(a.exchange), detail::bytes_of(a.type), a.passive,
                          a.durable, a.auto_delete, a.internal, detail::encode_table(a.arguments, &scratch.pool));
    // The declare call's own return value says nothing about why it failed; the reply has to be
    // read right after it, before another call on this connection replaces it.
    return l.check_rpc(amqp_get_rpc_reply(l.state()), &ch, AmqpErrorKind::ChannelUsageFailure);
  });
}

boost::asio::awaitable<Result<QueueDeclareOk>> Channel::queue_declare(QueueDeclareArgs a) {
  return on_channel<QueueDeclareOk>(
      core_, [a = std::move(a)](OwnerLoop& l, ChannelCore& ch) -> Result<QueueDeclareOk> {
        if (!detail::keys_fit(a.arguments)) return std::unexpected(detail::oversized_key_error());
        detail::ScratchPool scratch;
        auto* ok = amqp_queue_declare(l.state(), ch.id, detail::bytes_of(a.queue), a.passive, a.durable, a.exclusive,
                                      a.auto_delete, detail::encode_table(a.arguments, &scratch.pool));
        // The reply is checked before the pointer, since check_rpc also answers a Channel.Close
        // and marks the channel closed.
        if (auto r = l.check_rpc(amqp_get_rpc_reply(l.state()), &ch, AmqpErrorKind::ChannelUsageFailure); !r)
          return std::unexpected(r.error());
        if (!ok) return amqp_error(AmqpErrorKind::ChannelUsageFailure, "no queue.declare-ok");
        // The name is copied here because the decoded reply is library memory, which the owner may
        // release once the command ends. It matters for an empty requested name, where the broker
        // picks one.
        return QueueDeclareOk{detail::to_string(ok->queue), ok->message_count, ok->consumer_count};
      });
}

boost::asio::awaitable<Result<void>> Channel::queue_bind(std::string queue, std::string exchange,
                                                         std::string routing_key, FieldTable arguments) {
  return on_channel<void>(
      core_, [queue = std::move(queue), exchange = std::move(exchange), routing_key = std::move(routing_key),
              arguments = std::move(arguments)](OwnerLoop& l, ChannelCore& ch) -> Result<void> {
        if (!detail::keys_fit(arguments)) return std::unexpected(detail::oversized_key_error());
        detail::ScratchPool scratch;
        amqp_queue_bind(l.state(), ch.id, detail::bytes_of(queue), detail::bytes_of(exchange),
                        detail::bytes_of(routing_key), detail::encode_table(arguments, &scratch.pool));
        return l.check_rpc(amqp_get_rpc_reply(l.state()), &ch, AmqpErrorKind::ChannelUsageFailure);
      });
}

boost::asio::awaitable<Result<std::uint32_t>> Channel::queue_delete(QueueDeleteArgs a) {
  return on_channel<std::uint32_t>(
      core_, [a = std::move(a)](OwnerLoop& l, ChannelCore& ch) -> Result<std::uint32_t> {
        auto* ok = amqp_queue_delete(l.state(), ch.id, detail::bytes_of(a.queue), a.if_unused, a.if_empty);
        if (auto r = l.check_rpc(amqp_get_rpc_reply(l.state()), &ch, AmqpErrorKind::ChannelUsageFailure); !r)
          return std::unexpected(r.error());
        // The count is that of the messages deleted with the queue.
        return ok ? ok->message_count : 0;
      });
}

boost::asio::awaitable<Result<void>> Channel::basic_qos(QosSettings q) {
  return on_channel<void>(core_, [q](OwnerLoop& l, ChannelCore& ch) {
    amqp_basic_qos(l.state(), ch.id, q.prefetch_size, q.prefetch_count, q.global);
    return l.check_rpc(amqp_get_rpc_reply(l.state()), &ch, AmqpErrorKind::ChannelUsageFailure);
  });
}

// Acks, nacks and rejects have no reply: the result tells whether the frame was sent. A tag the
// broker does not know shows up later as a closed channel.
boost::asio::awaitable<Result<void>> Channel::basic_ack(std::uint64_t tag, bool multiple) {
  return on_channel<void>(core_, [tag, multiple](OwnerLoop& l, ChannelCore& ch) {
    return l.check_status(amqp_basic_ack(l.state(), ch.id, tag, multiple), AmqpErrorKind::ChannelUsageFailure);
  });
}

boost::asio::awaitable<Result<void>> Channel::basic_nack(std::uint64_t tag, bool multiple, bool requeue) {
  return on_channel<void>(core_, [tag, multiple, requeue](OwnerLoop& l, ChannelCore& ch) {
    return l.check_status(amqp_basic_nack(l.state(), ch.id, tag, multiple, requeue),
                          AmqpErrorKind::ChannelUsageFailure);
  });
}

boost::asio::awaitable<Result<void>> Channel::basic_reject(std::uint64_t tag, bool requeue) {
  return on_channel<void>(core_, [tag, requeue](OwnerLoop& l, ChannelCore& ch) {
    return l.check_status(amqp_basic_reject(l.state(), ch.id, tag, requeue), AmqpErrorKind::ChannelUsageFailure);
  });
}

boost::asio::awaitable<Result<void>> Channel::close() {
  // Closing twice, or closing a channel that was moved from, succeeds at once.
  if (!core_) co_return Result<void>{};
  // Taking the core out before the first suspension keeps the destructor from submitting a second
  // release and makes is_open() false right away.
  auto core = std::move(core_);
  // The loop is held on its own so that it can still be asked for its state after the await.
  auto loop = core->conn->loop();
  auto r = co_await OwnerLoop::run<void>(loop, [core](OwnerLoop& l) { return l.release_channel(*core); });
  // A channel the broker or the connection already ended is closed as far as its holder cares.
  if (!r && (r.error().kind == AmqpErrorKind::ChannelUsageFailure || !loop->is_open())) co_return Result<void>{};
  co_return r;
}

}  // namespace nivaro_rabbitmq
