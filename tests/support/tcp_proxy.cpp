#include "support/tcp_proxy.hpp"

#include <algorithm>
#include <future>
#include <list>
#include <utility>

#include <boost/asio.hpp>

namespace nivaro_test {

namespace asio = boost::asio;
using asio::ip::tcp;

struct TcpProxy::Impl {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  tcp::endpoint target;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::list<std::shared_ptr<tcp::socket>> sockets;

  template <class F>
  void on_ctx(F f) {
    std::promise<void> done;
    asio::post(ctx, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
};

namespace {

// Where the host part of a URL begins and ends: after "scheme://" and any "user:password@", up
// to the path.
std::pair<std::size_t, std::size_t> host_span(std::string_view url) {
  const auto scheme = url.find("://");
  std::size_t begin = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto end = std::min(url.find_first_of("/?", begin), url.size());
  const auto at = url.rfind('@', end);
  if (at != std::string_view::npos && at >= begin) begin = at + 1;
  return {begin, end};
}

asio::awaitable<void> relay(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                            const std::atomic<bool>* hold = nullptr) {
  char buf[16384];
  asio::steady_timer pause(from->get_executor());
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    while (hold && hold->load() && from->is_open()) {
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto [ec2, m] = co_await asio::async_write(*to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    if (ec2) break;
  }
  boost::system::error_code ignored;
  from->close(ignored);
  to->close(ignored);
}

}  // namespace

TcpProxy::TcpProxy(std::string target_host, std::uint16_t target_port) : impl_(std::make_unique<Impl>()) {
  impl_->target = tcp::endpoint(asio::ip::make_address(target_host == "localhost" ? "127.0.0.1" : target_host),
                                target_port);
  thread_ = std::thread([this] { impl_->ctx.run(); });
  start();
}

std::unique_ptr<TcpProxy> TcpProxy::in_front_of(std::string_view url, std::uint16_t default_port) {
  const auto [begin, end] = host_span(url);
  const std::string_view host_port = url.substr(begin, end - begin);
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::make_unique<TcpProxy>(std::string(host_port), default_port);
  return std::make_unique<TcpProxy>(std::string(host_port.substr(0, colon)),
                                    static_cast<std::uint16_t>(std::stoul(std::string(host_port.substr(colon + 1)))));
}

std::string TcpProxy::relayed(std::string_view url) const {
  const auto [begin, end] = host_span(url);
  return std::string(url.substr(0, begin)) + "127.0.0.1:" + std::to_string(port_) + std::string(url.substr(end));
}

TcpProxy::~TcpProxy() {
  stop();
  impl_->work.reset();
  impl_->ctx.stop();
  thread_.join();
}

void TcpProxy::stop() {
  impl_->on_ctx([this] {
    boost::system::error_code ignored;
    if (impl_->acceptor) impl_->acceptor->close(ignored);
    impl_->acceptor.reset();
    for (auto& s : impl_->sockets) s->close(ignored);
    impl_->sockets.clear();
  });
}

void TcpProxy::start() {
  impl_->on_ctx([this] {
    auto a = std::make_unique<tcp::acceptor>(impl_->ctx);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port_);
    a->open(ep.protocol());
    a->set_option(tcp::acceptor::reuse_address(true));
    a->bind(ep);
    a->listen();
    port_ = a->local_endpoint().port();
    impl_->acceptor = std::move(a);
    asio::co_spawn(
        impl_->ctx,
        [this, acceptor = impl_->acceptor.get()]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            ++accepted_;
            auto client = std::make_shared<tcp::socket>(std::move(sock));
            impl_->sockets.push_back(client);
            if (stall_) continue;
            auto server = std::make_shared<tcp::socket>(impl_->ctx);
            impl_->sockets.push_back(server);
            auto [ec2] = co_await server->async_connect(impl_->target, asio::as_tuple(asio::use_awaitable));
            if (ec2) {
              boost::system::error_code ignored;
              client->close(ignored);
              continue;
            }
            asio::co_spawn(impl_->ctx, relay(client, server), asio::detached);
            asio::co_spawn(impl_->ctx, relay(server, client, &hold_replies_), asio::detached);
          }
        },
        asio::detached);
  });
}

}  // namespace nivaro_test
