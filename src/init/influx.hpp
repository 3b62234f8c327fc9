// The InfluxDB step of start-up: builds the client and proves the server answers.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/result.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "db/influx/client.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::init {

// Client for INFLUX_URL and INFLUX_DATABASE, with INFLUX_USER/INFLUX_PASSWORD only when both are
// set, each request bounded by INFLUX_TIMEOUT seconds. Checked with "SHOW DATABASES"; a failure
// is InfluxError "InfluxDB connection failed: {}".
boost::asio::awaitable<Result<db::influx::InfluxClient, error::DispatcherError>> init_influx(
    const config::Config& cfg, std::shared_ptr<core::runtime::BlockingPool> blocking = nullptr);

}  // namespace ndd::init
