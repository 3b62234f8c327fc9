#include "methods/vm/vm_backup_restore.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "core/types/cluster_options.hpp"
#include "db/entities/node/node.hpp"
#include "db/entities/storage/backup_pool.hpp"
#include "db/tx.hpp"
#include "domain/backup/transfer_rules.hpp"
#include "error/vm.hpp"
#include "frame/agent_call.hpp"
#include "frame/pending.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/power_common.hpp"
#include "nivaro_observability/log.hpp"
#include "placement/select_least_loaded_node.hpp"
#include "publish/message.hpp"
#include "publish/storage.hpp"
#include "stores/job.hpp"
#include "stores/snd_rcv_ports.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::vm {

using error::DispatcherError;
using error::VmError;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_backup_restore";
constexpr std::uint16_t kDefaultTimeout = 300;

DispatcherError no_node() { return VmError::BackupRestoreNoActiveNode(); }

// The address of a node's public network, without its prefix length.
std::string address_of(std::string_view inet) { return std::string(inet.substr(0, inet.find('/'))); }

std::string without_hyphens(std::string text) {
  std::erase(text, '-');
  return text;
}

}  // namespace

boost::asio::awaitable<frame::MethodResult> vm_backup_restore(frame::RouteContext& ctx, VmBackupRestoreParams p) {
  if (ctx.cluster_options().backup == 0) co_return unexpected(DispatcherError(VmError::BackupFeatureDisabled()));
  const std::string rpc_id = power::rpc_id_of(ctx);
  const std::uint16_t timeout = p.timeout.value_or(kDefaultTimeout);

  auto placed = co_await placement::select_least_loaded_node(ctx.db.pool(), ctx.config(), rpc_id, std::nullopt, 0, 0);
  if (!placed) {
    NLOG_WARN(kLogTarget, "vm-backup-restore: node selection failed: {}", placed.error().to_string());
    co_return unexpected(no_node());
  }
  const std::int32_t node = *placed;
  auto record = co_await ctx.db.with_connection([&](db::Tx& tx) { return db::entities::node::find_node_by_id(tx, node); });
  if (!record) co_return unexpected(DispatcherError(VmError::BackupDbError(record.error().text())));
  if (!*record) co_return unexpected(no_node());
  // What the client is told to send to is the node's host name; the import area records the
  // node's public address, which its inet column can hold.
  const std::string node_ip = (*record)->hostname.value_or("");
  const std::string local_ip = address_of((*record)->publicnet_inet);
  auto pool = co_await ctx.db.with_connection(
      [&](db::Tx& tx) { return db::entities::storage::fetch_restore_pool(tx, node); });
  if (!pool) co_return unexpected(DispatcherError(VmError::BackupDbError(pool.error().text())));
  if (!*pool) co_return unexpected(no_node());

  auto ports = ctx.port<domain::backup::SendReceivePorts>().pool();
  if (!ports) co_return unexpected(std::move(ports.error()));
  // Given back at once on every way out unless the command went out.
  auto lease = (*ports)->allocate_lease(node, rpc_id);
  if (!lease) co_return unexpected(std::move(lease.error()));
  const std::uint16_t port = lease->port();
  const std::string target_dataset = fmt::format("{}/.ndmp/.vm_V4/restore_{}", (*pool)->name, without_hyphens(rpc_id));

  const json body = publish::agent_request_body(
      rpc_id, "backup-receive", json{{"dataset_name", target_dataset}, {"port", port}, {"timeout", timeout}});
  auto message = publish::build_storage_command(ctx.config(), node, rpc_id, body);
  if (!message) co_return unexpected(std::move(message.error()));
  // The tenant a received VM description may name is the caller's: none kept for an unrestricted
  // caller, else the vDCs its grants cover.
  const auto scope = auth::granted_vdc_ids(ctx.grants);
  stores::ViRecord vi{.rpc_id = rpc_id,
                      .method = "vm-backup-restore",
                      .hw_version = 4,
                      .api_version = 4,
                      .params = json{{"target_dataset", target_dataset},
                                     {"node_id", node},
                                     {"node_ip", node_ip},
                                     {"local_ip", local_ip},
                                     {"pool_name", (*pool)->name},
                                     {"pool_guid", (*pool)->guid},
                                     {"vdc_scope", scope ? json(*scope) : json(nullptr)}},
                      .jobs_required = 1,
                      .pool_guid = (*pool)->guid,
                      .pool_name = (*pool)->name,
                      .snd_rcv_port = stores::SndRcvPort{node, port}};
  // Nobody is answered from it (the answer is this handler's): the job lets the frame own the
  // records' clean-up and names the one node whose agent may answer.
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = "vm-backup-restore",
                        .reply_to = "",
                        .sync = false,
                        .required = 1,
                        .node_list = {std::to_string(node)}};
  auto relayed = co_await ctx.relay(frame::Pending{std::move(job), std::move(vi)},
                                    frame::AgentCommand{frame::AgentPool::Storage, std::move(*message)});
  if (!relayed) co_return relayed;
  lease->keep();
  NLOG_INFO(kLogTarget, "vm-backup-restore: rpc_id={} node={} node_ip={} port={} target_dataset={} -> backup-recv relayed",
            rpc_id, node, node_ip, port, target_dataset);
  co_return frame::MethodValue::relayed_with(
      json{{"node_ip", node_ip}, {"port", port}, {"rpc_id", rpc_id}, {"target_dataset", target_dataset}});
}

const frame::RouteRow kVmBackupRestoreRoute = frame::route<&vm_backup_restore>("vm-backup-restore", kLogTarget);

}  // namespace ndd::methods::vm
