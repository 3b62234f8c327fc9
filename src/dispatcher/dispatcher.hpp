// The dispatcher core: takes over what start-up built and serves until SIGTERM.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/result.hpp"
#include "db/pool.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::dispatcher {

struct StartupHandover {
  config::Config config;
  db::PgPool postgres;
};

class Dispatcher {
 public:
  // Stores the hand-over in the process-wide slots, serves, and returns after an orderly stop.
  static boost::asio::awaitable<Result<void, error::DispatcherError>> run(StartupHandover handover);
};

}  // namespace ndd::dispatcher
