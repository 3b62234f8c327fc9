// The dispatcher core: takes over the services context start-up built and serves until SIGTERM,
// then stops in order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "road/consumers.hpp"
#include "background/migration_recovery.hpp"
#include "error/dispatcher_error.hpp"

namespace ndd::services {
struct Services;
}
namespace ndd::completion {
class ReplyMarks;
}

namespace ndd::road {

// How long the shutdown waits for each stage before it moves on.
struct ShutdownBounds {
  // In-flight requests finishing (and answering) after the consumers stopped; the consumers of
  // this instance's reply queues go on meanwhile.
  std::chrono::milliseconds drain{std::chrono::seconds(20)};
  // Agent replies being applied when those consumers stop, finishing.
  std::chrono::milliseconds replies{std::chrono::seconds(10)};
  // Background tasks ending after their cancellation.
  std::chrono::milliseconds background{std::chrono::seconds(10)};
  // The replied marks still unwritten then: the pauses between their tries add up to at most this.
  std::chrono::milliseconds marks{std::chrono::seconds(5)};
};

// The background work of other areas the core starts; an empty one is not started.
struct BackgroundEntries {
  std::function<boost::asio::awaitable<void>()> run_maintenance_loop;
  // One pass of the periodic timer, awaited to its end.
  std::function<boost::asio::awaitable<void>()> timer_tick;
  std::function<void()> start_stor_refeeder;
  std::function<boost::asio::awaitable<void>()> recover_deleting;
  std::function<boost::asio::awaitable<void>()> abort_stale_image_imports;
  // The request stores' parts that need the store database before the first request (the
  // send-receive port pool, with the ports of the commands still open).
  std::function<boost::asio::awaitable<void>()> prepare_stores;
  // The network inventory a recovery pass runs under its round id.
  std::function<boost::asio::awaitable<Result<void, error::DispatcherError>>(std::string rpc_id)>
      request_network_inventory;
};

// Everything of other areas the core calls, handed over by start-up.
struct DispatcherWiring {
  CoreEntries core;
  CallbackEntries callbacks;
  background::MigrationPipelines migrations;
  BackgroundEntries background;
  // Between the end of one consumer attempt and the start of the next.
  std::chrono::milliseconds restart_pause{std::chrono::seconds(3)};
  // The timer loop: first pass after `timer_delay`, then every `timer_period`.
  std::chrono::milliseconds timer_delay{std::chrono::seconds(15)};
  std::chrono::milliseconds timer_period{std::chrono::seconds(60)};
  // The replied marks of every road: what they still hold once the background tasks ended is
  // written by the stop. None: there are none.
  std::shared_ptr<completion::ReplyMarks> reply_marks;
};

class Dispatcher {
 public:
  // Installs the context in the process-wide slot (the configuration record first: "Config already
  // set", then the context: "PostgreSQL pool already set"), starts the security log (a second
  // sender: "Security event sender already set"), records the lifecycle, repairs what a previous
  // instance left open, starts the background tasks, then runs consumer attempts until SIGTERM or
  // SIGINT, and returns after the orderly shutdown. Fails only while installing.
  static boost::asio::awaitable<Result<void, error::DispatcherError>> run(std::shared_ptr<services::Services> services,
                                                                          DispatcherWiring wiring,
                                                                          ShutdownBounds bounds = {});
  // The same with nothing of other areas wired (their consumers log and acknowledge).
  static boost::asio::awaitable<Result<void, error::DispatcherError>> run(std::shared_ptr<services::Services> services,
                                                                          ShutdownBounds bounds = {});
};

}  // namespace ndd::road
