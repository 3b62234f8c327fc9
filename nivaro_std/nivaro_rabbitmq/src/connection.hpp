// One broker connection and the thread that owns it. librabbitmq's connection state is neither
// thread-safe nor non-blocking, so exactly one thread touches it: every operation on the
// connection or its channels is a command run by that thread, and its result is posted back to the
// awaiting coroutine's executor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <amqp.h>
#include <amqp_framing.h>

#include "async_queue.hpp"
#include "completion.hpp"
#include "nivaro_rabbitmq/error.hpp"
#include "nivaro_rabbitmq/types.hpp"

namespace nivaro_rabbitmq::detail {

struct ConnectSettings {
  std::string host;
  std::uint16_t port = 5672;
  std::string user;
  std::string password;
  std::string vhost;
  std::uint16_t heartbeat = 65;
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds rpc_timeout{30000};
};

// A consumed message as the owner thread assembles it from Basic.Deliver, header and body frames.
struct RawMessage {
  DeliverInfo deliver;
  Properties properties;
  std::string body;
  std::optional<std::uint64_t> dropped_body_size;  // the body was over its consumer's bound
};
using RawQueue = AsyncQueue<RawMessage>;

// Where the owner thread puts one consumer's messages, and the largest body it keeps.
struct ConsumerSink {
  std::shared_ptr<RawQueue> queue;
  std::optional<std::uint64_t> max_body_bytes;
};

AmqpClientError cancelled_error();
AmqpClientError gave_up_error(GaveUp why, std::string_view waiting_for);

// A message on its way to the broker; shared, so that a retry on another channel needs no copy.
struct OutgoingMessage {
  std::string exchange;
  std::string routing_key;
  Properties properties;
  std::string body;
  bool mandatory = false;
  bool confirm = false;  // wait for the broker's ack
};

// What a publish came to. `sent` is false when the message never left because its channel or
// connection had already ended.
struct PublishOutcome {
  Result<void> result;
  bool sent = true;
};

class OwnerLoop;

// A user's reference to a connection; when the last one goes the owner closes the connection.
class ConnHandle {
 public:
  explicit ConnHandle(std::shared_ptr<OwnerLoop> loop) : loop_(std::move(loop)) {}
  ~ConnHandle();
  ConnHandle(const ConnHandle&) = delete;
  ConnHandle& operator=(const ConnHandle&) = delete;
  const std::shared_ptr<OwnerLoop>& loop() const { return loop_; }
  bool is_open() const;

 private:
  std::shared_ptr<OwnerLoop> loop_;
};

struct PendingContent {
  DeliverInfo deliver;
  bool discard = false;  // Basic.Return content: nobody asked for it
  bool drop_body = false;  // a delivery whose body is over its consumer's bound: only its size is kept
  bool header_seen = false;
  Properties properties;
  std::uint64_t body_size = 0;     // still to come
  std::uint64_t dropped_size = 0;  // the whole size of a dropped body
  std::string body;
};

// A confirmed publish waiting for the broker's ack.
struct Unconfirmed {
  std::shared_ptr<Completion<PublishOutcome>> done;
  bool mandatory = false;
  std::optional<AmqpClientError> returned;  // a Basic.Return came first
};

struct ChannelCore {
  ChannelCore(std::shared_ptr<ConnHandle> c, std::uint16_t i, bool d) : conn(std::move(c)), id(i), dedicated(d) {}

  AmqpClientError closed_error() const;
  std::string reason() const {
    std::lock_guard lk(reason_mu);
    return close_reason;
  }

  const std::shared_ptr<ConnHandle> conn;
  const std::uint16_t id;
  const bool dedicated;  // the connection exists for this channel alone
  std::atomic<bool> open{true};
  mutable std::mutex reason_mu;
  std::string close_reason;

  // Owner thread only.
  std::map<std::string, ConsumerSink> consumers;
  std::optional<PendingContent> pending;
  bool released = false;
  // Publisher confirms: once selected, the broker numbers this channel's publishes from 1.
  bool confirm_mode = false;
  std::uint64_t published = 0;
  std::map<std::uint64_t, Unconfirmed> unconfirmed;
};

class OwnerLoop : public std::enable_shared_from_this<OwnerLoop> {
 public:
  // Runs on the owner thread; `live` is false once the connection has ended (then only the end
  // error may be read).
  using Command = std::move_only_function<void(OwnerLoop&, bool live)>;
  using ConnectResult = Result<std::shared_ptr<ConnHandle>>;

  ~OwnerLoop();

  // Opens a connection on a new owner thread and then serves it. The completion gets the handle;
  // when its waiter has gone the handle is dropped there, which closes the connection.
  static void start(ConnectSettings s, std::shared_ptr<Completion<ConnectResult>> done);

  void submit(Command c);
  void request_close();
  bool is_open() const { return open_.load(); }
  AmqpClientError end_error() const;

