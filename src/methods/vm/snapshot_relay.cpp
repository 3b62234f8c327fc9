#include "methods/vm/snapshot_relay.hpp"

#include <map>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/summaries.hpp"
#include "db/pool.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "frame/pending.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/owned_vm_lock.hpp"
#include "methods/vm/power_common.hpp"
#include "nivaro_observability/log.hpp"
#include "params/record.hpp"
#include "publish/message.hpp"
#include "publish/storage.hpp"
#include "stores/job.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::vm::snapshots {

using error::DispatcherError;
using frame::TxFailure;
using nlohmann::json;
namespace vmdb = db::entities::vm;

namespace {

bool name_char(char c, bool dot) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (dot && c == '.');
}

DispatcherError failure(const TxFailure& f, const Errors& errors) {
  if (const auto* refused = std::get_if<DispatcherError>(&f.what)) return *refused;
  return errors.db(std::get<db::DbError>(f.what).text());
}

std::string short_name(const std::string& name) {
  const auto at = name.rfind('@');
  return at == std::string::npos ? name : name.substr(at + 1);
}

}  // namespace

std::optional<std::string> params_failures(std::int32_t vm_id, const std::string& snapshot_name, bool dot) {
  std::vector<std::string> lines;
  if (vm_id < 1) lines.push_back(params::range_failure("vm_id", 1, vm_id));
  const std::string value = json(snapshot_name).dump();
  std::vector<std::string> name_failures;
  if (snapshot_name.empty())
    name_failures.push_back(fmt::format("Validation error: length [{{\"min\": Number(1), \"value\": String({})}}]", value));
  const bool matches = !snapshot_name.empty() && std::ranges::all_of(snapshot_name, [dot](char c) { return name_char(c, dot); });
  if (!matches) name_failures.push_back(fmt::format("Validation error: regex [{{\"value\": String({})}}]", value));
  if (!name_failures.empty()) lines.push_back(fmt::format("snapshot_name: {}", fmt::join(name_failures, ", ")));
  if (lines.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(lines, "\n"));
}

boost::asio::awaitable<Result<vmdb::VmGetV4Row, DispatcherError>> fetch_v4_row(frame::RouteContext& ctx,
                                                                              std::int32_t vm_id,
                                                                              const Errors& errors) {
  const std::int32_t uid = ctx.caller.uid;
  const bool unrestricted = ctx.grants.is_global;
  auto row = co_await ctx.db.with_connection([&](db::Tx& tx) { return vmdb::fetch_vm_get_v4(tx, uid, vm_id, unrestricted); });
  if (!row) co_return unexpected(errors.vm_item(row.error().text()));
  if (!*row) co_return unexpected(errors.vm_item(fmt::format("VM {} not found", vm_id)));
  co_return std::move(**row);
}

boost::asio::awaitable<Result<NamedSnapshot, DispatcherError>> find_named_snapshot(frame::RouteContext& ctx,
                                                                                  std::int32_t vm_id,
                                                                                  const std::string& wanted,
                                                                                  const Errors& errors) {
  const std::int32_t uid = ctx.caller.uid;
  const bool unrestricted = ctx.grants.is_global;
  const auth::CallerGrants& grants = ctx.grants;
  auto found = co_await frame::method_tx(
      ctx.db, [&](const auto& f) { return failure(f, errors); },
      [&](db::Tx& tx) -> Result<NamedSnapshot, TxFailure> {
        auto rows = vmdb::fetch_vm_snapshot_for_user(tx, uid, vm_id, unrestricted);
        if (!rows) return unexpected(std::move(rows.error()));
        if (rows->empty()) return unexpected(errors.vm_not_found(vm_id));
        auto vdc = vmdb::fetch_vm_vdc(tx, vm_id);
        if (!vdc) return unexpected(std::move(vdc.error()));
        if (!*vdc) return unexpected(errors.vm_not_found(vm_id));
        if (!power::grants_allow_vdc(grants, **vdc)) return unexpected(DispatcherError(error::AccessDenied{}));
        // Rows come oldest first: a later snapshot takes over a short name an earlier one had.
        std::map<std::string, const vmdb::VmSnapshotAccessRow*> by_name;
        for (const auto& row : *rows) by_name[short_name(row.name)] = &row;
        const auto hit = by_name.find(wanted);
        if (hit == by_name.end()) return unexpected(errors.not_exists(wanted));
        if (!rows->back().consuming) return unexpected(errors.pool_not_consuming());
        const vmdb::VmSnapshotAccessRow& s = *hit->second;
        return NamedSnapshot{s.name, s.guid, s.crtime, rows->back().current_node, {}};
      },
      frame::TxMode::Connection);
  if (!found) co_return unexpected(std::move(found.error()));
  auto vm = co_await fetch_v4_row(ctx, vm_id, errors);
  if (!vm) co_return unexpected(std::move(vm.error()));
  if (!vm->hw_version || *vm->hw_version < 4) co_return unexpected(errors.hw_version_too_low());
  found->vm = std::move(*vm);
  co_return std::move(*found);
}

boost::asio::awaitable<Result<void, DispatcherError>> lock_vm(frame::RouteContext& ctx, std::int32_t vm_id,
                                                              const Errors& errors) {
  auto locked = co_await ctx.db.with_connection([&](db::Tx& tx) { return vmdb::fetch_vm_locked(tx, vm_id); });
  if (!locked) co_return unexpected(errors.db(locked.error().text()));
  if (*locked) co_return unexpected(errors.vm_locked());
  auto taken = co_await ctx.db.tx([&](db::Tx& tx) { return vmdb::try_lock_vm(tx, vm_id); });
  if (!taken) co_return unexpected(errors.db(taken.error().text()));
  if (!*taken) co_return unexpected(errors.vm_locked());
  // Registered before anything else is awaited: from here every way out releases the lock.
  release_vm_lock_on_failure(ctx, vm_id, UnlockFailureLine::ErrorPath);
  co_return Result<void, DispatcherError>{};
}

boost::asio::awaitable<Result<void, DispatcherError>> relay(frame::RouteContext& ctx, Command c) {
  const std::string rpc_id = power::rpc_id_of(ctx);
  const std::string method(ctx.method());
  const json body = publish::agent_request_body(rpc_id, method, std::move(c.agent_params));
  auto message = publish::build_storage_command(ctx.config(), c.node, rpc_id, body);
  if (!message) co_return unexpected(std::move(message.error()));
  stores::ViRecord vi{.rpc_id = rpc_id,
                      .method = method,
                      .hw_version = 4,
                      .api_version = 4,
                      .vm_id = c.vm_id,
                      .params = std::move(c.vi_params),
                      .jobs_required = 1,
                      .pool_guid = std::move(c.pool_guid),
                      .pool_name = std::move(c.pool_name)};
  // The job names the one node whose agent may answer, and the lock the request holds, which
  // its time-out releases.
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = method,
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .required = 1,
                        .node_list = {std::to_string(c.node)},
                        .vm_id = c.vm_id,
                        .vm_locked = true};
  const publish::AgentRequestMessage sent = *message;
  auto relayed = co_await ctx.relay(frame::Pending{std::move(job), std::move(vi)},
                                    frame::AgentCommand{frame::AgentPool::Storage, std::move(*message)});
  if (!relayed) co_return unexpected(std::move(relayed.error()));
  publish::log_storage_command(sent, c.node, rpc_id, body);
  co_return Result<void, DispatcherError>{};
}

}  // namespace ndd::methods::vm::snapshots
