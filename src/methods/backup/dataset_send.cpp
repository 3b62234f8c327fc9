/*
 * Starts the sending of a dataset snapshot to another host and leaves the outcome to the reply
 * path. Names are checked first, then the target host and port, then the pool is resolved to the
 * node whose agent does the sending. The command is relayed with a job and a vi record, and the
 * handler returns the relay's own result instead of a finished answer. Unlike the receive side,
 * the job carries the client's reply address, since the client is answered from it later.
 */
#include "methods/backup/dataset_send.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "domain/backup/transfer_rules.hpp"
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
#include "stores/job.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::backup {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::backup::dataset_send";
// Used when the request names no timeout, and passed on to the agent; nothing in this handler
// waits for it.
constexpr std::uint16_t kDefaultTimeout = 30;

using error::DispatcherError;
using error::VmError;
using nlohmann::json;
namespace us = domain::unified_storage;

}  // namespace

std::optional<std::string> BackupDatasetSendParams::validate() const {
  // Failures are gathered so that one answer names every bad field. The optional parent has no
  // rule here; the handler checks it.
  std::vector<us::FieldRule> rules;
  if (auto r = us::length_rule("current", current, 1, 128)) rules.push_back(std::move(*r));
  if (auto r = us::length_rule("dataset_name", dataset_name, 1, std::nullopt)) rules.push_back(std::move(*r));
  if (auto r = us::length_rule("host", host, 1, std::nullopt)) rules.push_back(std::move(*r));
  if (rules.empty()) return std::nullopt;
  return us::render_rules(rules);
}

boost::asio::awaitable<frame::MethodResult> dataset_send(frame::RouteContext& ctx, BackupDatasetSendParams params) {
  if (auto on = backup_enabled(ctx); !on) co_return unexpected(std::move(on.error()));
  const std::string rpc_id = ctx.request.id.to_string();
  auto path = parse_backup_dataset_path(params.dataset_name);
  if (!path) co_return unexpected(std::move(path.error()));
  // The length rule has only bounded the size of this name; its characters are judged here, before
  // it goes into an agent command.
  if (!is_valid_backup_name(params.current))
    co_return unexpected(DispatcherError(VmError::BackupDatasetInvalidPath(params.current)));
  // An absent parent is fine, but one that is given must pass the same name check as current.
  if (params.parent && !is_valid_backup_name(*params.parent))
    co_return unexpected(DispatcherError(VmError::BackupDatasetInvalidPath(*params.parent)));
  // Must stay ahead of the relay: once the command is out, the agent connects to whatever host and
  // port it was given.
  if (auto allowed = co_await domain::backup::check_send_target(ctx, params.host, params.port); !allowed)
    co_return unexpected(std::move(allowed.error()));
  auto pool = co_await resolve_backup_pool(ctx, path->pool);
  if (!pool) co_return unexpected(std::move(pool.error()));

  json send_params{{"current", params.current},
                   {"dataset_name", params.dataset_name},
                   {"host", params.host},
                   {"port", params.port},
                   {"timeout", params.timeout.value_or(kDefaultTimeout)},
                   {"type", "dataset"}};
  // The key is added only when a parent was given, so the agent sees a missing key and not a null.
  if (params.parent) send_params["parent"] = *params.parent;
  const json body = publish::agent_request_body(rpc_id, "backup-send", std::move(send_params));
  auto message = publish::build_storage_command(ctx.config(), pool->node_id, rpc_id, body);
  if (!message) co_return unexpected(std::move(message.error()));

  // The node the command goes to is the one whose reply may finish it.
  stores::ViRecord vi{.rpc_id = rpc_id,
                      .method = "backup-dataset-send",
                      .params = json{{"dataset_name", params.dataset_name},
                                     {"current", params.current},
                                     {"node_id", pool->node_id}},
                      .jobs_required = 1,
                      .pool_guid = pool->guid,
                      .pool_name = pool->name};
  // The reply address and sync flag are copied from the request because the answer is sent after
  // this coroutine has ended. An absent reply address is stored as an empty string.
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = "backup-dataset-send",
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .required = 1};
  auto relayed = co_await ctx.relay(frame::Pending{std::move(job), std::move(vi)},
                                    frame::AgentCommand{frame::AgentPool::Storage, std::move(*message)});
  // A failed relay is returned unchanged, before the log line that would claim the command went
  // out.
  if (!relayed) co_return relayed;
  NLOG_INFO(kLogTarget, "backup-dataset-send: rpc_id={} dataset={} current={} -> {}:{} node={} backup-send relayed",
            rpc_id, params.dataset_name, params.current, params.host, params.port, pool->node_id);
  co_return relayed;
}

// No agent wait is declared, since the handler relays the command and returns without awaiting an
// agent reply.
const frame::RouteRow kBackupDatasetSendRoute = frame::route<&dataset_send>("backup-dataset-send", kLogTarget);

}  // namespace ndd::methods::backup
