/*
 * Makes a backup dataset through two database lookups followed by two agent calls. The name is
 * checked and the space figure worked out first, so a refused name reaches neither the pool lookup
 * nor an agent. The space figure feeds the pool choice, the chosen pool gives the node, and that
 * node's storage agent is asked for the backup area and then for the dataset inside it. The
 * handler waits for each agent reply itself, so its answer describes a dataset that is already
 * there.
 */
#include "methods/backup/dataset_create.hpp"

#include <chrono>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/entities/node/node.hpp"
#include "db/entities/storage/backup_pool.hpp"
#include "db/tx.hpp"
#include "domain/unified_storage/san_inputs.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/backup/backup_common.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/callback_waiters.hpp"

namespace ndd::methods::backup {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::backup::dataset_create";
constexpr std::chrono::seconds kCreateWait{20};

using error::DispatcherError;
using error::VmError;
using nlohmann::json;
namespace us = domain::unified_storage;

}  // namespace

std::optional<std::string> BackupDatasetCreateParams::validate() const {
  std::vector<us::FieldRule> rules;
  if (auto r = us::length_rule("name", name, 1, 128)) rules.push_back(std::move(*r));
  // A hint of 0 passes here and later counts as no hint at all.
  if (size_hint_bytes && *size_hint_bytes < 0)
    rules.push_back({"size_hint_bytes", "range", json{{"min", 0}, {"value", *size_hint_bytes}}});
  if (rules.empty()) return std::nullopt;
  return us::render_rules(rules);
}

std::optional<std::int64_t> backup_space_required(std::optional<std::int64_t> hint) {
  if (!hint || *hint <= 0) return std::nullopt;
  // Dividing before multiplying keeps the product in range for any positive hint. A hint of 1050
  // gives 10 * 20 = 200 extra, so 1250 in total; a hint below 100 gets no extra.
  const std::int64_t extra = (*hint / 100) * 20;
  // The limit is tested by subtraction because adding first could overflow a signed integer, which
  // is undefined behaviour.
  if (*hint > std::numeric_limits<std::int64_t>::max() - extra) return std::numeric_limits<std::int64_t>::max();
  return *hint + extra;
}

boost::asio::awaitable<frame::MethodResult> dataset_create(frame::RouteContext& ctx, BackupDatasetCreateParams params) {
  if (auto on = backup_enabled(ctx); !on) co_return unexpected(std::move(on.error()));
  if (!is_valid_backup_name(params.name))
    co_return unexpected(DispatcherError(VmError::BackupDatasetInvalidPath(params.name)));
  const auto required = backup_space_required(params.size_hint_bytes);

  auto chosen = co_await ctx.db.with_connection(
      [&](db::Tx& tx) { return db::entities::storage::choose_backup_pool(tx, required); });
  // Two levels are unpacked: the outer one fails when the query fails, the inner one is empty when
  // no pool qualifies.
  if (!chosen) co_return unexpected(DispatcherError(VmError::BackupDbError(chosen.error().text())));
  if (!*chosen) co_return unexpected(DispatcherError(VmError::BackupDatasetNoPool()));
  const auto pool = std::move(**chosen);
  auto node = co_await ctx.db.with_connection(
      [&](db::Tx& tx) { return db::entities::node::find_node_by_id(tx, pool.current_node); });
  if (!node) co_return unexpected(DispatcherError(VmError::BackupDbError(node.error().text())));
  if (!*node) co_return unexpected(DispatcherError(VmError::BackupDatasetPoolUnavailable(pool.name)));

  const std::string area = fmt::format("{}/{}", pool.name, ".backup");
  const std::string dataset = fmt::format("{}/{}", area, params.name);
  // Parent before child: for pool "tank" and name "vm1" the calls create "tank/.backup" and then
  // "tank/.backup/vm1".
  for (const std::string* path : {&area, &dataset}) {
    auto outcome = co_await call_storage_and_wait(ctx, pool.current_node, "filesystems-create", "filesystems-create",
                                                  json{{"fs_name", *path}}, kCreateWait);
    if (!outcome) co_return unexpected(std::move(outcome.error()));
    // The area usually exists from an earlier create, so "already exists" lets the loop go on. The
    // same test covers the dataset itself.
    if (outcome->ok || is_already_exists_reply(outcome->reply)) continue;
    co_return unexpected(DispatcherError(VmError::BackupDatasetOpFailed(
        fmt::format("create '{}': {}", *path, storage_error_message(outcome->reply)))));
  }
  NLOG_INFO(kLogTarget, "backup-dataset-create: rpc_id={} dataset={} pool={} node={} free_bytes={}",
            ctx.request.id.to_string(), dataset, pool.name, pool.current_node, pool.free_bytes);
  co_return json{{"dataset_name", dataset}, {"node_ip", (*node)->hostname.value_or("")}, {"pool_name", pool.name}};
}

// The two creates run one after the other, each with its own 20 second wait, hence 40 seconds for
// the route. A further agent call in the handler would need a larger figure.
const frame::RouteRow kBackupDatasetCreateRoute =
    frame::route<&dataset_create>("backup-dataset-create", kLogTarget).waiting_for_agents(2 * kCreateWait);

}  // namespace ndd::methods::backup
