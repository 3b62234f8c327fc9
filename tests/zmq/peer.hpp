// A cluster management service played by the test: a ZeroMQ REP socket, or a ROUTER socket (which
// also shows the requester's routing identity and can hold several answers back at once), on
// 127.0.0.1 and served by a thread of its own, so the code under test talks to it over real TCP.
// Each request is handed to the test's handler, which decides the answer: frames (sent at once or
// after a delay), silence, or closing the socket. Also: a port that refuses connections, and one that accepts TCP but never
// speaks ZeroMQ.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zmq_test {

using Frames = std::vector<std::string>;

struct Received {
  std::string identity;  // the requester's routing identity (a ROUTER peer only)
  Frames frames;         // behind the empty delimiter
  std::chrono::steady_clock::time_point at;
};

struct Answer {
  enum class Kind { Reply, Silent, Close } kind = Kind::Reply;
  Frames frames;
  std::chrono::milliseconds delay{0};

  static Answer reply(Frames frames, std::chrono::milliseconds delay = {}) {
    return {Kind::Reply, std::move(frames), delay};
  }
  static Answer text(std::string body) { return reply({std::move(body)}); }
  static Answer silent() { return {Kind::Silent, {}, {}}; }
  // Closes the peer's socket: the requester's connection ends.
  static Answer close() { return {Kind::Close, {}, {}}; }
};

class Peer {
 public:
  using Handler = std::function<Answer(const Received&)>;
  enum class Socket { Router, Rep };

  explicit Peer(Handler handler, Socket socket = Socket::Router);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int port() const;
  std::string endpoint() const;  // tcp://127.0.0.1:<port>
  // Every request so far, in arrival order.
  std::vector<Received> received() const;
  // Waits up to `bound` for `count` requests; returns received().
  std::vector<Received> wait_for(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A TCP port on 127.0.0.1 with nothing listening: connections are refused.
int closed_port();

// A TCP listener that never accepts: connections complete in the kernel, no byte is ever sent.
class MuteListener {
 public:
  MuteListener();
  ~MuteListener();
  MuteListener(const MuteListener&) = delete;
  MuteListener& operator=(const MuteListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zmq_test
