#include "nivaro_zmq/req_client.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <zmq.hpp>

namespace nivaro_zmq {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// One context for the process; its I/O thread serves every client. Never destroyed, so that a
// socket still open at exit cannot hold the process in zmq_ctx_term.
zmq::context_t& context() {
  static auto* ctx = new zmq::context_t(1);
  return *ctx;
}

std::atomic<std::uint64_t> g_monitor_seq{0};

ZmqError deadline_error() { return {std::string(kDeadlineElapsed)}; }

// What a wait is for; decides which connection events end it.
enum class Phase { Connect, Send, Reply };

Clock::time_point later_by(Clock::time_point t, std::chrono::milliseconds d) {
  if (d <= std::chrono::milliseconds::zero()) return t;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - t);
  return d >= room ? Clock::time_point::max() : t + d;
}

}  // namespace

namespace detail {

// The REQ socket, the PAIR socket that receives its connection events, and their notification
// descriptors. Every use runs on `strand`, so the sockets are never touched by two threads at once.
struct ReqSocket {
  explicit ReqSocket(const asio::any_io_executor& ex)
      : strand(asio::make_strand(ex)), req_fd(strand), monitor_fd(strand), lock(strand, 1) {}

  ~ReqSocket() {
    // The descriptors belong to the sockets: leave the reactor before the sockets close them.
    if (req_fd.is_open()) req_fd.release();
    if (monitor_fd.is_open()) monitor_fd.release();
    if (req) zmq_socket_monitor(req.handle(), nullptr, 0);
    req.close();
    monitor.close();
  }

  ReqSocket(const ReqSocket&) = delete;
  ReqSocket& operator=(const ReqSocket&) = delete;

  std::optional<ZmqError> open(const std::string& identity);
  // Reads every queued connection event. In a phase, returns the first that ends it; outside one
  // (the start of a request) only the connection state is brought up to date.
  std::optional<ZmqError> drain_monitor(std::optional<Phase> phase);
  std::optional<ZmqError> judge(std::uint16_t event, std::uint32_t value, std::optional<Phase> phase);
  bool ready(short want) { return (req.get(zmq::sockopt::events) & want) != 0; }
  bool monitor_pending() { return (monitor.get(zmq::sockopt::events) & ZMQ_POLLIN) != 0; }
  asio::awaitable<std::optional<ZmqError>> wait_for(short want, Phase phase, std::optional<Clock::time_point> until);
  asio::awaitable<void> recheck_then_sleep(short want, std::optional<Clock::time_point> until);

