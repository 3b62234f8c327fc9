/*
 * Runs a ZeroMQ REP or ROUTER socket on a background thread, and opens plain loopback TCP sockets
 * for the refusing and the mute port. The Peer constructor configures and binds the socket, then
 * leaves it to serve(), which receives requests, asks the handler and sends answers as they fall
 * due. Recorded requests are shared with the test's thread under mu, and the destructor raises
 * stop and joins.
 */
#include "peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <zmq.hpp>

namespace zmq_test {

namespace {

int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw std::runtime_error("getsockname");
  return ntohs(addr.sin_port);
}

int tcp_socket_on_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  // sin_port stays 0, so the kernel picks a free port; bound_port() reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  return fd;
}

struct Pending {
  std::chrono::steady_clock::time_point due;
  std::string identity;
  Frames frames;
};

}  // namespace

struct Peer::State {
  State(Handler h, Socket kind)
      : handler(std::move(h)), rep(kind == Socket::Rep), router(context, rep ? zmq::socket_type::rep : zmq::socket_type::router) {}

  Handler handler;
  // Members initialise in declaration order: router's constructor reads rep and context, so both
  // must stay above it. Destruction runs in reverse, closing the socket before its context
  // terminates.
  bool rep;
  zmq::context_t context{1};
  zmq::socket_t router;
  int port = 0;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::vector<Received> received;
  std::thread thread;

  void serve() {
    std::vector<Pending> pending;
    bool open = true;
    bool listening = true;  // a REP socket that stays silent cannot take the next request
    while (!stop.load() && open) {
      const auto now = std::chrono::steady_clock::now();
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->due > now) {
          ++it;
          continue;
        }
        // A ROUTER takes the first frame as the destination, and a REQ requester expects an empty
        // delimiter next. A REP socket adds this envelope itself.
        if (!rep) {
          router.send(zmq::buffer(it->identity), zmq::send_flags::sndmore);
          router.send(zmq::str_buffer(""), zmq::send_flags::sndmore);
        }
        for (std::size_t i = 0; i < it->frames.size(); ++i)
          router.send(zmq::buffer(it->frames[i]),
                      i + 1 < it->frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        it = pending.erase(it);
      }
      // A REP socket must answer before it receives again, so input is ignored while its answer is
      // pending. The 10 ms timeout keeps stop and the due times checked when nothing arrives.
      zmq::pollitem_t item{router.handle(), 0, static_cast<short>(listening && (!rep || pending.empty()) ? ZMQ_POLLIN : 0), 0};
      zmq::poll(&item, 1, std::chrono::milliseconds(10));
      if (!(item.revents & ZMQ_POLLIN)) continue;

      std::vector<zmq::message_t> parts;
      do {
        zmq::message_t part;
        (void)router.recv(part);
        parts.push_back(std::move(part));
      } while (parts.back().more());
      Received r{rep ? std::string() : parts.front().to_string(), {}, std::chrono::steady_clock::now()};
      // A ROUTER delivers identity, delimiter, body: "t", "", "a" gives the frames {"a"}. A REP
      // socket has already stripped the envelope.
      for (std::size_t i = rep ? 0 : 2; i < parts.size(); ++i) r.frames.push_back(parts[i].to_string());
      {
        std::lock_guard lk(mu);
        received.push_back(r);
      }
      arrived.notify_all();
      // Called on the serving thread with mu released, so a handler may call received(), but a
      // slow one holds up every other answer.
      Answer a = handler(r);
      switch (a.kind) {
        case Answer::Kind::Reply:
          pending.push_back({std::chrono::steady_clock::now() + a.delay, r.identity, std::move(a.frames)});
          break;
        case Answer::Kind::Silent:
          if (rep) listening = false;
          break;
        case Answer::Kind::Close:
          // Ends the loop, dropping answers still pending.
          open = false;
          break;
      }
    }
    router.close();
  }
};

Peer::Peer(Handler handler, Socket socket) : state_(std::make_shared<State>(std::move(handler), socket)) {
  // Without this, terminating the context could wait for unsent answers.
  state_->router.set(zmq::sockopt::linger, 0);
  // A requester that comes back under the identity of a connection not yet seen closed takes it over.
  if (!state_->rep) state_->router.set(zmq::sockopt::router_handover, true);
  state_->router.bind("tcp://127.0.0.1:*");
  const std::string last = state_->router.get(zmq::sockopt::last_endpoint);
  state_->port = std::stoi(last.substr(last.rfind(':') + 1));
  // Started last, because a ZeroMQ socket must not be used by two threads at once.
  state_->thread = std::thread([s = state_] { s->serve(); });
}

Peer::~Peer() {
  state_->stop = true;
  state_->thread.join();
}

int Peer::port() const { return state_->port; }
std::string Peer::endpoint() const { return "tcp://127.0.0.1:" + std::to_string(state_->port); }

std::vector<Received> Peer::received() const {
  std::lock_guard lk(state_->mu);
  return state_->received;
}

std::vector<Received> Peer::wait_for(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lk(state_->mu);
  // Returns at once if enough requests are already recorded; on timeout the result holds fewer
  // than count.
  state_->arrived.wait_for(lk, bound, [&] { return state_->received.size() >= count; });
  return state_->received;
}

int closed_port() {
  int fd = tcp_socket_on_loopback();
  const int port = bound_port(fd);
  ::close(fd);
  return port;
}

MuteListener::MuteListener() {
  fd_ = tcp_socket_on_loopback();
  if (::listen(fd_, 16) != 0) throw std::runtime_error("listen");
  port_ = bound_port(fd_);
}

MuteListener::~MuteListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zmq_test
