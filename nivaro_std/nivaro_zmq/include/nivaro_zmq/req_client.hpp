// A ZeroMQ REQ client for one peer: a routing identity chosen by the caller, bounded waits, and
// one request at a time on the socket. Every wait runs on the caller's event loop (the socket's
// notification descriptor is watched by Asio), so no thread blocks on the peer.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace nivaro_zmq {

using Clock = std::chrono::steady_clock;

// The frames of one message, in order, without the REQ socket's empty delimiter.
using Message = std::vector<std::string>;

// The failure of a client operation; its only use is its text.
struct ZmqError {
  std::string message;

  const std::string& to_string() const noexcept { return message; }
  bool operator==(const ZmqError&) const = default;
};

template <class T>
using Result = std::expected<T, ZmqError>;

// The text of a wait that ran out of time.
inline constexpr std::string_view kDeadlineElapsed = "deadline has elapsed";

namespace detail {
struct ReqSocket;
}

class ZmqReqClient {
 public:
  // Creates a REQ socket whose routing identity is `identity` (1 to 255 bytes; empty lets the
  // library choose one), connects it to `endpoint` and waits until the TCP connection is up and
  // the ZMTP handshake is done. Ends with kDeadlineElapsed when `deadline` passes first, and at
  // once when the peer refuses the connection or the handshake fails. `timeout` bounds each
  // reply wait of request(); it plays no part here.
  static boost::asio::awaitable<Result<ZmqReqClient>> connect(std::string endpoint,
                                                              std::optional<std::chrono::milliseconds> timeout,
                                                              std::string identity,
                                                              std::optional<Clock::time_point> deadline = std::nullopt);

  // Sends `message` (at least one frame) and returns the reply's frames. Requests on one client
  // are served one at a time, in the order they were asked. The reply wait ends at the earlier of
  // the send's completion plus `timeout` and `deadline` (kDeadlineElapsed); a reply that is
  // already there when that moment is noticed wins. A connection lost while the reply is awaited
  // ends the request at once. A request abandoned by its caller frees the client for the next;
  // the socket then still waits for the old reply, so the next request fails, as after any
  // failed request (REQ sockets answer one request with one reply).
  boost::asio::awaitable<Result<Message>> request(Message message,
                                                  std::optional<Clock::time_point> deadline = std::nullopt) const;

  const std::string& endpoint() const noexcept { return endpoint_; }
  std::optional<std::chrono::milliseconds> timeout() const noexcept { return timeout_; }

 private:
  ZmqReqClient(std::string endpoint, std::optional<std::chrono::milliseconds> timeout,
               std::shared_ptr<detail::ReqSocket> socket);

  std::string endpoint_;
  std::optional<std::chrono::milliseconds> timeout_;
  // Shared by the copies of the client; the socket closes with the last of them.
  std::shared_ptr<detail::ReqSocket> socket_;
};

}  // namespace nivaro_zmq
