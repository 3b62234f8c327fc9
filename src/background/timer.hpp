// The periodic timer ("i_Timer"): one tick a minute purges old sessions and inventory rows, takes
// a snapshot of the cluster's health (VMs off their wanted status, nodes and services as the
// cluster manager reports them, pool capacity and health, whether the broker takes a publish on
// the storage host), makes each pool's owner the node that runs its zpool_ service, logs the
// sizes of the request stores, and writes the snapshot to the status map file. Every step is best
// effort: a failed one is logged and the tick goes on with empty or zero data.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/result.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "db/pool.hpp"
#include "db/sqlite/pool.hpp"
#include "error/dispatcher_error.hpp"
#include "zmq/messages.hpp"

namespace ndd::background {

inline constexpr std::string_view kTimerLogTarget = "nivaro_dedezu_dispatcher::dispatcher::timer";

struct VmOperStatus {
  std::string oper_status;
  std::int32_t oper_status_id = 0;
  bool operator==(const VmOperStatus&) const = default;
};

struct NodeCounts {
  std::uint64_t total = 0;
  std::uint64_t online = 0;
  std::string fails;  // "nodeId {} state == {}; " per node not ONLINE
  bool operator==(const NodeCounts&) const = default;
};

struct ServiceCounts {
  std::uint64_t total = 0;
  std::uint64_t started = 0;
  std::string fails;  // "svc {} state == {}; " per service not STARTED
  bool operator==(const ServiceCounts&) const = default;
};

struct PoolCapacityEntry {
  std::optional<std::int64_t> ts;
  std::optional<std::int32_t> capacity_pct;
  bool operator==(const PoolCapacityEntry&) const = default;
};

struct PoolHealthCounts {
  std::uint64_t total = 0;
  std::uint64_t healthy = 0;
  bool operator==(const PoolHealthCounts&) const = default;
};

// One tick's snapshot. The maps are keyed by text and written in byte order of the key.
struct StatusMap {
  std::int64_t ts = 0;
  std::map<std::string, VmOperStatus> vms;
  NodeCounts nodes;
  ServiceCounts svcs;
  std::map<std::string, PoolCapacityEntry> pool_capacity;
  PoolHealthCounts poolz;
  int amqp = 0;  // 1: the storage host took the alive test's publish
};

// The document: JSON indented by two blanks, members in the order above ("fails" only when not
// empty), no line break after the last brace. Fails with the writer's text (a text that is not
// UTF-8).
Result<std::string, std::string> status_map_text(const StatusMap& map);

// Enabled nodes only; "ONLINE" exactly counts as online.
NodeCounts count_nodes(const std::vector<zmq::NodeStatus>& nodes);
// Every service but "cluster-management", enabled or not; "STARTED" exactly counts as started.
ServiceCounts count_services(const std::vector<zmq::ServiceStatus>& services);

struct PoolOwner {
  std::string pool;  // the service name without "zpool_"
  std::int32_t node_id = 0;
  bool operator==(const PoolOwner&) const = default;
};
// The STARTED services named "zpool_<pool>" that run on a node (not the 1024 "nowhere"), in order.
std::vector<PoolOwner> pool_owners_from_services(const std::vector<zmq::ServiceStatus>& services);
// Makes each pool's owner its service's node, one statement each; a failure is logged and the
// next pair goes on.
boost::asio::awaitable<void> reconcile_pool_owners(db::PgPool pool, std::vector<PoolOwner> owners);

// The request store tables the tick counts, in the order of its log line.
inline constexpr std::string_view kCountedStores[] = {"job_store",     "vireq_store", "netreq_store",
                                                      "nodereq_store", "tgtreq_store", "image_import_store"};
// The rows of one of kCountedStores (another name counts as 0); 0 on any failure.
boost::asio::awaitable<std::int64_t> count_store_rows(db::sqlite::SqlitePool sqlite, std::string_view table);

struct TimerDeps {
  // The main pool; an error ends the tick at once.
  std::function<Result<db::PgPool, error::DispatcherError>()> postgres;
  // The store database; none: the store sizes are not logged.
  std::optional<db::sqlite::SqlitePool> sqlite;
  // The cluster manager's address and time-outs, STATUS_MAP_DIR. Outlives the tick.
  const config::Config* config = nullptr;
  // The pool of the storage host, where the alive test publishes, and the queue its routing key
  // names (a test gives one of its own).
  std::string storage_pool_key;
  std::string alive_queue = "alive";
  // Where the file write runs.
  std::shared_ptr<core::runtime::BlockingPool> files;
};

// One tick, every step in order.
boost::asio::awaitable<void> timer_tick(TimerDeps deps);

}  // namespace ndd::background
