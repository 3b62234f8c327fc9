/*
 * Chooses the node id that a VM's command is addressed to. For a VM id, one query reads the
 * placement row, and a short rule then picks the bound node, the node a live migration left the VM
 * on, or neither. In the last case the pool's name goes to the other resolver, which asks the
 * cluster over ZMQ. Whichever way an id is found, it passes the same range check before it is
 * returned, and no result is kept between calls.
 */
#include "publish/vm_target.hpp"

#include "publish/message.hpp"
#include "publish/vm.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"
#include "error/vm.hpp"
#include "nivaro_observability/log.hpp"
#include "services/services.hpp"
#include "zmq/cluster.hpp"

namespace ndd::publish {

namespace obs = nivaro_observability;
using error::DispatcherError;

namespace {

// Handed to node_number as the opening of its error text.
constexpr std::string_view kInvalidTarget = "Failed to resolve VM target node";
constexpr std::int32_t kRunning = 3;
// The migration kind whose completion moves a running VM to another node (a live migration).
constexpr std::int16_t kLiveMigration = 1;
constexpr std::string_view kMigrationDone = "done";

// The latest done live migration decides whether the VM still runs where it went.
constexpr std::string_view kFetchVmPlacement =
    "SELECT m.rhost, m.last_node, p.current_node AS pool_node, p.name AS pool_name, sm.status_id AS observed_status, "
    "(m.guest IS NOT NULL) AS has_guest, ((SELECT ms.target_node_id FROM vm.migration_state ms WHERE ms.vm_id = m.id "
    "AND ms.migration_type = $2 AND ms.state = $3 ORDER BY ms.finished_at DESC NULLS LAST LIMIT 1) IS NOT DISTINCT "
    "FROM m.last_node AND m.last_node IS NOT NULL) AS migrated_to_last_node FROM vm.machine m LEFT JOIN storage.pool "
    "p ON p.guid = m.pool LEFT JOIN vm.status_map sm ON sm.vm_id = m.id WHERE m.id = $1";

// A node id for a routing key: 1 or more.
Result<std::int32_t, DispatcherError> usable_node(std::int32_t node) {
  // node_number is called for its check alone: its value is dropped and the signed id is returned
  // as it came.
  auto n = node_number(node, kInvalidTarget);
  if (!n) return unexpected(std::move(n.error()));
  return node;
}

// An absent node is logged as an empty string, which keeps it apart from node 0.
std::string node_text(std::optional<std::int32_t> node) { return node ? std::to_string(*node) : std::string(); }

}  // namespace

boost::asio::awaitable<Result<std::int32_t, DispatcherError>> resolve_vm_target_node(const services::Services& services,
                                                                                    std::optional<std::int32_t> rhost,
                                                                                    std::string pool) {
  // A given node settles the matter without a cluster query, and `pool` is then ignored. A bad id
  // is an error, not a reason to try the pool.
  if (rhost) {
    auto node = usable_node(*rhost);
    if (!node) co_return unexpected(std::move(node.error()));
    NLOG_DEBUG(kVmLogTarget, "resolve_vm_target_node: rhost={}", *node);
    co_return *node;
  }
  auto run_node = co_await zmq::node_of_pool(services.config, pool);
  if (!run_node) co_return unexpected(std::move(run_node.error()));
  // Two layers are unwrapped here: the outer result says whether the query worked, the inner
  // optional whether the pool has a node.
  if (!*run_node) co_return unexpected(error::VmError::PoolNodeNotFound(std::move(pool)));
  auto node = usable_node(**run_node);
  if (!node) co_return unexpected(std::move(node.error()));
  NLOG_DEBUG(kVmLogTarget, "resolve_vm_target_node: pool={} → node={} (via ZMQ node_of_pool)", pool, *node);
  co_return *node;
}

Result<std::optional<VmPlacementRow>, db::DbError> fetch_vm_placement(db::Tx& tx, std::int32_t vm_id) {
  auto rows = tx.query(kFetchVmPlacement, vm_id, kLiveMigration, kMigrationDone);
  if (!rows) return unexpected(std::move(rows.error()));
  auto row = rows->first();
  // The pool and the status are left-joined, so a VM lacking either still gives a row with nulls.
  // No row means that vm.machine has no such id.
  if (!row) return std::optional<VmPlacementRow>();
  // The two booleans are read without an optional because IS NOT NULL and IS NOT DISTINCT FROM
  // never yield NULL.
  return VmPlacementRow{
      .rhost = row->get<std::optional<std::int32_t>>("rhost"),
      .last_node = row->get<std::optional<std::int32_t>>("last_node"),
      .pool_node = row->get<std::optional<std::int32_t>>("pool_node"),
      .pool_name = row->get<std::optional<std::string>>("pool_name"),
      .observed_status = row->get<std::optional<std::int32_t>>("observed_status"),
      .migrated_to_last_node = row->get<bool>("migrated_to_last_node"),
      .has_guest = row->get<bool>("has_guest"),
  };
}

boost::asio::awaitable<Result<VmCommandTarget, DispatcherError>> resolve_vm_command_target(
    const services::Services& services, std::int32_t vm_id) {
  auto postgres = services.postgres;
  auto fetched = co_await postgres.with_connection([vm_id](db::Tx& tx) { return fetch_vm_placement(tx, vm_id); });
  if (!fetched) co_return unexpected(DispatcherError::DatabaseError(fetched.error().text()));
  if (!*fetched) co_return unexpected(DispatcherError::DatabaseError(fmt::format("vm placement not found for vm_id={}", vm_id)));
  // Refers into `fetched`, which must stay alive and unmoved until the end of the coroutine.
  const VmPlacementRow& p = **fetched;

  // An absent status never equals 3, so a VM without an observed status counts as not running.
  const bool observed_running = p.observed_status == kRunning;
  std::optional<std::int32_t> chosen;
  // With last node 5, pool node 2, status 3 and a matching migration, node 5 is chosen. With
  // another status the choice stays empty and the pool decides. An unknown pool node differs from
  // any set last node, so it does not block the migration rule.
  if (p.rhost) {
    chosen = p.rhost;
  } else if (p.last_node && observed_running && p.migrated_to_last_node && p.pool_node != p.last_node) {
    // Migrated away from its pool's node and still running there: the pool's node would miss it.
    chosen = p.last_node;
  }
  const bool remote = chosen.has_value();
  NLOG_WITH(obs::Level::Debug, kVmLogTarget,
            ({{"vm_id", std::int64_t{vm_id}},
              {"rhost", node_text(p.rhost)},
              {"last_node", node_text(p.last_node)},
              {"pool_node", node_text(p.pool_node)},
              {"observed_running", observed_running},
              {"migrated_to_last_node", p.migrated_to_last_node},
              {"resolved_node", node_text(chosen)},
              {"remote", remote}}),
            "resolve_vm_command_target: placement decided");

  std::int32_t node = 0;
  // A chosen id below 1 ends in an error; there is no fallback to the pool.
  if (chosen) {
    auto usable = usable_node(*chosen);
    if (!usable) co_return unexpected(std::move(usable.error()));
    node = *usable;
  } else {
    // The pool's recorded current node only decides the rule above; the target comes from the
    // cluster management service.
    if (!p.pool_name) co_return unexpected(DispatcherError::DatabaseError(fmt::format("vm has no pool for vm_id={}", vm_id)));
    // Passing no node forces the cluster lookup. A pool name is required only on this path, so a
    // bound or migrated VM resolves without one.
    auto pool_node = co_await resolve_vm_target_node(services, std::nullopt, *p.pool_name);
    if (!pool_node) co_return unexpected(std::move(pool_node.error()));
    node = *pool_node;
  }
  // With no rhost, `remote` can only come from the migration rule. The warning does not stop the
  // command.
  if (remote && !p.rhost && !p.has_guest)
    NLOG_WITH(obs::Level::Warn, kVmLogTarget, ({{"vm_id", std::int64_t{vm_id}}, {"node", std::int64_t{node}}}),
              "resolve_vm_command_target: remote start without guest data — item will carry neither pool nor "
              "NVMe-oF coordinates");
  // After a migration `rhost` is empty although `remote` is true, so callers must address `node`
  // and not `rhost`.
  co_return VmCommandTarget{p.rhost, node, remote};
}

}  // namespace ndd::publish
