// A listening socket on 127.0.0.1 with a port of the kernel's choosing, for the stand-in servers
// of the InfluxDB suites; nothing answers until a test accepts on `fd`. StandIn: such a server
// for one request.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace influx_test {

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port); }
};

// Reads one request head, keeps it, writes `reply` as it is and closes.
class StandIn {
 public:
  explicit StandIn(std::string reply) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      int c = ::accept(listener_.fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (head_.find("\r\n\r\n") == std::string::npos) {
        auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head_.append(buf, static_cast<std::size_t>(n));
      }
      (void)::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  ~StandIn() { thread_.join(); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  std::string authority() const { return fmt::format("127.0.0.1:{}", listener_.port); }
  std::string url() const { return listener_.url(); }
  // Valid once the client's call has returned.
  std::string request_line() const { return head_.substr(0, head_.find("\r\n")); }
  const std::string& head() const { return head_; }

 private:
  Listener listener_;
  std::string head_;
  std::thread thread_;
};

}  // namespace influx_test
