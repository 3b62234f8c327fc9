#include "methods/vm/vm_inventory.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "amqp/ranges.hpp"
#include "config/config.hpp"
#include "core/types/cluster_options.hpp"
#include "domain/vm/vi_fan_out.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/vm.hpp"
#include "stores/vi.hpp"
#include "zmq/cluster.hpp"

namespace ndd::methods::vm {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_inventory";

}  // namespace

boost::asio::awaitable<frame::MethodResult> vm_inventory(frame::RouteContext& ctx) {
  NLOG_DEBUG(kLogTarget, "vm-inventory: uid={}", ctx.caller.uid);
  const std::string rpc_id = ctx.request.id.to_string();
  const auto& config = ctx.config();
  const bool pool_agnostic = ctx.cluster_options().pool_agnostic_inventory;
  std::string method;
  std::vector<std::string> queues;
  if (!pool_agnostic) {
    method = "vm-inventory";
    // A base beyond the last pool gives no queue at all.
    if (auto range = amqp::pool_range(config.cluster_node_base, config.cluster_node_quantity,
                                      ctx.cluster_options().pools_per_node)) {
      for (auto n : range->numbers()) queues.push_back(amqp::numbered_name("v4_pool_z", n));
    }
  } else {
    method = "host-inventory";
    auto nodes = co_await zmq::query_node_status(config, rpc_id);
    if (!nodes) co_return std::unexpected(error::VmError::InventoryClusterStatusUnavailable());
    for (auto id : publish::collect_online_node_ids_unsigned(*nodes)) queues.push_back(publish::vi_node_queue(id));
  }
  const auto required = static_cast<std::int32_t>(queues.size());
  stores::ViRecord vi{.rpc_id = rpc_id,
                      .method = method,
                      .params = nlohmann::json::object(),
                      .reply = nlohmann::json{{"data", nlohmann::json::object()}},
                      .jobs_required = required};
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = method,
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .required = required};
  const auto queue_count = queues.size();
  auto sent = co_await ctx.relay(frame::Pending{std::move(job), std::move(vi)},
                                 domain::vm::ViFanOut({.method = method,
                                                       .queues = std::move(queues),
                                                       .pool_agnostic = pool_agnostic}));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  NLOG_INFO(kLogTarget, "vm-inventory: rpc_id={} method={} queues={} sent={} pool_agnostic={}", rpc_id, method,
            queue_count, *sent, pool_agnostic);
  co_return frame::Relayed{};
}

const frame::RouteRow kVmInventoryRoute = frame::route<&vm_inventory, VmInventoryParams>("vm-inventory", kLogTarget);

}  // namespace ndd::methods::vm
