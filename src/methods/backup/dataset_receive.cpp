/*
 * Prepares a node to receive a backup stream and tells the caller where to send it. The path names
 * the pool, the pool gives the node, and a waited-for stat proves the dataset exists before a port
 * is leased on that node. The receive command is then relayed together with job and vi records,
 * and the handler answers without waiting for the stream. The lease ties the steps together: it is
 * kept only after the relay succeeds, so an earlier exit gives the port back.
 */
#include "methods/backup/dataset_receive.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "domain/unified_storage/san_inputs.hpp"
#include "error/vm.hpp"
#include "frame/agent_call.hpp"
#include "frame/pending.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/backup/backup_common.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/message.hpp"
#include "publish/storage.hpp"
#include "stores/callback_waiters.hpp"
#include "stores/job.hpp"
#include "stores/snd_rcv_ports.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::backup {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::backup::dataset_receive";
// Handed to the agent as the receive's timeout; the handler itself does not wait this long.
constexpr std::uint16_t kDefaultTimeout = 300;
constexpr std::chrono::seconds kStatWait{20};

using error::DispatcherError;
using error::VmError;
using nlohmann::json;
namespace us = domain::unified_storage;

}  // namespace

std::optional<std::string> BackupDatasetReceiveParams::validate() const {
  // Only an empty name is refused here; the shape of the path is judged by
  // parse_backup_dataset_path in the handler.
  if (auto r = us::length_rule("dataset_name", dataset_name, 1, std::nullopt)) return us::render_rules({*r});
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> dataset_receive(frame::RouteContext& ctx,
                                                            BackupDatasetReceiveParams params) {
  if (auto on = backup_enabled(ctx); !on) co_return unexpected(std::move(on.error()));
  const std::string rpc_id = ctx.request.id.to_string();
  const std::uint16_t timeout = params.timeout.value_or(kDefaultTimeout);
  auto path = parse_backup_dataset_path(params.dataset_name);
  if (!path) co_return unexpected(std::move(path.error()));
  auto pool = co_await resolve_backup_pool(ctx, path->pool);
  if (!pool) co_return unexpected(std::move(pool.error()));

  // Done before the port is leased, so a missing dataset never ties up a port.
  auto stat = co_await call_storage_and_wait(ctx, pool->node_id, "backup-dataset-stat", "filesystems-get",
                                             json{{"fs_name", params.dataset_name}}, kStatWait);
  if (!stat) co_return unexpected(std::move(stat.error()));
  if (!stat->ok) {
    // A missing dataset gets its own error, so a caller can tell it from an agent that failed to
    // answer the question.
    if (is_not_found_reply(stat->reply))
      co_return unexpected(DispatcherError(VmError::BackupDatasetNotFound(params.dataset_name)));
    co_return unexpected(DispatcherError(VmError::BackupDatasetOpFailed(
        fmt::format("stat '{}': {}", params.dataset_name, storage_error_message(stat->reply)))));
  }

  auto ports = ctx.port<SendReceivePorts>().pool();
  if (!ports) co_return unexpected(std::move(ports.error()));
  // Given back at once on every way out unless the command went out.
  auto lease = (*ports)->allocate_lease(pool->node_id, rpc_id);
  if (!lease) co_return unexpected(std::move(lease.error()));
  // The same number goes into the agent command, the vi record and the answer; all three must
  // agree for the sender to meet the listener and for the port to be released later.
  const std::uint16_t port = lease->port();

  const json body = publish::agent_request_body(
      rpc_id, "backup-receive", json{{"dataset_name", params.dataset_name}, {"port", port}, {"timeout", timeout}});
  auto message = publish::build_storage_command(ctx.config(), pool->node_id, rpc_id, body);
  if (!message) co_return unexpected(std::move(message.error()));
  // The port is recorded with its node, the same pair the lease was taken for, because the record
  // outlives this coroutine and its lease object.
  stores::ViRecord vi{.rpc_id = rpc_id,
                      .method = "backup-dataset-receive",
                      .params = json{{"dataset_name", params.dataset_name}, {"node_id", pool->node_id}, {"port", port}},
                      .jobs_required = 1,
                      .pool_guid = pool->guid,
                      .pool_name = pool->name,
                      .snd_rcv_port = stores::SndRcvPort{pool->node_id, port}};
  // Nobody is answered from it (the answer is this handler's): the job only lets the frame own
  // the records' clean-up and tell a late confirm from a command that never went out.
  stores::JobRecord job{.rpc_id = rpc_id, .method = "backup-dataset-receive", .reply_to = "", .sync = false,
                        .required = 1};
  auto relayed = co_await ctx.relay(frame::Pending{std::move(job), std::move(vi)},
                                    frame::AgentCommand{frame::AgentPool::Storage, std::move(*message)});
  // Leaving here destroys the lease while it is still unkept, which returns the port.
  if (!relayed) co_return relayed;
  // From here the port belongs to the running receive. Calling this before the relay had succeeded
  // would leave the port reserved for a command that never went out.
  lease->keep();
  NLOG_INFO(kLogTarget, "backup-dataset-receive: rpc_id={} dataset={} node={} node_ip={} port={} -> backup-receive relayed",
            rpc_id, params.dataset_name, pool->node_id, pool->node_hostname, port);
  co_return frame::MethodValue::relayed_with(
      json{{"node_ip", pool->node_hostname}, {"port", port}, {"rpc_id", rpc_id}});
}

// Covers the stat alone, the one agent reply the handler waits for.
const frame::RouteRow kBackupDatasetReceiveRoute =
    frame::route<&dataset_receive>("backup-dataset-receive", kLogTarget).waiting_for_agents(kStatWait);

}  // namespace ndd::methods::backup
