// A stand-in InfluxDB server for the answers a real one does not give on demand (an error status,
// a body that is no JSON): it reads one request head, keeps it, writes the canned reply as it is
// and closes.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "influx/listener.hpp"

namespace influx_test {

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

  std::string url() const { return listener_.url(); }
  std::string authority() const { return fmt::format("127.0.0.1:{}", listener_.port); }
  // Valid once the client's call has returned.
  std::string request_line() const { return head_.substr(0, head_.find("\r\n")); }
  const std::string& head() const { return head_; }

 private:
  Listener listener_;
  std::string head_;
  std::thread thread_;
};

// An answer of `status` with `body` as JSON.
inline std::string reply(int status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
}
inline std::string json_answer(std::string_view body) { return reply(200, body); }

}  // namespace influx_test
