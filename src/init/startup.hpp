// The start-up sequence: everything the dispatcher opens and checks before it serves.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::init {

// Loads, completes and validates the configuration record ("Loading configuration").
Result<config::Config, error::DispatcherError> init_config();

// Runs the start-up steps in order and then the dispatcher core; the first failure ends it.
boost::asio::awaitable<Result<void, error::DispatcherError>> run_startup();

}  // namespace ndd::init