  // Runs `fn` on the owner thread. When the awaiter gave up (cancelled, or `deadline` passed)
  // before the result came, `on_abandon` gets the result there instead.
  template <class T>
  static asio::awaitable<Result<T>> run(std::shared_ptr<OwnerLoop> self,
                                        std::move_only_function<Result<T>(OwnerLoop&)> fn,
                                        std::move_only_function<void(OwnerLoop&, Result<T>&)> on_abandon = nullptr,
                                        std::optional<Clock::time_point> deadline = std::nullopt,
                                        std::string_view waiting_for = "the broker") {
    return async_bridge<Result<T>>(
        [self, fn = std::move(fn), on_abandon = std::move(on_abandon)](
            std::shared_ptr<Completion<Result<T>>> c) mutable {
          self->submit([c = std::move(c), fn = std::move(fn), on_abandon = std::move(on_abandon)](
                           OwnerLoop& loop, bool live) mutable {
            Result<T> r = live ? fn(loop) : Result<T>(std::unexpected(loop.end_error()));
            if (!c->complete(r) && live && on_abandon) on_abandon(loop, r);
          });
        },
        [waiting_for](GaveUp why) { return Result<T>(std::unexpected(gave_up_error(why, waiting_for))); }, deadline);
  }

  // Sends `m` on `ch`; `done` completes at once, or on the broker's ack when `m.confirm` (also
  // on a return, a nack, or the end of the channel or connection). Nothing is sent when the
  // caller gave up already.
  void publish(ChannelCore& ch, const OutgoingMessage& m, std::shared_ptr<Completion<PublishOutcome>> done);

  // Owner-thread operations used by commands.
  Result<std::shared_ptr<ChannelCore>> open_channel(std::shared_ptr<ConnHandle> handle, bool dedicated);
  // Closes the channel on the broker when still open and forgets it; ends its consumers.
  Result<void> release_channel(ChannelCore& ch);
  Result<void> check_rpc(const amqp_rpc_reply_t& r, ChannelCore* ch, AmqpErrorKind kind);
  Result<void> check_status(int status, AmqpErrorKind kind);
  amqp_connection_state_t state() { return st_; }

 private:
  explicit OwnerLoop(ConnectSettings s);
  void thread_main(std::shared_ptr<Completion<ConnectResult>> done);
  Result<void> connect_blocking();
  void serve();
  bool run_commands();
  void pump_frames();
  bool read_frame();
  void handle_frame(const amqp_frame_t& f);
  void finish_content(ChannelCore& ch);
  void on_return(ChannelCore& ch, const amqp_basic_return_t& m);
  void settle(ChannelCore& ch, std::uint64_t tag, bool multiple, bool nacked);
  void fail_unconfirmed(ChannelCore& ch, const AmqpClientError& e);
  void mark_channel_closed(ChannelCore& ch, const std::string& reason);
  void die(AmqpErrorKind kind, std::string message);
  void finish();
  std::uint16_t allocate_channel_id();
  void forget_channel(std::uint16_t id);

  const ConnectSettings settings_;
  std::atomic<bool> open_{false};
  std::atomic<bool> close_requested_{false};
  int wake_fd_ = -1;

  mutable std::mutex mu_;  // guards commands_, finished_, end_error_
  std::deque<Command> commands_;
  bool finished_ = false;
  AmqpClientError end_error_{AmqpErrorKind::NetworkFailure, "connection is closed"};

  // Owner thread only.
  amqp_connection_state_t st_ = nullptr;
  bool alive_ = false;
  bool died_ = false;
  std::unordered_map<std::uint16_t, std::shared_ptr<ChannelCore>> channels_;
  int next_channel_ = 1;                    // the lowest number never used
  std::vector<std::uint16_t> retiring_ids_;  // released; frames of theirs may still be queued
  std::deque<std::uint16_t> free_ids_;
};

// Runs `fn(loop, channel)` on the channel's owner thread, failing when the channel has closed.
template <class T, class Fn>
asio::awaitable<Result<T>> on_channel(std::shared_ptr<ChannelCore> ch, Fn fn) {
  if (!ch) {
    return async_bridge<Result<T>>(
        [](std::shared_ptr<Completion<Result<T>>> c) {
          Result<T> r = std::unexpected(AmqpClientError{AmqpErrorKind::ChannelUsageFailure, "channel is closed"});
          c->complete(r);
        },
        [](GaveUp why) { return Result<T>(std::unexpected(gave_up_error(why, "the broker"))); });
  }
  auto loop = ch->conn->loop();
  return OwnerLoop::run<T>(loop, [ch = std::move(ch), fn = std::move(fn)](OwnerLoop& l) mutable -> Result<T> {
    if (!ch->open.load()) return std::unexpected(ch->closed_error());
    return fn(l, *ch);
  });
}

}  // namespace nivaro_rabbitmq::detail
