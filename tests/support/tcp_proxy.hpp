// A TCP relay between a client and a shared service (the broker, PostgreSQL) that a test can cut,
// restore or stall, so the shared service itself never has to stop. Library: nivaro_test_tcp_proxy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace nivaro_test {

class TcpProxy {
 public:
  TcpProxy(std::string target_host, std::uint16_t target_port);
  // In front of the server a scheme://[user[:password]@]host[:port]/... URL names (`default_port`
  // when it names none).
  static std::unique_ptr<TcpProxy> in_front_of(std::string_view url, std::uint16_t default_port);
  ~TcpProxy();

  std::uint16_t port() const { return port_; }
  // `url` with this relay's address in place of its host and port.
  std::string relayed(std::string_view url) const;
  // Stops listening and drops every relayed connection, as a stopped service would.
  void stop();
  // Listens again on the same port.
  void start();
  // While set, connections are accepted but nothing is relayed: handshakes hang.
  void set_stall(bool stall) { stall_ = stall; }
  // While set, what the service sends is held back on relayed connections (e.g. its confirms);
  // it goes on, in order, once cleared.
  void set_hold_replies(bool hold) { hold_replies_ = hold; }
  int accepted() const { return accepted_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stall_{false};
  std::atomic<bool> hold_replies_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace nivaro_test
