// Helpers shared by the suite's files: a recording registry.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "init/amqp/pools.hpp"
#include "support/run.hpp"

namespace amqp_topology_test {

using nivaro_test::run;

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
