// Start-up step: one AMQP connection pool per virtual host, then the whole topology declared once.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/result.hpp"
#include "core/types/cluster_options.hpp"
#include "db/pool.hpp"
#include "error/dispatcher_error.hpp"
#include "amqp/keys.hpp"
#include "nivaro_rabbitmq/pools.hpp"

namespace ndd::init::amqp {

using ndd::amqp::AmqpPoolKeys;

// Registers one pool (RabbitPools::add_pool by default).
using AddPool = std::function<boost::asio::awaitable<std::expected<void, std::string>>(
    std::string key, nivaro_rabbitmq::RabbitConnectionManager manager, std::size_t max_size,
    nivaro_rabbitmq::PoolTimeouts timeouts)>;

// Registers the pools in their fixed order, checks the required credential pairs (ConfigError),
// declares the topology (its AmqpError unchanged) and logs the number of pools. A registration
// the registry refuses ends the step with AmqpError: its only refusal, a key already taken, would
// be refused again on every retry.
boost::asio::awaitable<Result<AmqpPoolKeys, error::DispatcherError>> create_amqp_pools(
    const config::Config& cfg, const core::types::ClusterOptions& options, db::PgPool pool);

// The same with another registration function (the step's order and gates with a recorder).
boost::asio::awaitable<Result<AmqpPoolKeys, error::DispatcherError>> create_amqp_pools(
    const config::Config& cfg, const core::types::ClusterOptions& options, db::PgPool pool, AddPool add_pool);

}  // namespace ndd::init::amqp
