#include "methods/vm/relayed_setting.hpp"

#include <fmt/format.h>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "config/config.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/views.hpp"
#include "db/pool.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/power_common.hpp"
#include "methods/vm/vm_targets.hpp"
#include "publish/message.hpp"
#include "publish/vm.hpp"
#include "publish/vm_item.hpp"
#include "stores/contexts/vm.hpp"
#include "stores/job.hpp"
#include "stores/vi.hpp"

namespace ndd::methods::vm {

using frame::TxFailure;
using error::DispatcherError;
using nlohmann::json;
namespace vmdb = db::entities::vm;

boost::asio::awaitable<Result<SettingSent, DispatcherError>> relay_setting(
    frame::RouteContext& ctx, SettingCommand c, const stores::contexts::PrevVmSetting& previous, bool locked) {
  auto view = co_await power::load_agent_view(ctx, c.vm_id, c.item_error);
  if (!view) co_return unexpected(std::move(view.error()));
  // The value written stays: the answer is a success, which keeps it.
  if (c.offline_message && view->row.status_id == 1)
    co_return SettingSent{std::nullopt, json{{"message", std::move(*c.offline_message)}}};
  json item = publish::build_vm_agent_item(view->row, view->ports, view->disks);
  json params = std::move(c.params);
  if (c.rhost && c.unpooled_item_when_bound) {
    item.erase("pool");
    item.erase("pool_name");
  }
  params["item"] = std::move(item);
  if (c.rhost && c.node_id_when_bound) params["node_id"] = *c.rhost;

  // The node first: a VM no node serves leaves no pending records behind.
  auto node = co_await ctx.port<VmTargets>().pool_node(c.rhost, view->row.pool_name.value_or(""));
  if (!node) co_return unexpected(std::move(node.error()));
  const std::string rpc_id = ctx.request.id.to_string();
  auto message = publish::vi_node_message(ctx.config(), *node, rpc_id,
                                          publish::agent_request_body(rpc_id, ctx.method(), std::move(params)));
  if (!message) co_return unexpected(std::move(message.error()));
  json carrier = c.carrier ? std::move(*c.carrier) : json{{"vm_id", c.vm_id}};
  stores::contexts::attach_prev_vm_setting(carrier, previous);
  stores::ViRecord vi{.rpc_id = rpc_id,
                      .method = std::string(ctx.method()),
                      .vm_id = c.vm_id,
                      .params = std::move(carrier),
                      .jobs_required = 1,
                      .pool_guid = view->row.pool,
                      .pool_name = view->row.pool_name.value_or("")};
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = std::string(ctx.method()),
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .required = 1};
  if (locked) {
    job.vm_id = c.vm_id;
    job.vm_locked = true;
  }
  // The frame removes both records again when the store or the publish fails.
  auto sent = co_await ctx.relay(frame::Pending{std::move(job), std::move(vi)},
                                 frame::AgentCommand{frame::AgentPool::Vm, std::move(*message)});
  if (!sent) co_return unexpected(std::move(sent.error()));
  co_return SettingSent{*node, json()};
}

std::string range_failure(std::string_view field, std::int64_t min, std::int64_t max, std::int64_t value) {
  return fmt::format(
      "{}: Validation error: range [{{\"max\": Number({}.0), \"min\": Number({}.0), \"value\": Number({})}}]", field,
      max, min, value);
}

std::optional<std::string> joined_failures(std::initializer_list<std::optional<std::string>> failures) {
  std::string out;
  for (const auto& f : failures) {
    if (!f) continue;
    if (!out.empty()) out += '\n';
    out += *f;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace ndd::methods::vm
