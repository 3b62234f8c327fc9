// A TCP relay between a client and a shared local service (the broker, PostgreSQL) that a test
// can cut, restore or stall, so the service itself never has to stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace nivaro_test {

// Where a URL of the form "scheme://user:password@host:port/rest" points, and the same URL
// pointed at a relay on this machine instead (the port 5432 when the URL names none).
struct UrlEndpoint {
  std::string host;
  std::uint16_t port = 5432;
};
UrlEndpoint url_endpoint(const std::string& url);
std::string url_through(const std::string& url, std::uint16_t relay_port);

class TcpRelay {
 public:
  TcpRelay(std::string target_host, std::uint16_t target_port);
  ~TcpRelay();

  std::uint16_t port() const { return port_; }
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
