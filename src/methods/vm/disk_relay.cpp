/*
 * Common steps for requests that lock a VM and send a command to a storage agent: input helpers,
 * taking the lock, building the job and VM request records, and relaying them with the command.
 * The lock comes first and arms its own release on failure; a job built with locked set then
 * records that lock. The relay function does no unlocking itself and relies on that armed release
 * when it returns an error.
 */
#include "methods/vm/disk_relay.hpp"

#include <fmt/format.h>

#include "amqp/message_context.hpp"
#include "config/config.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/pool.hpp"
#include "frame/agent_call.hpp"
#include "frame/cleanup.hpp"
#include "frame/pending.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/owned_vm_lock.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/storage.hpp"
#include "stores/job.hpp"
#include "stores/pending_context.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::vm {

using error::DispatcherError;
namespace vmdb = db::entities::vm;

// The number stays text and is never converted, so no integer type limits its length.
std::optional<std::string> disk_guid_decimal(std::string_view text) {
  if (!stores::pending::is_decimal_text(text)) return std::nullopt;
  return std::string(text);
}

// The doubled braces are format escapes. For the field "name" the result is: name: Validation
// error: length [{"min": Number(1), "value": String("")}]
std::string empty_text_failure(std::string_view field) {
  return fmt::format(R"({}: Validation error: length [{{"min": Number(1), "value": String("")}}])", field);
}

// Database failures go through the caller's db_error, so each method reports them as its own
// error; locked is the ready-made answer for a VM that is already held.
boost::asio::awaitable<Result<void, DispatcherError>> lock_vm_for_request(frame::RouteContext& ctx,
                                                                          std::int32_t vm_id,
                                                                          DispatcherError (*db_error)(std::string),
                                                                          DispatcherError locked) {
  using R = Result<void, DispatcherError>;
  auto held = co_await ctx.db.with_connection([&](db::Tx& tx) { return vmdb::fetch_vm_locked(tx, vm_id); });
  if (!held) co_return R(unexpected(db_error(held.error().text())));
  if (*held) co_return R(unexpected(std::move(locked)));
  // The read above only gives an early answer. Another request may take the lock between the two
  // calls, so the result of this attempt decides, and losing that race gives the same answer as
  // finding the VM locked.
  auto taken = co_await ctx.db.with_connection([&](db::Tx& tx) { return vmdb::try_lock_vm(tx, vm_id); });
  if (!taken) co_return R(unexpected(db_error(taken.error().text())));
  if (!*taken) co_return R(unexpected(std::move(locked)));
  // From here the lock is this request's: every failure releases it, a cancelled handler's
  // through the task group.
  release_vm_lock_on_failure(ctx, vm_id, UnlockFailureLine::ErrorPath);
  co_return R{};
}

boost::asio::awaitable<Result<void, DispatcherError>> relay_to_storage(frame::RouteContext& ctx, std::int32_t node,
                                                                      const nlohmann::json& body,
                                                                      stores::JobRecord job, stores::ViRecord vi) {
  using R = Result<void, DispatcherError>;
  const std::string rpc_id = ctx.request.id.to_string();
  auto message = publish::build_storage_command(ctx.config(), node, rpc_id, body);
  if (!message) co_return R(unexpected(std::move(message.error())));
  // The relay consumes the message, so a copy is kept for the log line, which is written only
  // after a successful send.
  const publish::AgentRequestMessage sent = *message;
  auto relayed = co_await ctx.relay(frame::Pending{std::move(job), std::move(vi)},
                                    frame::AgentCommand{frame::AgentPool::Storage, std::move(*message),
                                                        publish::kStorageTexts});
  if (!relayed) co_return R(unexpected(std::move(relayed.error())));
  publish::log_storage_command(sent, node, rpc_id, body);
  co_return R{};
}

// A request without a reply queue is recorded with an empty reply_to.
stores::JobRecord disk_job(const frame::RouteContext& ctx, std::int32_t vm_id, bool locked) {
  stores::JobRecord job{.rpc_id = ctx.request.id.to_string(),
                        .method = std::string(ctx.method()),
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .processed = 0,
                        .required = 1,
                        .errors = 0};
  // The VM is named in the job only together with its lock; for an unlocked request both fields
  // keep their defaults, so the record claims no lock that was not taken.
  if (locked) {
    job.vm_id = vm_id;
    job.vm_locked = true;
  }
  return job;
}

// Params are stored exactly as passed in, with no masking here, so a caller must remove whatever
// the record should not keep. The rpc_id is the same request id as in disk_job, which lets the two
// records be matched.
stores::ViRecord disk_vi(const frame::RouteContext& ctx, std::int32_t vm_id, nlohmann::json params,
                         std::optional<std::string> pool_guid, std::optional<std::string> pool_name) {
  return stores::ViRecord{.rpc_id = ctx.request.id.to_string(),
                          .method = std::string(ctx.method()),
                          .hw_version = 4,
                          .api_version = 4,
                          .vm_id = vm_id,
                          .params = std::move(params),
                          .jobs_processed = 0,
                          .jobs_required = 1,
                          .jobs_done = 0,
                          .jobs2run = 0,
                          .pool_guid = std::move(pool_guid),
                          .pool_name = std::move(pool_name)};
}

}  // namespace ndd::methods::vm