  asio::strand<asio::any_io_executor> strand;
  std::string endpoint;
  zmq::socket_t req;
  zmq::socket_t monitor;
  asio::posix::stream_descriptor req_fd;
  asio::posix::stream_descriptor monitor_fd;
  // A token in the channel is the held lock; blocked senders queue in the order they came.
  asio::experimental::channel<void(boost::system::error_code)> lock;
  bool handshaken = false;
};

std::optional<ZmqError> ReqSocket::open(const std::string& identity) {
  try {
    req = zmq::socket_t(context(), zmq::socket_type::req);
    // Nothing may wait in the socket once its client is gone.
    req.set(zmq::sockopt::linger, 0);
    // Requests go only to a connection whose handshake is done, so "writable" means "connected".
    req.set(zmq::sockopt::immediate, true);
    if (!identity.empty()) req.set(zmq::sockopt::routing_id, identity);
    const std::string events = fmt::format("inproc://nivaro-zmq-monitor-{}", g_monitor_seq.fetch_add(1));
    if (zmq_socket_monitor(req.handle(), events.c_str(), ZMQ_EVENT_ALL) != 0) throw zmq::error_t();
    monitor = zmq::socket_t(context(), zmq::socket_type::pair);
    monitor.set(zmq::sockopt::linger, 0);
    monitor.connect(events);
    req_fd.assign(req.get(zmq::sockopt::fd));
    monitor_fd.assign(monitor.get(zmq::sockopt::fd));
    req.connect(endpoint);
  } catch (const zmq::error_t& e) {
    return ZmqError{e.what()};
  } catch (const boost::system::system_error& e) {
    return ZmqError{e.what()};
  }
  return std::nullopt;
}

std::optional<ZmqError> ReqSocket::judge(std::uint16_t event, std::uint32_t value, std::optional<Phase> phase) {
  switch (event) {
    case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
      handshaken = true;
      return std::nullopt;
    case ZMQ_EVENT_DISCONNECTED: {
      const bool was = handshaken;
      handshaken = false;
      if (!phase) return std::nullopt;
      if (was) return ZmqError{fmt::format("connection to {} lost", endpoint)};
      return ZmqError{fmt::format("connection to {} closed during the handshake", endpoint)};
    }
    case ZMQ_EVENT_CONNECT_RETRIED:
      // A connect attempt failed; the library would retry for ever.
      if (!phase || handshaken) return std::nullopt;
      return ZmqError{fmt::format("cannot connect to {}: connection refused or host unreachable", endpoint)};
    case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
      if (!phase) return std::nullopt;
      return ZmqError{fmt::format("handshake with {} failed: {}", endpoint, zmq_strerror(static_cast<int>(value)))};
    case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
      if (!phase) return std::nullopt;
      return ZmqError{fmt::format("handshake with {} failed: protocol error {:#x}", endpoint, value)};
    case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
      if (!phase) return std::nullopt;
      return ZmqError{fmt::format("handshake with {} failed: authentication error {}", endpoint, value)};
    default:
      return std::nullopt;
  }
}

std::optional<ZmqError> ReqSocket::drain_monitor(std::optional<Phase> phase) {
  std::optional<ZmqError> first;
  for (;;) {
    zmq::message_t head;
    if (!monitor.recv(head, zmq::recv_flags::dontwait)) break;
    // An event is two frames: event number and value, then the peer's address.
    while (monitor.get(zmq::sockopt::rcvmore)) {
      zmq::message_t rest;
      if (!monitor.recv(rest, zmq::recv_flags::dontwait)) break;
    }
    if (head.size() < 6) continue;
    std::uint16_t event = 0;
    std::uint32_t value = 0;
    std::memcpy(&event, head.data(), sizeof event);
    std::memcpy(&value, static_cast<const char*>(head.data()) + sizeof event, sizeof value);
    auto failure = judge(event, value, phase);
    if (failure && !first) first = std::move(failure);
  }
  return first;
}

// Started after both descriptor waits of the same wait_for round (same strand, in order): what
// became ready before they were registered is seen here, what comes later wakes one of them.
asio::awaitable<void> ReqSocket::recheck_then_sleep(short want, std::optional<Clock::time_point> until) {
  if (ready(want) || monitor_pending()) co_return;
  asio::steady_timer timer(strand, until.value_or(Clock::time_point::max()));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::optional<ZmqError>> ReqSocket::wait_for(short want, Phase phase,
                                                            std::optional<Clock::time_point> until) {
  for (;;) {
    // A reply that is there wins over a deadline that passed or a connection that ended after it.
    if (ready(want)) co_return std::nullopt;
    if (auto failure = drain_monitor(phase)) co_return failure;
    if (until && Clock::now() >= *until) co_return deadline_error();
    co_await (req_fd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
              monitor_fd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
              recheck_then_sleep(want, until));
  }
}

namespace {

bool is_cancellation(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

asio::awaitable<std::optional<ZmqError>> open_and_connect(std::shared_ptr<ReqSocket> s, std::string identity,
                                                          std::optional<Clock::time_point> deadline) {
  if (auto failure = s->open(identity)) co_return failure;
  try {
    co_return co_await s->wait_for(ZMQ_POLLOUT, Phase::Connect, deadline);
  } catch (const zmq::error_t& e) {
    co_return ZmqError{e.what()};
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    co_return ZmqError{e.what()};
  }
}

asio::awaitable<Result<Message>> exchange(std::shared_ptr<ReqSocket> s, Message message,
                                          std::optional<std::chrono::milliseconds> timeout,
                                          std::optional<Clock::time_point> deadline) {
  co_await s->lock.async_send(boost::system::error_code{}, asio::use_awaitable);
  // Frees the client on every way out, an abandoned request included.
  struct Unlock {
    ReqSocket& s;
    ~Unlock() { s.lock.try_receive([](boost::system::error_code) {}); }
  } unlock{*s};
  try {
    s->drain_monitor(std::nullopt);
    for (std::size_t i = 0; i < message.size(); ++i) {
      auto flags = zmq::send_flags::dontwait;
      if (i + 1 < message.size()) flags = flags | zmq::send_flags::sndmore;
      while (!s->req.send(zmq::const_buffer(message[i].data(), message[i].size()), flags)) {
        if (auto failure = co_await s->wait_for(ZMQ_POLLOUT, Phase::Send, deadline))
          co_return std::unexpected(std::move(*failure));
      }
    }
    auto until = deadline;
    if (timeout) {
      const auto bound = later_by(Clock::now(), *timeout);
      if (!until || bound < *until) until = bound;
    }
    for (;;) {
      if (auto failure = co_await s->wait_for(ZMQ_POLLIN, Phase::Reply, until))
        co_return std::unexpected(std::move(*failure));
      zmq::message_t part;
      if (!s->req.recv(part, zmq::recv_flags::dontwait)) continue;
      Message reply;
      reply.push_back(part.to_string());
      // The frames of one message arrive together.
      while (part.more()) {
        if (!s->req.recv(part, zmq::recv_flags::dontwait)) break;
        reply.push_back(part.to_string());
      }
      co_return reply;
    }
  } catch (const zmq::error_t& e) {
    co_return std::unexpected(ZmqError{e.what()});
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
    co_return std::unexpected(ZmqError{e.what()});
  }
}

}  // namespace
}  // namespace detail

ZmqReqClient::ZmqReqClient(std::string endpoint, std::optional<std::chrono::milliseconds> timeout,
                           std::shared_ptr<detail::ReqSocket> socket)
    : endpoint_(std::move(endpoint)), timeout_(timeout), socket_(std::move(socket)) {}

asio::awaitable<Result<ZmqReqClient>> ZmqReqClient::connect(std::string endpoint,
                                                            std::optional<std::chrono::milliseconds> timeout,
                                                            std::string identity,
                                                            std::optional<Clock::time_point> deadline) {
  auto socket = std::make_shared<detail::ReqSocket>(co_await asio::this_coro::executor);
  socket->endpoint = endpoint;
  auto failure = co_await asio::co_spawn(
      socket->strand, detail::open_and_connect(socket, std::move(identity), deadline), asio::use_awaitable);
  // On failure the socket goes with the last reference, here.
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return ZmqReqClient(std::move(endpoint), timeout, std::move(socket));
}

asio::awaitable<Result<Message>> ZmqReqClient::request(Message message,
                                                       std::optional<Clock::time_point> deadline) const {
  if (message.empty()) co_return std::unexpected(ZmqError{"a request needs at least one frame"});
  auto socket = socket_;
  co_return co_await asio::co_spawn(socket->strand,
                                    detail::exchange(socket, std::move(message), timeout_, deadline),
                                    asio::use_awaitable);
}

}  // namespace nivaro_zmq
