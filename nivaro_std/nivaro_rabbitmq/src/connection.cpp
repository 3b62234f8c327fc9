/*
 * Runs one AMQP connection on a thread of its own, since a librabbitmq connection must not be used
 * from several threads at once. Other threads submit commands, which the owner thread runs between
 * reading frames; an eventfd wakes it from its poll. Incoming frames become messages in the
 * consumers' queues, outcomes for unconfirmed publishes, or the close of a channel or of the
 * connection. Errors that end the connection go through die(), which records the cause and lowers
 * the flags, and finish() then ends what still waits. mu_ guards what threads share: the command
 * queue, the finished flag and the end error.
 */
#include "connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <amqp_tcp_socket.h>
#include <fmt/format.h>

#include "codec.hpp"

namespace nivaro_rabbitmq::detail {

namespace {

// The rest below a second goes into microseconds: 1500 ms becomes 1 s and 500000 us.
timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Errors after which librabbitmq's connection state can no longer be used.
bool is_fatal(int status) {
  // The statuses let through are about one call's arguments or memory, so only that call fails.
  // Everything else counts as fatal, a timed-out reply included, and makes check_rpc and
  // check_status call die().
  return status != AMQP_STATUS_INVALID_PARAMETER && status != AMQP_STATUS_TABLE_TOO_BIG &&
         status != AMQP_STATUS_NO_MEMORY;
}

// Gives texts such as "312 NO_ROUTE": the broker's code, then its words.
std::string close_text(std::uint16_t code, amqp_bytes_t text) {
  return fmt::format("{} {}", code, to_string(text));
}

}  // namespace

AmqpClientError cancelled_error() {
  return {AmqpErrorKind::InternalCommunicationFailure, "operation cancelled"};
}

AmqpClientError gave_up_error(GaveUp why, std::string_view waiting_for) {
  if (why == GaveUp::Cancelled) return cancelled_error();
  return {AmqpErrorKind::Timeout, fmt::format("waiting for {}", waiting_for)};
}

// Asks for the close without waiting for it, so the last handle may go on any thread, the owner's
// included. request_close takes mu_, so no handle may be dropped while that lock is held.
ConnHandle::~ConnHandle() { loop_->request_close(); }
bool ConnHandle::is_open() const { return loop_->is_open(); }

// The reason is empty when the holder closed the channel itself, and the text then stops at
// "channel is closed".
AmqpClientError ChannelCore::closed_error() const {
  std::string r = reason();
  return {AmqpErrorKind::ChannelUsageFailure, r.empty() ? "channel is closed" : "channel is closed: " + r};
}

OwnerLoop::OwnerLoop(ConnectSettings s) : settings_(std::move(s)) {
  // Non-blocking, so that neither a waking thread nor the owner can get stuck on it, and
  // close-on-exec, so that child processes do not inherit it.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

OwnerLoop::~OwnerLoop() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void OwnerLoop::start(ConnectSettings s, std::shared_ptr<Completion<ConnectResult>> done) {
  // A shared pointer has to own the loop before the thread starts, because thread_main calls
  // shared_from_this().
  std::shared_ptr<OwnerLoop> loop(new OwnerLoop(std::move(s)));
  // Detached: the thread holds the loop and ends on its own once the connection is over.
  std::thread([loop, done = std::move(done)]() mutable { loop->thread_main(std::move(done)); }).detach();
}

// Testing finished_ and queueing under one lock means a command is either in the queue that
// finish() empties or is run below; it cannot fall between the two.
void OwnerLoop::submit(Command c) {
  {
    std::lock_guard lk(mu_);
    if (!finished_) {
      commands_.push_back(std::move(c));
      // The eventfd adds up what is written: three submits before the owner wakes leave 3, and its
      // single read sets that back to 0.
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
      return;
    }
  }
  c(*this, false);  // the owner is gone: the command only reports the end
}

void OwnerLoop::request_close() {
  // Set before the wake-up, so the owner finds the flag when its poll returns.
  close_requested_ = true;
  std::lock_guard lk(mu_);
  // After finish() there is no poll left to wake.
  if (finished_) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

AmqpClientError OwnerLoop::end_error() const {
  std::lock_guard lk(mu_);
  return end_error_;
}

void OwnerLoop::thread_main(std::shared_ptr<Completion<ConnectResult>> done) {
  auto connected = connect_blocking();
  if (!connected) {
    // The cause is recorded before finish() so that commands already queued can report it through
    // end_error().
    die(connected.error().kind, connected.error().message);
    // Cleans up before the waiter is resumed with the error, so the half-made connection state is
    // gone by then.
    finish();
    ConnectResult r = std::unexpected(connected.error());
    done->complete(r);
    return;
  }
  {
    // The handle lives in this block alone. A copy kept on this thread would hold the connection
    // open after its users had dropped theirs.
    ConnectResult r = std::make_shared<ConnHandle>(shared_from_this());
    done->complete(r);  // when nobody took it, the handle dies here and asks for the close
  }
  // serve() runs as long as the connection does, and the completion should not be kept that long.
  done.reset();
  serve();
}

// Blocks the owner thread through the TCP connect and the login. On failure st_ may already be
// set; the caller's finish() destroys it, so the early returns free nothing.
Result<void> OwnerLoop::connect_blocking() {
  st_ = amqp_new_connection();
  if (!st_) return amqp_error(AmqpErrorKind::ConnectionOpenFailure, "out of memory");
  amqp_socket_t* sock = amqp_tcp_socket_new(st_);
  if (!sock) return amqp_error(AmqpErrorKind::ConnectionOpenFailure, "cannot create a socket");
  timeval connect_tv = to_timeval(settings_.connect_timeout);
  int rc = amqp_socket_open_noblock(sock, settings_.host.c_str(), settings_.port, &connect_tv);
  if (rc != AMQP_STATUS_OK)
    return amqp_error(AmqpErrorKind::ConnectionOpenFailure,
                      fmt::format("{}:{}: {}", settings_.host, settings_.port, amqp_error_string2(rc)));
  // The connect and the login each get the full connect_timeout: with 5 s, up to 5 s for one and
  // then up to 5 s for the other.
  amqp_set_handshake_timeout(st_, &connect_tv);
  timeval rpc_tv = to_timeval(settings_.rpc_timeout);
  // Limits the calls that wait for a broker reply. While one waits, the owner runs no other
  // command, so a slow reply delays the other channels as well.
  amqp_set_rpc_timeout(st_, &rpc_tv);

  // Ask for Basic.Cancel on queue deletion so consumer streams end, and for a clean refusal of a
  // bad login instead of a dropped socket.
  amqp_table_entry_t caps[3];
  caps[0].key = amqp_cstring_bytes("consumer_cancel_notify");
  caps[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
  caps[0].value.value.boolean = 1;
  caps[1].key = amqp_cstring_bytes("authentication_failure_close");
  caps[1].value.kind = AMQP_FIELD_KIND_BOOLEAN;
  caps[1].value.value.boolean = 1;
  // Announces that blocked notices are understood; handle_frame takes them and does nothing.
  caps[2].key = amqp_cstring_bytes("connection.blocked");
  caps[2].value.kind = AMQP_FIELD_KIND_BOOLEAN;
  caps[2].value.value.boolean = 1;
  amqp_table_entry_t props[1];
  props[0].key = amqp_cstring_bytes("capabilities");
  props[0].value.kind = AMQP_FIELD_KIND_TABLE;
  props[0].value.value.table = amqp_table_t{3, caps};
  amqp_table_t client_props{1, props};

  amqp_rpc_reply_t r = amqp_login_with_properties(
      st_, settings_.vhost.c_str(), AMQP_DEFAULT_MAX_CHANNELS, AMQP_DEFAULT_FRAME_SIZE, settings_.heartbeat,
      &client_props, AMQP_SASL_METHOD_PLAIN, settings_.user.c_str(), settings_.password.c_str());
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL: break;
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      // The broker refused the login or the virtual host and said why, for example with code 403.
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return amqp_error(AmqpErrorKind::ConnectionOpenFailure, close_text(m->reply_code, m->reply_text));
      }
      return amqp_error(AmqpErrorKind::ConnectionOpenFailure, "unexpected reply to the login");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error(AmqpErrorKind::ConnectionOpenFailure, amqp_error_string2(r.library_error));
    default: return amqp_error(AmqpErrorKind::ConnectionOpenFailure, "no reply to the login");
  }
  // Raised last, when the login is through; a failed attempt leaves both flags down.
  alive_ = true;
  open_ = true;
  return {};
}

// Each turn looks at the close request first, then runs commands, then handles frames already
// buffered, and sleeps in poll only when none of these left anything to do. Commands and frames
// can both end the connection, so alive_ is tested after each step before st_ is used again.
void OwnerLoop::serve() {
  const int fd = amqp_get_sockfd(st_);
  // The interval agreed at login, in seconds: 60 gives a poll of 30000 ms.
  const int heartbeat = amqp_get_heartbeat(st_);
  // librabbitmq sends due heartbeats inside its frame reads; read at least twice per interval.
  const int poll_ms = heartbeat > 0 ? heartbeat * 500 : 30000;
  while (alive_) {
    // Commands still queued at this point are not run live; finish() calls them with live false.
    if (close_requested_) {
      amqp_connection_close(st_, AMQP_REPLY_SUCCESS);
      die(AmqpErrorKind::ConnectionCloseFailure, "connection closed by the client");
      break;
    }
    bool more = run_commands();
    if (!alive_) break;
    pump_frames();
    if (!alive_) break;
    // Commands may have queued new ones or taken time in which more came, so another turn is made
    // before sleeping.
    if (more || close_requested_) continue;
    {
      // Looks once more before the poll. A command submitted after this check has also written to
      // the eventfd, so the poll returns at once and no wake-up is lost.
      std::lock_guard lk(mu_);
      if (!commands_.empty()) continue;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, poll_ms);
    // Reading resets the counter; otherwise the next poll would return immediately, again and
    // again.
    if (n > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t v;
      [[maybe_unused]] auto r = ::read(wake_fd_, &v, sizeof v);
    }
    // Called after a timeout too, when no frame is there, because this read is what sends
    // heartbeats and notices a silent peer.
    read_frame();
  }
  finish();
}

bool OwnerLoop::run_commands() {
  std::deque<Command> batch;
  {
    std::lock_guard lk(mu_);
    // The batch is taken out so that commands run without mu_. Some take it themselves, as
    // release_channel does through request_close, and other threads can go on submitting
    // meanwhile.
    batch.swap(commands_);
  }
  for (auto& c : batch) {
    // alive_ is read afresh for each command: when the first one loses the connection, the rest of
    // the batch is told so.
    c(*this, alive_);
    // Lets librabbitmq reuse the memory of decoded replies, so a command must copy out whatever it
    // wants to keep.
    amqp_maybe_release_buffers(st_);
  }
  return !batch.empty();
}

void OwnerLoop::pump_frames() {
  // Frames that arrived while a command waited for its reply were queued by librabbitmq; they
  // and anything already buffered come before the next poll.
  while (alive_ && (amqp_frames_enqueued(st_) || amqp_data_in_buffer(st_))) {
    // The buffer may hold just part of a frame. Stopping when no whole frame comes out avoids
    // spinning until the rest arrives.
    if (!read_frame()) break;
  }
}

bool OwnerLoop::read_frame() {
  if (!alive_) return false;
  amqp_frame_t f;
  // A zero timeout takes what is there without waiting; the waiting is done by the poll in
  // serve().
  timeval zero{0, 0};
  int rc = amqp_simple_wait_frame_noblock(st_, &f, &zero);
  // Nothing to read yet, which is no error.
  if (rc == AMQP_STATUS_TIMEOUT) return false;
  if (rc != AMQP_STATUS_OK) {
    die(AmqpErrorKind::NetworkFailure, amqp_error_string2(rc));
    return false;
  }
  // The frame points into library memory that the next call may release, so the handler copies
  // what outlives it.
  handle_frame(f);
  amqp_maybe_release_buffers(st_);
  return true;
}

// Routes one frame. A message comes as a method frame, a header and then body frames, and frames
// of other channels may lie between them, so the half-built message is kept in its channel's
// pending field.
void OwnerLoop::handle_frame(const amqp_frame_t& f) {
  auto it = channels_.find(f.channel);
  // Null for a number that is unknown or whose channel is closed here. Late deliveries and
  // confirms for it are dropped.
  ChannelCore* ch = (it != channels_.end() && it->second->open.load()) ? it->second.get() : nullptr;
  if (f.frame_type == AMQP_FRAME_METHOD) {
    switch (f.payload.method.id) {
      case AMQP_BASIC_DELIVER_METHOD: {
        if (!ch) return;
        auto* d = static_cast<amqp_basic_deliver_t*>(f.payload.method.decoded);
        PendingContent p;
        p.deliver = DeliverInfo{to_string(d->consumer_tag), d->delivery_tag, d->redelivered != 0,
                                to_string(d->exchange), to_string(d->routing_key)};
        ch->pending = std::move(p);
        return;
      }
      case AMQP_BASIC_RETURN_METHOD: {
        if (!ch) return;
        on_return(*ch, *static_cast<amqp_basic_return_t*>(f.payload.method.decoded));
        PendingContent p;
        // A returned message brings its header and body along. They are read past and thrown away,
        // since the publisher only needs the reason noted by on_return.
        p.discard = true;
        ch->pending = std::move(p);
        return;
      }
      case AMQP_BASIC_ACK_METHOD: {
        if (!ch) return;
        auto* m = static_cast<amqp_basic_ack_t*>(f.payload.method.decoded);
        // On a channel in confirm mode an ack from the broker answers publishes, and its tag is
        // the publish count kept in ch.published.
        settle(*ch, m->delivery_tag, m->multiple != 0, false);
        return;
      }
      case AMQP_BASIC_NACK_METHOD: {
        if (!ch) return;
        auto* m = static_cast<amqp_basic_nack_t*>(f.payload.method.decoded);
        settle(*ch, m->delivery_tag, m->multiple != 0, true);
        return;
      }
      case AMQP_BASIC_CANCEL_METHOD: {
        if (!ch) return;
        auto* m = static_cast<amqp_basic_cancel_t*>(f.payload.method.decoded);
        auto tag = to_string(m->consumer_tag);
        if (auto c = ch->consumers.find(tag); c != ch->consumers.end()) {
          // Closing the queue puts the end behind the messages already in it, so the consumer
          // still gets those before its stream stops.
          c->second.queue->close();
          ch->consumers.erase(c);
        }
        if (!m->nowait) {
          // The tag is a view into the frame, still valid because the reply goes out before
          // read_frame releases the buffers.
          amqp_basic_cancel_ok_t ok{m->consumer_tag};
          amqp_send_method(st_, f.channel, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
        }
        return;
      }
      case AMQP_CHANNEL_FLOW_METHOD: {
        amqp_channel_flow_ok_t ok{1};
        amqp_send_method(st_, f.channel, AMQP_CHANNEL_FLOW_OK_METHOD, &ok);
        return;
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* m = static_cast<amqp_channel_close_t*>(f.payload.method.decoded);
        amqp_channel_close_ok_t ok{};
        // Close-Ok is sent even when the channel is not open here, because the broker waits for it
        // before it takes the number as free.
        amqp_send_method(st_, f.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        if (ch) mark_channel_closed(*ch, close_text(m->reply_code, m->reply_text));
        return;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* m = static_cast<amqp_connection_close_t*>(f.payload.method.decoded);
        amqp_connection_close_ok_t ok{};
        // Connection-level methods travel on channel 0. After the reply, die() makes serve() leave
        // its loop and finish up.
        amqp_send_method(st_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        die(AmqpErrorKind::ConnectionCloseFailure,
            "connection closed by the broker: " + close_text(m->reply_code, m->reply_text));
        return;
      }
      default: return;  // blocked/unblocked: nothing to do
    }
  }
  // Content with no delivery or return before it, as after a channel was closed, has nowhere to
  // go.
  if (!ch || !ch->pending) return;
  if (f.frame_type == AMQP_FRAME_HEADER) {
    auto& p = *ch->pending;
    p.header_seen = true;
    // From here on body_size counts the bytes still to come.
    p.body_size = f.payload.properties.body_size;
    if (!p.discard && f.payload.properties.decoded)
      p.properties = decode_properties(*static_cast<amqp_basic_properties_t*>(f.payload.properties.decoded));
    if (!p.discard) {
      // The header gives the body's size: a body over its consumer's bound is never gathered,
      // and one within it is gathered into one block of its size instead of a growing one.
      auto c = ch->consumers.find(p.deliver.consumer_tag);
      // A body of exactly the bound is kept: with a bound of 1000, 1000 bytes are gathered and
      // 1001 are dropped. dropped_size keeps the full size, since body_size is counted down.
      if (c != ch->consumers.end() && c->second.max_body_bytes && p.body_size > *c->second.max_body_bytes) {
        p.drop_body = true;
        p.dropped_size = p.body_size;
      } else {
        p.body.reserve(static_cast<std::size_t>(p.body_size));
      }
    }
    // An empty body has no body frames, so its message is complete with the header.
    if (p.body_size == 0) finish_content(*ch);
  } else if (f.frame_type == AMQP_FRAME_BODY) {
    auto& p = *ch->pending;
    if (!p.header_seen) {
      ch->pending.reset();
      return;
    }
    // Dropped bodies are still counted below, or the end of the message would not be found.
    if (!p.discard && !p.drop_body)
      p.body.append(static_cast<const char*>(f.payload.body_fragment.bytes), f.payload.body_fragment.len);
    // A 10-byte body in pieces of 6 and 4 goes 10, 4, 0 and is then complete. The minimum keeps
    // the unsigned count from wrapping below zero.
    p.body_size -= std::min<std::uint64_t>(p.body_size, f.payload.body_fragment.len);
    if (p.body_size == 0) finish_content(*ch);
  }
}

void OwnerLoop::finish_content(ChannelCore& ch) {
  // Moved out first, which leaves the channel ready for the next delivery whichever way this one
  // ends.
  PendingContent p = std::move(*ch.pending);
  ch.pending.reset();
  if (p.discard) return;
  auto c = ch.consumers.find(p.deliver.consumer_tag);
  // The consumer may have been cancelled between the delivery frame and the end of the body.
  if (c == ch.consumers.end()) return;
  // A message over the bound is still passed on, with an empty body and its size, so that the
  // consumer learns of it and can settle its delivery tag.
  c->second.queue->push(RawMessage{std::move(p.deliver), std::move(p.properties), std::move(p.body),
                                   p.drop_body ? std::optional(p.dropped_size) : std::nullopt});
}

// Completes done at once on an error or when no confirm is wanted; otherwise it parks done in
// ch.unconfirmed until settle() or fail_unconfirmed() takes it out. The flag beside an error tells
// whether the message had gone out.
void OwnerLoop::publish(ChannelCore& ch, const OutgoingMessage& m, std::shared_ptr<Completion<PublishOutcome>> done) {
  auto fail = [&](AmqpClientError e, bool sent) {
    PublishOutcome o{std::unexpected(std::move(e)), sent};
    done->complete(o);
  };
  // The waiter gave up while the command was queued, so the message is not sent behind its back.
  if (done->settled()) return;
  if (!ch.open.load()) return fail(ch.closed_error(), false);
  // Confirm mode is switched on by the first publish that needs it and stays on for the channel's
  // life.
  if (m.confirm && !ch.confirm_mode) {
    amqp_confirm_select(st_, ch.id);
    if (auto r = check_rpc(amqp_get_rpc_reply(st_), &ch, AmqpErrorKind::ChannelUsageFailure); !r)
      return fail(r.error(), false);
    ch.confirm_mode = true;
  }
  ScratchPool scratch;
  amqp_basic_properties_t p = encode_properties(m.properties, &scratch.pool);
  int rc = amqp_basic_publish(st_, ch.id, bytes_of(m.exchange), bytes_of(m.routing_key), m.mandatory ? 1 : 0, 0, &p,
                              bytes_of(m.body));
  if (auto r = check_status(rc, AmqpErrorKind::ChannelUsageFailure); !r) return fail(r.error(), false);
  // The broker numbers publishes from 1 once confirm mode is on. Those sent without waiting for a
  // confirm must be counted as well, or later tags would be matched to the wrong message.
  const std::uint64_t tag = ch.confirm_mode ? ++ch.published : 0;
  if (!m.confirm) {
    PublishOutcome o{{}, true};
    done->complete(o);
    return;
  }
  // If the waiter gives up later, the entry stays until the broker answers, and complete() then
  // just returns false.
  ch.unconfirmed.emplace(tag, Unconfirmed{std::move(done), m.mandatory, std::nullopt});
}

void OwnerLoop::on_return(ChannelCore& ch, const amqp_basic_return_t& m) {
  // A channel carries at most one unconfirmed mandatory message at a time, so the return is its.
  for (auto& [tag, u] : ch.unconfirmed) {
    // Entries that cannot be returned, or already were, are passed over, so the first reason noted
    // stays.
    if (!u.mandatory || u.returned) continue;
    // Noted but not reported yet: the broker sends its ack after the return, and settle() turns
    // the two into one outcome.
    u.returned = AmqpClientError{
        AmqpErrorKind::MessageReturned,
        fmt::format("{} (exchange '{}', routing key '{}')", close_text(m.reply_code, m.reply_text),
                    to_string(m.exchange), to_string(m.routing_key))};
    return;
  }
}

// With multiple, everything up to and including the tag is settled: of 1, 2, 3 and 5, a tag of 3
// takes the first three. Otherwise just that tag, and an unknown one gives an empty range.
void OwnerLoop::settle(ChannelCore& ch, std::uint64_t tag, bool multiple, bool nacked) {
  auto first = multiple ? ch.unconfirmed.begin() : ch.unconfirmed.find(tag);
  auto last = multiple ? ch.unconfirmed.upper_bound(tag) : first;
  if (!multiple && first != ch.unconfirmed.end()) ++last;
  std::vector<Unconfirmed> done;
  // The entries leave the map before anyone is told, so the map is already consistent when the
  // waiters are resumed.
  for (auto it = first; it != last; ++it) done.push_back(std::move(it->second));
  ch.unconfirmed.erase(first, last);
  for (auto& u : done) {
    PublishOutcome o;
    // A return outweighs the ack that follows it: the broker acks an unroutable message too,
    // though no queue took it.
    if (u.returned)
      o.result = std::unexpected(std::move(*u.returned));
    else if (nacked)
      o.result = amqp_error(AmqpErrorKind::MessageNacked, "the broker refused the message");
    u.done->complete(o);
  }
}

void OwnerLoop::fail_unconfirmed(ChannelCore& ch, const AmqpClientError& e) {
  // Emptying the map first makes a second call harmless, which finish() relies on when it calls
  // this before mark_channel_closed.
  auto pending = std::move(ch.unconfirmed);
  ch.unconfirmed.clear();
  for (auto& [tag, u] : pending) {
    PublishOutcome o{std::unexpected(e), true};
    u.done->complete(o);
  }
}

// Ends all that hangs on the channel: its publishes, the half-read message and its consumers. It
// sends nothing; callers that owe the broker a reply send it themselves.
void OwnerLoop::mark_channel_closed(ChannelCore& ch, const std::string& reason) {
  {
    std::lock_guard lk(ch.reason_mu);
    // The first reason is kept, so a later release or the end of the connection does not hide why
    // the channel closed. It is stored before open goes down, so whoever sees the channel closed
    // can find it.
    if (ch.close_reason.empty()) ch.close_reason = reason;
  }
  ch.open = false;
  // Those messages went out; whether the broker took them before the close is unknown.
  fail_unconfirmed(ch, ch.closed_error());
  ch.pending.reset();
  // Messages already queued can still be read; the end comes after them.
  for (auto& [tag, sink] : ch.consumers) sink.queue->close();
  ch.consumers.clear();
}

// Records the end without tearing anything down, so it may be called in the middle of a command or
// a frame while st_ is in use. serve() sees alive_ and goes on to finish().
void OwnerLoop::die(AmqpErrorKind kind, std::string message) {
  // The first cause wins; failures that follow from it do not replace it.
  if (!died_) {
    died_ = true;
    std::lock_guard lk(mu_);
    end_error_ = AmqpClientError{kind, std::move(message)};
  }
  open_ = false;
  alive_ = false;
}

// The order matters: waiters and consumers are ended first, then new commands are shut out, the
// queued ones are told, and the librabbitmq state goes last. It needs the end error set by die()
// beforehand.
void OwnerLoop::finish() {
  open_ = false;
  alive_ = false;
  const AmqpClientError end = end_error();
  // Taken out of the member so that the cores, and the handles they hold, stay alive until the end
  // of this function.
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [id, ch] : channels) {
    fail_unconfirmed(*ch, end);  // with the connection's own error: lost, not refused
    mark_channel_closed(*ch, end.message);
  }
  std::deque<Command> rest;
  {
    std::lock_guard lk(mu_);
    // Set under the same lock that empties the queue. From now on submit() runs commands on the
    // caller's thread and request_close() does nothing.
    finished_ = true;
    rest.swap(commands_);
  }
  for (auto& c : rest) c(*this, false);
  // Drops what the commands captured, outside the lock, since a captured handle takes mu_ when it
  // dies.
  rest.clear();
  if (st_) {
    amqp_destroy_connection(st_);
    st_ = nullptr;
  }
  channels.clear();  // may drop the last handle of this connection: only flags are touched then
}

std::uint16_t OwnerLoop::allocate_channel_id() {
  // A number comes free once no frame of its old channel can still be queued (they all precede
  // that channel's Close-Ok). Free numbers are used again before new ones: librabbitmq keeps
  // memory for every number it has seen and walks all of it after each frame.
  if (!amqp_frames_enqueued(st_)) {
    // With no frame queued, nothing of the old channels can be mistaken for a new one's, so all
    // retired numbers come free together.
    free_ids_.insert(free_ids_.end(), retiring_ids_.begin(), retiring_ids_.end());
    retiring_ids_.clear();
  }
  if (!free_ids_.empty()) {
    std::uint16_t id = free_ids_.front();
    free_ids_.pop_front();
    return id;
  }
  int max = amqp_get_channel_max(st_);
  // A maximum of 0 means no limit was agreed; the 16-bit channel number then sets it.
  if (max <= 0 || max > 65535) max = 65535;
  // 0 tells open_channel that the numbers are used up. With a maximum of 2047, the number 2047 is
  // still handed out.
  if (next_channel_ > max) return 0;
  return static_cast<std::uint16_t>(next_channel_++);
}

void OwnerLoop::forget_channel(std::uint16_t id) {
  channels_.erase(id);
  // Not free at once: frames of the old channel may still be queued, and allocate_channel_id
  // decides when they are gone.
  retiring_ids_.push_back(id);
}

Result<std::shared_ptr<ChannelCore>> OwnerLoop::open_channel(std::shared_ptr<ConnHandle> handle, bool dedicated) {
  std::uint16_t id = allocate_channel_id();
  if (id == 0) return amqp_error(AmqpErrorKind::ChannelOpenFailure, "no free channel number");
  auto core = std::make_shared<ChannelCore>(std::move(handle), id, dedicated);
  // Entered before the open is sent, so the core can be found by its number from the first frame
  // on.
  channels_[id] = core;
  amqp_channel_open(st_, id);
  if (auto r = check_rpc(amqp_get_rpc_reply(st_), core.get(), AmqpErrorKind::ChannelOpenFailure); !r) {
    // A failed open gives its number back by the same route as a closed channel.
    forget_channel(id);
    return std::unexpected(r.error());
  }
  return core;
}

Result<void> OwnerLoop::release_channel(ChannelCore& ch) {
  // A second release does nothing, so the broker is sent one Channel.Close at most.
  if (ch.released) return {};
  ch.released = true;
  Result<void> r;
  // A channel the broker closed needs no Close of its own, but its number is still given back
  // below.
  if (alive_ && ch.open.load()) {
    r = check_rpc(amqp_channel_close(st_, ch.id, AMQP_REPLY_SUCCESS), &ch, AmqpErrorKind::ChannelCloseFailure);
    // The empty reason leaves an earlier one standing, such as one check_rpc has just stored.
    mark_channel_closed(ch, "");
  }
  std::shared_ptr<ChannelCore> keep;  // erasing may drop the last reference to `ch`
  // The pointer is compared as well, because the number may belong to a newer channel by now.
  if (auto it = channels_.find(ch.id); it != channels_.end() && it->second.get() == &ch) {
    keep = std::move(it->second);
    forget_channel(ch.id);
  }
  // A dedicated channel has the connection to itself, so the connection closes with it. This just
  // sets the flag; the running command ends first.
  if (ch.dedicated) request_close();
  return r;
}

// Turns the reply of a call into a result and does what the reply demands: it answers a Close from
// the broker, marks the channel closed or ends the connection. Call it straight after the
// librabbitmq call and on the owner thread.
Result<void> OwnerLoop::check_rpc(const amqp_rpc_reply_t& r, ChannelCore* ch, AmqpErrorKind kind) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL: return {};
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
      std::string m = amqp_error_string2(r.library_error);
      // The connection still works, so the error carries the caller's kind and the channel stays
      // open.
      if (!is_fatal(r.library_error)) return amqp_error(kind, m);
      die(AmqpErrorKind::NetworkFailure, m);
      return amqp_error(AmqpErrorKind::NetworkFailure, m);
    }
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        std::string reason = close_text(m->reply_code, m->reply_text);
        if (ch) {
          // librabbitmq reports the broker's Close but leaves the answer to its user, and the
          // number cannot be used again until Close-Ok is sent.
          amqp_channel_close_ok_t ok{};
          amqp_send_method(st_, ch->id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          mark_channel_closed(*ch, reason);
        }
        // An error on one channel leaves the connection and its other channels running.
        return amqp_error(kind, reason);
      }
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        std::string reason = "connection closed by the broker: " + close_text(m->reply_code, m->reply_text);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(st_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        die(AmqpErrorKind::ConnectionCloseFailure, reason);
        return amqp_error(AmqpErrorKind::ConnectionCloseFailure, reason);
      }
      return amqp_error(kind, "unexpected reply from the broker");
    default: return amqp_error(AmqpErrorKind::InternalCommunicationFailure, "no reply from the broker");
  }
}

// The counterpart of check_rpc for sends without a reply. It sees local and socket errors, while a
// refusal by the broker comes later as a frame.
Result<void> OwnerLoop::check_status(int status, AmqpErrorKind kind) {
  if (status == AMQP_STATUS_OK) return {};
  std::string m = amqp_error_string2(status);
  if (!is_fatal(status)) return amqp_error(kind, m);
  die(AmqpErrorKind::NetworkFailure, m);
  return amqp_error(AmqpErrorKind::NetworkFailure, m);
}

}  // namespace nivaro_rabbitmq::detail
