// Plain coroutine code that g++ 12 rejected or miscompiled, kept as a guard for the compiler the
// project builds with: braced temporaries inside co_await expressions, by-value coroutine
// parameters, std::expected results and awaitable operators.
#include <atomic>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

struct Args {
  std::string queue;  // short: lives in the string's own buffer, which a bitwise move breaks
  std::string exchange;
  bool durable = false;
  std::vector<std::string> tags;
};

// Counts live copies, so a parameter destroyed twice (or never) shows.
struct Tracked {
  static inline std::atomic<int> live{0};
  std::string text;
  explicit Tracked(std::string t) : text(std::move(t)) { ++live; }
  Tracked(const Tracked& o) : text(o.text) { ++live; }
  Tracked(Tracked&& o) noexcept : text(std::move(o.text)) { ++live; }
  ~Tracked() { --live; }
};

asio::awaitable<std::expected<std::string, int>> describe(Args a) {
  co_return a.queue + "/" + a.exchange + (a.durable ? "/durable" : "") + "/" + std::to_string(a.tags.size());
}

asio::awaitable<std::size_t> keep(Tracked t, std::string extra) { co_return t.text.size() + extra.size(); }

asio::awaitable<int> after(std::chrono::milliseconds d, int value) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return value;
}

template <class T>
T run(asio::awaitable<T> body) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}

TEST(CoroutinePatterns, BracedTemporaryInsideCoAwaitKeepsItsStrings) {
  auto r = run([]() -> asio::awaitable<std::expected<std::string, int>> {
    co_return co_await describe(Args{"q.short", "ex", true, {"a", "b"}});
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "q.short/ex/durable/2");
}

TEST(CoroutinePatterns, ByValueParametersAreDestroyedOnce) {
  {
    auto n = run([]() -> asio::awaitable<std::size_t> {
      std::size_t total = 0;
      for (int i = 0; i < 100; ++i) total += co_await keep(Tracked("abc"), std::string("de"));
      co_return total;
    }());
    EXPECT_EQ(n, 500u);
  }
  EXPECT_EQ(Tracked::live.load(), 0);
}

TEST(CoroutinePatterns, AwaitableOperatorsPickTheFirstToFinish) {
  auto r = run([]() -> asio::awaitable<int> {
    auto v = co_await (after(std::chrono::milliseconds(1), 1) || after(std::chrono::seconds(5), 2));
    co_return v.index() == 0 ? std::get<0>(v) : -1;
  }());
  EXPECT_EQ(r, 1);
}

}  // namespace
