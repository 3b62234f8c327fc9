/*
 * Removes one snapshot of a backup dataset. The dataset path leads to the pool and node, the
 * snapshot name is checked on its own, and the two are joined into the full name that
 * remove_backup_object sends to the agent. An absent snapshot is reported as success there.
 */
#include "methods/backup/snapshot_remove.hpp"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/unified_storage/san_inputs.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "methods/backup/backup_common.hpp"
#include "methods/backup/removal.hpp"

namespace ndd::methods::backup {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::backup::snapshot_remove";

// Both templates are filled at run time by remove_backup_object, so their placeholders must match
// its arguments: object and message for .detail; rpc_id, object and node for .line.
constexpr BackupRemoval kRemoval{
    .job_method = "backup-snapshot-remove",
    .agent_method = "snapshot-remove",
    .timeout = std::chrono::seconds(20),
    .detail = "snapshot-remove '{}': {}",
    .line = "backup-snapshot-remove: rpc_id={} snap={} node={} ok (absent counts as removed)",
    .log_target = kLogTarget,
};

namespace us = domain::unified_storage;

}  // namespace

std::optional<std::string> BackupSnapshotRemoveParams::validate() const {
  std::vector<us::FieldRule> rules;
  if (auto r = us::length_rule("dataset_name", dataset_name, 1, std::nullopt)) rules.push_back(std::move(*r));
  if (auto r = us::length_rule("snapshot", snapshot, 1, 128)) rules.push_back(std::move(*r));
  if (rules.empty()) return std::nullopt;
  return us::render_rules(rules);
}

boost::asio::awaitable<frame::MethodResult> snapshot_remove(frame::RouteContext& ctx,
                                                            BackupSnapshotRemoveParams params) {
  if (auto on = backup_enabled(ctx); !on) co_return unexpected(std::move(on.error()));
  auto path = parse_backup_dataset_path(params.dataset_name);
  if (!path) co_return unexpected(std::move(path.error()));
  // Checked before joining, so that the part after the "@" is a valid backup name by itself.
  if (!is_valid_backup_name(params.snapshot))
    co_return unexpected(error::DispatcherError(error::VmError::BackupDatasetInvalidPath(params.snapshot)));
  auto pool = co_await resolve_backup_pool(ctx, path->pool);
  if (!pool) co_return unexpected(std::move(pool.error()));
  // Dataset "tank/.backup/vm1" with snapshot "s1" becomes "tank/.backup/vm1@s1", the usual ZFS
  // form of a snapshot name.
  const std::string snap = fmt::format("{}@{}", params.dataset_name, params.snapshot);
  co_return co_await remove_backup_object(ctx, kRemoval, pool->node_id, snap, nlohmann::json{{"snap_name", snap}});
}

// One agent call is waited for, so the route's wait equals that call's 20 seconds.
const frame::RouteRow kBackupSnapshotRemoveRoute =
    frame::route<&snapshot_remove>("backup-snapshot-remove", kLogTarget).waiting_for_agents(kRemoval.timeout);

}  // namespace ndd::methods::backup
