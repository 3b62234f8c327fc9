#include "methods/vm/vm_backup_send.hpp"

#include <charconv>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "core/types/cluster_options.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/entities/vm/views.hpp"
#include "db/tx.hpp"
#include "domain/backup/transfer_rules.hpp"
#include "error/vm.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "frame/pending.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/migration_guard.hpp"
#include "methods/vm/power_common.hpp"
#include "methods/vm/snapshot_relay.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/message.hpp"
#include "publish/storage.hpp"
#include "stores/job.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::vm {

using error::DispatcherError;
using error::VmError;
using nlohmann::json;
using nivaro_observability::Level;
namespace vmdb = db::entities::vm;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_backup_send";
constexpr int kAgentTimeout = 30;

DispatcherError db_error(std::string text) { return VmError::BackupDbError(std::move(text)); }
DispatcherError not_found() { return VmError::BackupSendVmNotFound(); }

// The lock's refusals, as the snapshot methods' lock step reports them.
const snapshots::Errors kLockErrors{
    .db = [](std::string text) -> DispatcherError { return db_error(std::move(text)); },
    .vm_not_found = [](std::int32_t) -> DispatcherError { return not_found(); },
    .not_exists = nullptr,
    .pool_not_consuming = []() -> DispatcherError { return VmError::BackupSendPoolNotConsuming(); },
    .vm_item = [](std::string text) -> DispatcherError { return db_error(std::move(text)); },
    .hw_version_too_low = nullptr,
    .vm_locked = []() -> DispatcherError { return VmError::BackupSendVmLocked(); },
};

}  // namespace

std::optional<std::string> VmBackupSendParams::validate() const {
  std::vector<std::string> lines;
  if (vm_id < 1) lines.push_back(params::range_failure("vm_id", 1, vm_id));
  if (target_ip.empty())
    lines.push_back(R"(target_ip: Validation error: length [{"min": Number(1), "value": String("")}])");
  if (lines.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(lines, "\n"));
}

boost::asio::awaitable<frame::MethodResult> vm_backup_send(frame::RouteContext& ctx, VmBackupSendParams p) {
  if (ctx.cluster_options().backup == 0) co_return unexpected(DispatcherError(VmError::BackupFeatureDisabled()));
  if (auto guard = co_await ensure_no_active_migration(ctx.db, p.vm_id); !guard)
    co_return unexpected(std::move(guard.error()));
  // The stream goes only to an address or a node of the cluster, on a send-receive port.
  if (auto allowed = co_await domain::backup::check_send_target(ctx, p.target_ip, p.target_port); !allowed)
    co_return unexpected(std::move(allowed.error()));
  const std::string rpc_id = power::rpc_id_of(ctx);

  const std::int32_t uid = ctx.caller.uid;
  const bool unrestricted = ctx.grants.is_global;
  auto found = co_await ctx.db.with_connection(
      [&](db::Tx& tx) { return vmdb::fetch_vm_get_v4(tx, uid, p.vm_id, unrestricted); });
  if (!found) co_return unexpected(db_error(found.error().text()));
  // A VM the caller may not act on is answered as one that does not exist.
  if (!*found || !power::grants_allow_vdc(ctx.grants, (*found)->vdc) || !(*found)->root_dataset_name)
    co_return unexpected(not_found());
  const vmdb::VmGetV4Row& vm = **found;
  const std::string dataset = *vm.root_dataset_name;

  std::uint64_t pool_number = 0;
  const auto* end = vm.pool.data() + vm.pool.size();
  if (const auto parsed = std::from_chars(vm.pool.data(), end, pool_number); parsed.ec != std::errc{} || parsed.ptr != end)
    co_return unexpected(db_error(fmt::format("pool guid is not a number: {}", vm.pool)));
  const std::string pool_guid = std::to_string(pool_number);
  auto pool = co_await ctx.db.with_connection(
      [&](db::Tx& tx) { return db::entities::storage::fetch_pool_brief(tx, pool_guid); });
  if (!pool) co_return unexpected(db_error(pool.error().text()));
  if (!*pool) co_return unexpected(not_found());
  if (!(*pool)->consuming.value_or(false) || !(*pool)->current_node)
    co_return unexpected(DispatcherError(VmError::BackupSendPoolNotConsuming()));
  const std::int32_t node = *(*pool)->current_node;
  if (vm.locked.value_or(false)) co_return unexpected(DispatcherError(VmError::BackupSendVmLocked()));

  // From here every failure releases the lock (the frame's undo step).
  if (auto locked = co_await snapshots::lock_vm(ctx, p.vm_id, kLockErrors); !locked)
    co_return unexpected(std::move(locked.error()));

  json agent_params{{"dataset_name", dataset},
                    {"host", p.target_ip},
                    {"port", p.target_port},
                    {"timeout", kAgentTimeout},
                    {"type", "dataset"}};
  if (p.parent_snap) agent_params["parent"] = *p.parent_snap;
  const json body = publish::agent_request_body(rpc_id, "backup-send", std::move(agent_params));
  auto message = publish::build_storage_command(ctx.config(), node, rpc_id, body);
  if (!message) co_return unexpected(std::move(message.error()));
  stores::ViRecord vi{.rpc_id = rpc_id,
                      .method = "vm-backup-send",
                      .hw_version = 4,
                      .api_version = 4,
                      .vm_id = p.vm_id,
                      .params = json{{"dataset_name", dataset},
                                     {"node_id", node},
                                     {"parent_snap", p.parent_snap ? json(*p.parent_snap) : json(nullptr)}}};
  // The job names the one node whose agent may answer and the lock the request holds, which the
  // reply area, or the request's time-out, releases.
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = "vm-backup-send",
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .required = 1,
                        .node_list = {std::to_string(node)},
                        .vm_id = p.vm_id,
                        .vm_locked = true};
  // A failed store or publish removes both records again, so no reply can unlock or answer twice.
  auto relayed = co_await ctx.relay(frame::Pending{std::move(job), std::move(vi)},
                                    frame::AgentCommand{frame::AgentPool::Storage, std::move(*message)});
  if (!relayed) co_return relayed;
  NLOG_WITH(Level::Info, kLogTarget,
            ({{"rpc_id", rpc_id},
              {"vm_id", std::int64_t{p.vm_id}},
              {"node", std::int64_t{node}},
              {"dataset", dataset},
              {"parent", p.parent_snap.value_or("")}}),
            "vm-backup-send: backup-send relayed");
  co_return relayed;
}

const frame::RouteRow kVmBackupSendRoute = frame::route<&vm_backup_send>("vm-backup-send", kLogTarget);

}  // namespace ndd::methods::vm
