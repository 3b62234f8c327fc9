// The dispatcher core: takes over the services context start-up built and serves until SIGTERM,
// then stops in order.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::services {
struct Services;
}

namespace ndd::dispatcher {

// How long the shutdown waits for each stage before it moves on.
struct ShutdownBounds {
  // In-flight requests finishing (and answering) after the consumers stopped.
  std::chrono::milliseconds drain{std::chrono::seconds(20)};
  // Background tasks ending after their cancellation.
  std::chrono::milliseconds background{std::chrono::seconds(10)};
};

class Dispatcher {
 public:
  // Installs the context in the process-wide slot (the configuration record first: "Config already
  // set", then the context: "PostgreSQL pool already set"), serves until SIGTERM or SIGINT, and
  // returns after the orderly shutdown. Fails only when the slots were filled before.
  static boost::asio::awaitable<Result<void, error::DispatcherError>> run(std::shared_ptr<services::Services> services,
                                                                          ShutdownBounds bounds = {});
};

}  // namespace ndd::dispatcher
