// What the core suites share of the local broker: the pools of the virtual hosts registered once
// per process under their keys, and queues of the test's own.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"

namespace core_test {

// Registers the pools of every virtual host (once per process). Empty on success, else the reason.
const std::string& broker_ready();

// Declares a queue of the test's own on `vhost` (auto-deleted with its last consumer) and returns
// its name.
boost::asio::awaitable<std::string> private_queue(const std::string& vhost, const std::string& prefix);

// Publishes `body` to `queue` through the default exchange of `vhost`.
boost::asio::awaitable<void> publish_to(const std::string& vhost, const std::string& queue,
                                        nivaro_rabbitmq::Properties properties, std::string body);

}  // namespace core_test
