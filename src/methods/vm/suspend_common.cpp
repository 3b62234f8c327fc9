#include "methods/vm/suspend_common.hpp"

#include <fmt/format.h>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "config/config.hpp"
#include "core/types/cluster_options.hpp"
#include "db/entities/vm/admin_status.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/views.hpp"
#include "db/pool.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/owned_vm_lock.hpp"
#include "methods/vm/power_common.hpp"
#include "domain/vm/speculative_claim.hpp"
#include "methods/vm/vm_targets.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/message.hpp"
#include "publish/vm.hpp"
#include "publish/vm_item.hpp"
#include "stores/contexts/vm.hpp"
#include "stores/job.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::vm::suspend {

using frame::TxFailure;
using error::DispatcherError;
using nlohmann::json;
namespace vmdb = db::entities::vm;

DispatcherError tx_failure(const TxFailure& failure, DispatcherError (*db_error)(std::string)) {
  if (const auto* refused = std::get_if<DispatcherError>(&failure.what)) return *refused;
  return db_error(std::get<db::DbError>(failure.what).text());
}

void undo_lock_and_claim(frame::RouteContext& ctx, std::int32_t vm_id, std::int32_t claimed_status,
                         const std::optional<vmdb::VmWantedState>& claim, std::int32_t restore_status) {
  // Registered first, run last: the lock goes first, then the wanted state goes back while it
  // still holds.
  if (claim) {
    const LockedVm vm{ctx.log_target(), ctx.method(), vm_id};
    domain::vm::revert_claim_on_failure(ctx, vm_id, claimed_status, *claim, [vm, restore_status](domain::vm::RevertOutcome outcome) {
      switch (outcome) {
        case domain::vm::RevertOutcome::Reverted:
          NLOG_DEBUG(vm.log_target, "{}: admin status reverted to {} on error path vm_id={}", vm.method,
                     restore_status, vm.vm_id);
          break;
        case domain::vm::RevertOutcome::Superseded:
          NLOG_DEBUG(vm.log_target, "{}: admin status not in {} on error path, left as is vm_id={}", vm.method,
                     vmdb::method_admin_status_code(vm.method), vm.vm_id);
          break;
        case domain::vm::RevertOutcome::Failed: break;  // logged by the revert, retried by the task group
      }
    });
  }
  release_vm_lock_on_failure(ctx, vm_id);
}

std::string prev_status_context(std::int32_t status, std::optional<std::int32_t> rhost,
                                std::optional<std::int32_t> last_node, bool with_binding) {
  if (with_binding)
    return stores::pending::encode_context(stores::contexts::PrevAdminStatusContext{
        status, stores::contexts::PrevNodeBinding{.rhost = rhost, .last_node = last_node}});
  return nlohmann::ordered_json{{"prev_admin_status", status}}.dump();
}

bool feature_enabled(const frame::RouteContext& ctx) { return ctx.cluster_options().suspend_resume; }

bool is_pool_name(std::string_view name) noexcept {
  if (name.size() != 3 && name.size() != 4) return false;
  if (name[0] != 'z') return false;
  for (char ch : name.substr(1))
    if (ch < '0' || ch > '9') return false;
  return true;
}

boost::asio::awaitable<frame::MethodResult> relay_vm_command(frame::RouteContext& ctx, VmCommand c) {
  auto view = co_await power::load_agent_view(ctx, c.vm_id, c.item_error);
  if (!view) co_return unexpected(std::move(view.error()));
  json item = publish::build_vm_agent_item(view->row, view->ports, view->disks, std::nullopt);
  json params = json::object();
  if (c.remote_node) {
    co_await power::adapt_item_for_remote(ctx, item, *c.remote_node);
    params["node_id"] = *c.remote_node;
  }
  params["item"] = std::move(item);

  // The node before any record: a VM no node serves leaves nothing behind.
  std::int32_t node = 0;
  if (c.node) {
    node = *c.node;
  } else {
    auto served = co_await ctx.port<VmTargets>().pool_node(std::nullopt, view->row.pool_name.value_or(""));
    if (!served) co_return unexpected(std::move(served.error()));
    node = *served;
  }
  const std::string rpc_id = ctx.request.id.to_string();
  auto message = publish::vi_node_message(ctx.config(), node, rpc_id,
                                          publish::agent_request_body(rpc_id, ctx.method(), std::move(params)));
  if (!message) co_return unexpected(std::move(message.error()));
  stores::ViRecord vi{.rpc_id = rpc_id,
                      .method = std::string(ctx.method()),
                      .vm_id = c.vm_id,
                      .params = std::move(c.vi_params),
                      .jobs_required = 1,
                      .pool_guid = view->row.pool,
                      .pool_name = view->row.pool_name.value_or("")};
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = std::string(ctx.method()),
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .required = 1,
                        .internal = c.context,
                        .vm_id = c.vm_id,
                        .vm_locked = true};
  // The frame removes both records again when a store or the publish fails.
  auto sent = co_await ctx.relay(frame::Pending{std::move(job), std::move(vi)},
                                 frame::AgentCommand{frame::AgentPool::Vm, std::move(*message)});
  if (!sent) co_return sent;
  NLOG_INFO(ctx.log_target(), "{}: rpc_id={} vm_id={} → relayed to node={}", ctx.method(), rpc_id, c.vm_id, node);
  co_return sent;
}

boost::asio::awaitable<frame::MethodResult> relay_pool_command(frame::RouteContext& ctx, PoolCommand c) {
  auto node = co_await ctx.port<VmTargets>().pool_node(std::nullopt, c.pool_name);
  if (!node) co_return unexpected(std::move(node.error()));
  const std::string rpc_id = ctx.request.id.to_string();
  auto message = publish::vi_node_message(ctx.config(), *node, rpc_id,
                                          publish::agent_request_body(rpc_id, ctx.method(), std::move(c.params)));
  if (!message) co_return unexpected(std::move(message.error()));
  stores::ViRecord vi{.rpc_id = rpc_id,
                      .method = std::string(ctx.method()),
                      .params = json{{"pool_name", c.pool_name}},
                      .jobs_required = 1,
                      .pool_name = c.pool_name};
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = std::string(ctx.method()),
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .required = 1};
  auto sent = co_await ctx.relay(frame::Pending{std::move(job), std::move(vi)},
                                 frame::AgentCommand{frame::AgentPool::Vm, std::move(*message)});
  if (!sent) co_return sent;
  NLOG_INFO(ctx.log_target(), "{}: rpc_id={} pool_name={} → relayed", ctx.method(), rpc_id, c.pool_name);
  co_return sent;
}

}  // namespace ndd::methods::vm::suspend
