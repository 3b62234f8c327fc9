// The start-up sequence: everything the dispatcher opens and checks before it serves.
#pragma once

#include "config/config.hpp"
#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::init {

// Loads, completes and validates the configuration record ("Loading configuration").
Result<config::Config, error::DispatcherError> init_config();

// Runs the start-up steps in order; the first failure ends it with its error.
Result<void, error::DispatcherError> run_startup();

}  // namespace ndd::init
