#include "support/confirm_withholder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace nivaro_test {

namespace {

constexpr std::uint8_t kMethodFrame = 1;
constexpr std::uint8_t kFrameEnd = 0xCE;
constexpr std::uint16_t kBasicClass = 60;
constexpr std::uint16_t kBasicAck = 80;
constexpr std::uint16_t kBasicNack = 120;
constexpr std::size_t kFrameHeader = 7;

bool send_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct ConfirmWithholder::State {
  int listener = -1;
  std::uint16_t port = 0;
  std::uint16_t broker_port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> withheld{0};
  std::mutex mutex;
  std::vector<int> sockets;  // every relayed connection's two ends, shut down at the end
  std::vector<std::thread> threads;

  void remember(int fd) {
    std::lock_guard lock(mutex);
    sockets.push_back(fd);
  }

  // Client to broker: bytes as they come. Broker to client: whole frames, confirms left out.
  void relay(int client, int broker) {
    std::vector<std::uint8_t> pending;  // broker bytes not yet a whole frame
    std::uint8_t buffer[16384];
    pollfd fds[2] = {{client, POLLIN, 0}, {broker, POLLIN, 0}};
    while (!stopping) {
      if (::poll(fds, 2, 200) < 0 && errno != EINTR) break;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0 || !send_all(broker, buffer, static_cast<std::size_t>(n))) break;
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(broker, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        pending.insert(pending.end(), buffer, buffer + n);
        std::size_t at = 0;
        bool failed = false;
        while (pending.size() - at >= kFrameHeader) {
          const std::size_t size = be32(&pending[at + 3]);
          const std::size_t whole = kFrameHeader + size + 1;
          if (pending.size() - at < whole) break;
          const std::uint8_t* frame = &pending[at];
          const bool confirm = frame[0] == kMethodFrame && size >= 4 && frame[kFrameHeader + size] == kFrameEnd &&
                               be16(frame + kFrameHeader) == kBasicClass &&
                               (be16(frame + kFrameHeader + 2) == kBasicAck ||
                                be16(frame + kFrameHeader + 2) == kBasicNack);
          if (confirm) {
            ++withheld;
          } else if (!send_all(client, frame, whole)) {
            failed = true;
            break;
          }
          at += whole;
        }
        if (failed) break;
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(broker, SHUT_RDWR);
  }

  void accept_loop() {
    while (!stopping) {
      pollfd fd{listener, POLLIN, 0};
      if (::poll(&fd, 1, 200) <= 0) continue;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int broker = connect_loopback(broker_port);
      if (broker < 0) {
        ::close(client);
        continue;
      }
      remember(client);
      remember(broker);
      std::lock_guard lock(mutex);
      threads.emplace_back([this, client, broker] { relay(client, broker); });
    }
  }
};

std::expected<std::unique_ptr<ConfirmWithholder>, std::string> ConfirmWithholder::start(std::uint16_t broker_port) {
  auto state = std::make_shared<State>();
  state->broker_port = broker_port;
  state->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->listener < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = 0;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (::bind(state->listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(state->listener, 16) != 0 ||
      ::getsockname(state->listener, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    const std::string why = std::strerror(errno);
    ::close(state->listener);
    return std::unexpected("confirm withholder: " + why);
  }
  state->port = ntohs(at.sin_port);
  State* raw = state.get();
  {
    std::lock_guard lock(state->mutex);
    state->threads.emplace_back([raw] { raw->accept_loop(); });
  }
  return std::unique_ptr<ConfirmWithholder>(new ConfirmWithholder(std::move(state)));
}

ConfirmWithholder::~ConfirmWithholder() {
  state_->stopping = true;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    for (const int fd : state_->sockets) ::shutdown(fd, SHUT_RDWR);
    threads.swap(state_->threads);
  }
  for (auto& t : threads) t.join();
  // A connection accepted while the first threads were joined has its own thread now.
  for (auto& t : state_->threads) t.join();
  for (const int fd : state_->sockets) ::close(fd);
  ::close(state_->listener);
}

std::uint16_t ConfirmWithholder::port() const noexcept { return state_->port; }

nivaro_rabbitmq::RabbitConnectionManager ConfirmWithholder::through(nivaro_rabbitmq::RabbitConnectionManager login) const {
  login.host = "127.0.0.1";
  login.port = state_->port;
  return login;
}

std::uint64_t ConfirmWithholder::withheld() const noexcept { return state_->withheld; }

}  // namespace nivaro_test
