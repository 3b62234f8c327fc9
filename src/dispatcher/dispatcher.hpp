// The dispatcher core: takes over what start-up built and serves until SIGTERM.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/result.hpp"
#include "db/influx/client.hpp"
#include "db/pool.hpp"
#include "db/sqlite/pool.hpp"
#include "error/dispatcher_error.hpp"
#include "init/amqp/pools.hpp"

namespace ndd::dispatcher {

// What start-up hands over, by value.
struct StartupHandover {
  config::Config config;
  db::PgPool postgres;
  db::sqlite::SqlitePool sqlite;
  db::influx::InfluxClient influx;
  init::amqp::AmqpPoolKeys amqp;
};

// Process-wide slots the core fills before it starts any task; each is filled once.
Result<void, error::DispatcherError> set_sqlite_pool(db::sqlite::SqlitePool pool);
Result<db::sqlite::SqlitePool, error::DispatcherError> sqlite_pool();
Result<void, error::DispatcherError> set_influx_client(db::influx::InfluxClient client);
Result<db::influx::InfluxClient, error::DispatcherError> influx_client();

class Dispatcher {
 public:
  // Stores the hand-over in the process-wide slots, serves, and returns after an orderly stop.
  static boost::asio::awaitable<Result<void, error::DispatcherError>> run(StartupHandover handover);
};

}  // namespace ndd::dispatcher
