// What the request store suites share: a clock the test moves, a fresh migrated store database
// per test, and running several coroutines at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "stores/clock.hpp"

namespace stores_test {

// Starts at a fixed monotonic reading and a fixed wall time; moves only when told.
class FakeClock {
 public:
  static constexpr std::int64_t kStartUnix = 1'700'000'000;

  FakeClock() : state_(std::make_shared<State>()) {}

  ndd::stores::StoreClock clock() const {
    auto s = state_;
    return {
        .monotonic = [s] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(s->mono.load())); },
        .system = [s] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(s->wall.load())); },
    };
  }
  void advance(std::chrono::nanoseconds d) {
    state_->mono += d.count();
    state_->wall += d.count();
  }
  std::int64_t unix_seconds() const { return state_->wall.load() / 1'000'000'000; }

 private:
  struct State {
    std::atomic<std::int64_t> mono{std::int64_t{3'600'000} * 1'000'000'000};
    std::atomic<std::int64_t> wall{kStartUnix * 1'000'000'000};
  };
  std::shared_ptr<State> state_;
};

// Runs every coroutine at once on one event loop (their SQLite work runs on the pool's threads)
// and gives their results in the order given.
template <class T>
std::vector<T> run_all(std::vector<boost::asio::awaitable<T>> tasks) {
  boost::asio::io_context io;
  std::vector<std::optional<T>> out(tasks.size());
  std::exception_ptr failure;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    boost::asio::co_spawn(io, std::move(tasks[i]), [&, i](std::exception_ptr e, T value) {
      if (e)
        failure = e;
      else
        out[i].emplace(std::move(value));
    });
  }
  io.run();
  if (failure) std::rethrow_exception(failure);
  std::vector<T> values;
  for (auto& v : out) values.push_back(std::move(*v));
  return values;
}

}  // namespace stores_test
