// The services context: everything start-up opens, in one value that start-up builds and hands
// to the dispatcher, which passes it on to whatever it calls. Code below start-up reaches a pool,
// a client or the task group through the context it was given, never through a global.
#pragma once

#include <memory>
#include <optional>

#include "amqp/keys.hpp"
#include "config/config.hpp"
#include "core/result.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/task_group.hpp"
#include "core/types/cluster_options.hpp"
#include "db/influx/client.hpp"
#include "db/pool.hpp"
#include "db/sqlite/pool.hpp"
#include "error/dispatcher_error.hpp"
#include "export_fs/handle.hpp"
#include "nivaro_smtp/smtp.hpp"

namespace ndd::road {
class MgmtReplyChannel;
class RecoveryPass;
}  // namespace ndd::road
namespace ndd::security_log {
class SecurityLog;
}
namespace ndd::amqp {
class BrokerAccounts;
}
namespace ndd::platform {
class ConnectionDropper;
class PackageQuery;
}

namespace ndd::services {

class MgmtvmStatistics;

// Threads for work that blocks, by kind, so that one kind of slow work (a mail server that does
// not answer, a full disk) cannot take every thread of another. PostgreSQL and SQLite pools keep
// their own threads, one per connection.
struct BlockingPools {
  // File-system work: the export area, its clean-up, the statistics of the management VM.
  std::shared_ptr<core::runtime::BlockingPool> files;
  // SMTP dialogues.
  std::shared_ptr<core::runtime::BlockingPool> mail;
  // HTTP requests: InfluxDB, the broker's management API.
  std::shared_ptr<core::runtime::BlockingPool> http;
};

// Threads of each named blocking pool.
inline constexpr std::size_t kFileThreads = 4;
inline constexpr std::size_t kMailThreads = 2;
inline constexpr std::size_t kHttpThreads = 4;

BlockingPools make_blocking_pools();

struct Services {
  config::Config config;
  core::types::ClusterOptions cluster_options;
  db::PgPool postgres;
  db::PgPool security_postgres;
  db::sqlite::SqlitePool sqlite;
  db::influx::InfluxClient influx;
  // Absent when SMTP_HOST is not set: notifications by mail are off.
  std::optional<nivaro_smtp::Mailer> mailer;
  amqp::AmqpPoolKeys amqp;
  export_fs::ExportFs export_area;
  BlockingPools blocking;
  // Every background task of the service; the dispatcher's shutdown cancels and joins it.
  std::shared_ptr<core::runtime::TaskGroup> tasks;
  // Filled by the dispatcher core when it takes over (when start-up or a test left them empty):
  // the channel every client reply goes out on, with its failure signal;
  std::shared_ptr<road::MgmtReplyChannel> mgmt_reply;
  // the one recovery pass at a time and its network-inventory round;
  std::shared_ptr<road::RecoveryPass> recovery;
  // the security event log (writer, verification, archive).
  std::shared_ptr<security_log::SecurityLog> security_log;
  // Drops this host's TCP connections (the consoles a new console token replaces); start-up sets
  // the platform's, tests a fake. None: nothing is dropped.
  std::shared_ptr<platform::ConnectionDropper> connection_dropper;
  // The management VM's CPU load and statistics (the status map); start-up reads the platform's,
  // tests a fake. None: the status map shows empty figures.
  std::shared_ptr<MgmtvmStatistics> mgmtvm;
  // Reads this host's installed package versions (`node-software`); start-up sets the platform's,
  // tests a fake. None: no version can be read.
  std::shared_ptr<platform::PackageQuery> package_query;
  // Makes the broker users of edge routers; start-up sets the broker's, tests a fake. None: no
  // edge can be given a credential, and edge-create refuses.
  std::shared_ptr<amqp::BrokerAccounts> broker_accounts;
};

// The process-wide slot holds the whole context; it is filled once, by the dispatcher core when
// it takes over. A second fill keeps the first context and fails with DatabaseError
// "PostgreSQL pool already set" (the first resource of the context).
Result<void, error::DispatcherError> install_services(std::shared_ptr<Services> services);

// Empties the slot and hands back what it held (null when empty). The process calls it once its
// event loop has stopped and before that loop is destroyed: the context's channels, timers and
// connections belong to the loop and must go while it exists, never at static destruction.
std::shared_ptr<Services> release_installed_services();

// Readers of the slot, for the few places that are not handed the context (and the tests). Each
// fails while the slot is empty with the text its resource has always had.
Result<std::shared_ptr<Services>, error::DispatcherError> installed_services();
Result<db::PgPool, error::DispatcherError> postgres_pool();           // "PostgreSQL pool not initialized"
Result<db::PgPool, error::DispatcherError> security_postgres_pool();  // "Security PostgreSQL pool not initialized"
Result<db::sqlite::SqlitePool, error::DispatcherError> sqlite_pool();  // "SQLite connection not initialized"
Result<db::influx::InfluxClient, error::DispatcherError> influx_client();  // "InfluxDB client not initialized"
Result<export_fs::ExportFs, error::DispatcherError> export_area();     // "ExportFs not initialized"

}  // namespace ndd::services
