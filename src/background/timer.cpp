/*
 * One tick of the periodic timer: it purges stale rows, gathers the state of the cluster into a
 * StatusMap and writes that as a JSON file. timer_tick awaits its steps strictly in turn: purges,
 * database reads, node status, service status with the pool owners' update, an AMQP test, then the
 * file. A source that fails is logged and leaves its part of the map at the defaults, so the other
 * parts are still written. A missing main pool ends the tick at once. The counting functions and
 * pool_owners_from_services do no I/O and only turn cluster replies into values for the tick.
 */
#include "background/timer.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime/run_blocking.hpp"
#include "core/uuid.hpp"
#include "db/entities/session/sessions.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/entities/storage/pool_map.hpp"
#include "db/entities/vm/inventory.hpp"
#include "db/entities/vm/status_mismatch.hpp"
#include "background/status_map_file.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/message.hpp"
#include "zmq/cluster.hpp"

namespace ndd::background {

namespace asio = boost::asio;
using error::DispatcherError;
using ordered = nlohmann::ordered_json;

namespace {

constexpr std::string_view kLogTarget = kTimerLogTarget;
constexpr std::string_view kZpoolPrefix = "zpool_";

// An empty optional becomes JSON null, so the key stays in the document.
ordered optional_json(const auto& value) { return value ? ordered(*value) : ordered(nullptr); }

// The VMs off their wanted status, but not those wanted stopped (status 1).
std::map<std::string, VmOperStatus> vm_map(const std::vector<db::entities::vm::VmStatusMismatchRow>& rows) {
  // Keyed by the id as text, so the order goes by characters: "10" comes before "9".
  std::map<std::string, VmOperStatus> out;
  for (const auto& row : rows) {
    if (row.admin_status_id == 1) continue;
    out[std::to_string(row.id)] = VmOperStatus{row.oper_status, row.oper_status_id};
  }
  return out;
}

// Fetched from the database; a failure is logged at DEBUG with `failed` and gives an empty list.
template <class F>
asio::awaitable<std::invoke_result_t<F&, db::Tx&>> read_or_log(db::PgPool& pool, F read, std::string_view failed) {
  auto rows = co_await pool.with_connection(std::move(read));
  if (!rows) NLOG_DEBUG(kLogTarget, "{}: {}", failed, DispatcherError::DatabaseError(rows.error().text()).to_string());
  // On failure this is the error itself and not an empty list, so the caller must test the result
  // before it uses the rows.
  co_return rows;
}

// Publishes "alive test" to the routing key `queue` ("alive") of the default exchange; whether a
// queue of that name exists does not matter.
asio::awaitable<int> amqp_alive_test(const std::string& pool_key, const std::string& queue) {
  nivaro_rabbitmq::Properties properties;
  // Milliseconds as text, as AMQP wants it: an unread test message expires from a queue after 10
  // s, so ticks do not pile them up.
  properties.expiration = "10000";
  auto sent = co_await publish::publish_unconfirmed(
      pool_key, publish::AgentRequestMessage{"", queue, std::move(properties), "alive test"}, std::nullopt);
  if (sent) co_return 1;
  // The failed step only picks the wording; either way the result is 0, which ends up under "AMQP"
  // in the document.
  const auto text = sent.error().step == publish::PublishFailure::Step::Channel
                        ? fmt::format("Failed to get storage channel: {}", sent.error().error)
                        : fmt::format("AMQP alive test publish failed: {}", sent.error().error);
  NLOG_ERROR(kLogTarget, "AMQP alive test failed: {}", DispatcherError::AmqpError(text).to_string());
  co_return 0;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

asio::awaitable<void> log_store_sizes(const db::sqlite::SqlitePool& sqlite) {
  // The message below names six counts by position, so kCountedStores must keep at least these six
  // in this order. A count that failed shows as 0.
  std::int64_t counts[std::size(kCountedStores)] = {};
  for (std::size_t i = 0; i < std::size(kCountedStores); ++i) counts[i] = co_await count_store_rows(sqlite, kCountedStores[i]);
  NLOG_DEBUG(kLogTarget, "stores: jobs={} vi={} net={} node={} tgt={} img_import={}", counts[0], counts[1], counts[2],
             counts[3], counts[4], counts[5]);
}

}  // namespace

Result<std::string, std::string> status_map_text(const StatusMap& map) {
  // The ordered type keeps keys in the order they are inserted, so the document reads as it is
  // built here, from TS to AMQP.
  ordered vms = ordered::object();
  for (const auto& [id, vm] : map.vms)
    vms[id] = ordered{{"oper_status", vm.oper_status}, {"oper_status_id", vm.oper_status_id}};
  ordered nodes = {{"total", map.nodes.total}, {"online", map.nodes.online}};
  // Left out when empty, so the mere presence of the key tells a reader that some node is not
  // online.
  if (!map.nodes.fails.empty()) nodes["fails"] = map.nodes.fails;
  ordered svcs = {{"total", map.svcs.total}, {"started", map.svcs.started}};
  if (!map.svcs.fails.empty()) svcs["fails"] = map.svcs.fails;
  ordered capacity = ordered::object();
  for (const auto& [name, entry] : map.pool_capacity)
    capacity[name] = ordered{{"TS", optional_json(entry.ts)}, {"capacity_pct", optional_json(entry.capacity_pct)}};
  const ordered doc = {{"TS", map.ts},
                       {"VMs", std::move(vms)},
                       {"nodes", std::move(nodes)},
                       {"svcs", std::move(svcs)},
                       {"pool_capacity", std::move(capacity)},
                       {"poolz", {{"total", map.poolz.total}, {"healthy", map.poolz.healthy}}},
                       {"AMQP", map.amqp}};
  // dump throws on text that is not valid UTF-8, which a name or state taken from outside could
  // hold. The exception is turned into an error the tick can log.
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

NodeCounts count_nodes(const std::vector<zmq::NodeStatus>& nodes) {
  NodeCounts out;
  for (const auto& node : nodes) {
    // A disabled node counts nowhere. Node 1 ONLINE, node 2 OFFLINE and node 3 disabled give total
    // 2, online 1 and fails "nodeId 2 state == OFFLINE; ".
    if (!node.enabled) continue;
    ++out.total;
    if (node.state == "ONLINE") ++out.online;
    else out.fails += fmt::format("nodeId {} state == {}; ", node.id, node.state);
  }
  return out;
}

ServiceCounts count_services(const std::vector<zmq::ServiceStatus>& services) {
  ServiceCounts out;
  for (const auto& service : services) {
    // Skipped before counting, so this entry shows in neither the totals nor the fails text.
    if (service.name == "cluster-management") continue;
    ++out.total;
    if (service.state == "STARTED") ++out.started;
    else out.fails += fmt::format("svc {} state == {}; ", service.name, service.state);
  }
  return out;
}

std::vector<PoolOwner> pool_owners_from_services(const std::vector<zmq::ServiceStatus>& services) {
  std::vector<PoolOwner> out;
  for (const auto& service : services) {
    // The size check drops a name that is just the prefix, which would give an empty pool name. A
    // started "zpool_tank" running on node 3 gives the pool "tank" with node 3.
    if (service.state != "STARTED" || !service.name.starts_with(kZpoolPrefix) ||
        service.name.size() <= kZpoolPrefix.size())
      continue;
    const auto running = service.running_node();
    // Without a running node there is no owner to report, and the database keeps the one it has.
    if (!running) continue;
    out.push_back({service.name.substr(kZpoolPrefix.size()), *running});
  }
  return out;
}

asio::awaitable<void> reconcile_pool_owners(db::PgPool pool, std::vector<PoolOwner> owners) {
  for (const auto& owner : owners) {
    // Each owner gets its own call, so one failed update does not stop the rest. The row count
    // picks the log line: above 0 the owner was changed; 0 covers both an owner that already
    // matched and a pool name not found.
    auto changed = co_await pool.with_connection([&](db::Tx& tx) {
      return db::entities::storage::set_pool_current_node(tx, owner.pool, owner.node_id);
    });
    if (!changed)
      NLOG_WARN(kLogTarget, "POOL_OWNER: pool={} node_id={} update failed: {}", owner.pool, owner.node_id,
                DispatcherError::DatabaseError(changed.error().text()).to_string());
    else if (*changed > 0)
      NLOG_INFO(kLogTarget, "POOL_OWNER: pool={} node_id={} src=zmq owner reconciled", owner.pool, owner.node_id);
    else
      NLOG_DEBUG(kLogTarget, "POOL_OWNER: pool={} node_id={} 0 rows: значение совпало либо пула с таким именем нет",
                 owner.pool, owner.node_id);
  }
}

asio::awaitable<std::int64_t> count_store_rows(db::sqlite::SqlitePool sqlite, std::string_view table) {
  // The name goes into the statement's text: only the tables listed are ever counted.
  if (std::ranges::find(kCountedStores, table) == std::end(kCountedStores)) co_return 0;
  const std::string sql = fmt::format("SELECT count(*) AS cnt FROM {}", table);
  auto count = co_await sqlite.with_connection([&](SQLite::Database& db) -> Result<std::int64_t, db::DbError> {
    SQLite::Statement statement(db, sql);
    // The type column is not checked here; count(*) gives an integer row even for an empty table.
    if (!statement.executeStep()) return 0;
    return statement.getColumn("cnt").getInt64();
  });
  // A failed count and an empty table both give 0, which is enough for the debug line that
  // log_store_sizes writes.
  co_return count.value_or(0);
}

// `deps` is taken by value, so its members stay in the coroutine's frame across each await.
asio::awaitable<void> timer_tick(TimerDeps deps) {
  NLOG_DEBUG(kLogTarget, "i_Timer fired");
  auto pool = deps.postgres();
  if (!pool) {
    NLOG_ERROR(kLogTarget, "i_Timer: postgres pool unavailable: {}", pool.error().to_string());
    co_return;
  }
  const config::Config& config = *deps.config;

  // Housekeeping only: a purge that fails is logged at DEBUG and the tick goes on.
  if (auto purged = co_await pool->with_connection([](db::Tx& tx) { return db::entities::session::purge_stale_sessions(tx); });
      !purged)
    NLOG_DEBUG(kLogTarget, "Cookie cleanup failed: {}", DispatcherError::DatabaseError(purged.error().text()).to_string());
  if (auto purged = co_await pool->with_connection([](db::Tx& tx) { return db::entities::vm::purge_stale_inventory(tx); }))
    NLOG_DEBUG(kLogTarget, "INV cleanup: {}", *purged);
  else
    NLOG_DEBUG(kLogTarget, "inv cleanup failed: {}", DispatcherError::DatabaseError(purged.error().text()).to_string());

  // The three reads are separate calls, so they are not one snapshot: a pool added between them
  // can be in the capacity part and missing from the health part.
  auto health = co_await read_or_log(
      *pool, [](db::Tx& tx) { return db::entities::storage::list_pool_health(tx); }, "On-timer poolz query failed");
  auto capacity = co_await read_or_log(
      *pool, [](db::Tx& tx) { return db::entities::storage::list_pool_capacity(tx); },
      "On-timer pools capacity query failed");
  auto mismatches = co_await read_or_log(
      *pool, [](db::Tx& tx) { return db::entities::vm::fetch_vm_status_mismatches(tx); }, "On-timer VMs query failed");

  StatusMap map;
  if (mismatches) map.vms = vm_map(*mismatches);

  // When the query fails the document shows 0 nodes of 0, not the last known counts.
  if (auto nodes = co_await zmq::query_node_status(config, core::Uuid::random_v4().to_string()))
    map.nodes = count_nodes(*nodes);
  else
    NLOG_ERROR(kLogTarget, "ZMQ error: {}", nodes.error().to_string());

  if (capacity)
    for (const auto& row : *capacity) map.pool_capacity[row.name] = PoolCapacityEntry{row.ts, row.capacity_pct};

  if (auto services = co_await zmq::query_service_status(config, core::Uuid::random_v4().to_string())) {
    map.svcs = count_services(*services);
    // Runs only on a reply that arrived, so an unreachable cluster leaves the stored owners alone.
    // It is awaited here, which means the file waits for these updates.
    co_await reconcile_pool_owners(*pool, pool_owners_from_services(*services));
  } else {
    NLOG_ERROR(kLogTarget, "ZMQ error: {}", services.error().to_string());
  }

  // A failed query and a cluster without pools both show as 0 of 0. A pool in any state but
  // ONLINE, such as DEGRADED, counts in the total only.
  if (health) {
    map.poolz.total = health->size();
    map.poolz.healthy = static_cast<std::uint64_t>(
        std::ranges::count_if(*health, [](const auto& row) { return row.health == "ONLINE"; }));
  }

  map.amqp = co_await amqp_alive_test(deps.storage_pool_key, deps.alive_queue);
  // Stamped after the gathering, so TS tells when the data was complete and not when the tick
  // began.
  map.ts = unix_now();
  if (deps.sqlite) co_await log_store_sizes(*deps.sqlite);

  auto text = status_map_text(map);
  if (!text) {
    NLOG_ERROR(kLogTarget, "Failed to serialize status map: {}", DispatcherError::SerializationError(text.error()).to_string());
    co_return;
  }
  // Checked only now, so the purges and the owner updates are done even when there is no blocking
  // pool to write the file on.
  if (!deps.files) {
    NLOG_ERROR(kLogTarget, "Failed to write status.map.json: {}", "background task failed");
    co_return;
  }
  // The write and its fsync block, so they run on the blocking pool. The lambda refers to the
  // config and the text, which this coroutine keeps while it awaits the result.
  auto written = co_await core::runtime::run_blocking(
      *deps.files, [&] { return write_status_map_file(config.status_map_dir, *text); });
  if (!written) NLOG_ERROR(kLogTarget, "Failed to write status.map.json: {}", written.error());
}

}  // namespace ndd::background
