/*
 * Removes a whole backup dataset by resolving its path to a pool and node and passing the rest to
 * remove_backup_object. What is particular to datasets sits in the kRemoval table: the agent
 * method, the wait and the two text templates.
 */
#include "methods/backup/dataset_remove.hpp"

#include <nlohmann/json.hpp>

#include "domain/unified_storage/san_inputs.hpp"
#include "frame/route_row.hpp"
#include "methods/backup/backup_common.hpp"
#include "methods/backup/removal.hpp"

namespace ndd::methods::backup {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::backup::dataset_remove";

// The templates are formatted at run time, so the compiler does not check them: .detail must take
// two arguments (object, agent message) and .line three (rpc_id, object, node), in that order.
constexpr BackupRemoval kRemoval{
    .job_method = "backup-dataset-remove",
    .agent_method = "filesystems-remove",
    .timeout = std::chrono::seconds(40),
    .detail = "filesystems-remove '{}': {}",
    .line = "backup-dataset-remove: rpc_id={} dataset={} node={} ok (absent counts as removed)",
    .log_target = kLogTarget,
};

namespace us = domain::unified_storage;

}  // namespace

std::optional<std::string> BackupDatasetRemoveParams::validate() const {
  if (auto r = us::length_rule("dataset_name", dataset_name, 1, std::nullopt)) return us::render_rules({*r});
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> dataset_remove(frame::RouteContext& ctx, BackupDatasetRemoveParams params) {
  if (auto on = backup_enabled(ctx); !on) co_return unexpected(std::move(on.error()));
  // Parsing comes before the pool lookup because the pool's name is taken from the path.
  auto path = parse_backup_dataset_path(params.dataset_name);
  if (!path) co_return unexpected(std::move(path.error()));
  auto pool = co_await resolve_backup_pool(ctx, path->pool);
  if (!pool) co_return unexpected(std::move(pool.error()));
  // The full dataset name is passed twice: once for the log and error texts, once as the agent's
  // fs_name.
  co_return co_await remove_backup_object(ctx, kRemoval, pool->node_id, params.dataset_name,
                                          nlohmann::json{{"fs_name", params.dataset_name}});
}

// The wait comes from the same table the agent call uses, so the two cannot drift apart.
const frame::RouteRow kBackupDatasetRemoveRoute =
    frame::route<&dataset_remove>("backup-dataset-remove", kLogTarget).waiting_for_agents(kRemoval.timeout);

}  // namespace ndd::methods::backup
