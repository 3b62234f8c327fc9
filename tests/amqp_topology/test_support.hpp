// Helpers shared by the suite's files: running a coroutine to its end, a recording registry.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "init/amqp/pools.hpp"

namespace amqp_topology_test {

template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> body, std::optional<T>& out) {
  out.emplace(co_await std::move(body));
}

// Runs one coroutine on a fresh event loop to its end.
template <class T>
T run(boost::asio::awaitable<T> body) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  auto on_end = [&](std::exception_ptr e) { failure = e; };
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(body), on_end);
    io.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(io, store_into(std::move(body), out), on_end);
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
}

struct Registration {
  std::string key;
  nivaro_rabbitmq::RabbitConnectionManager manager;
  std::size_t max_size = 0;
  nivaro_rabbitmq::PoolTimeouts timeouts;
};

// Records every registration; refuses the key `refuse` as the registry refuses a taken key.
struct Recorder {
  std::vector<Registration> calls;
  std::string refuse;

  ndd::init::amqp::AddPool add_pool() {
    return [this](std::string key, nivaro_rabbitmq::RabbitConnectionManager manager, std::size_t max_size,
                  nivaro_rabbitmq::PoolTimeouts timeouts) -> boost::asio::awaitable<std::expected<void, std::string>> {
      calls.push_back(Registration{key, std::move(manager), max_size, timeouts});
      if (key == refuse) co_return std::unexpected("Pool with key '" + key + "' already exists");
      co_return std::expected<void, std::string>{};
    };
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.key);
    return out;
  }
};

}  // namespace amqp_topology_test
