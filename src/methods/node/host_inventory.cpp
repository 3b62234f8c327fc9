#include "methods/node/host_inventory.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "config/config.hpp"
#include "domain/vm/vi_fan_out.hpp"
#include "frame/agent_call.hpp"
#include "error/node.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/vm.hpp"
#include "stores/vi.hpp"
#include "zmq/cluster.hpp"

namespace ndd::methods::node {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::node::host_inventory";
constexpr std::string_view kMethod = "host-inventory";

}  // namespace

boost::asio::awaitable<frame::MethodResult> host_inventory(frame::RouteContext& ctx) {
  if (auto allowed = frame::require_unrestricted(ctx, error::AccessDenied{}); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  const auto& config = ctx.config();
  const std::string rpc_id = ctx.request.id.to_string();
  auto nodes = co_await zmq::query_node_status(config, rpc_id);
  if (!nodes) co_return std::unexpected(error::NodeError::HostInventoryClusterUnavailable());
  const auto ids = publish::collect_online_node_ids_unsigned(*nodes);
  std::vector<std::string> queues;
  queues.reserve(ids.size());
  for (auto id : ids) queues.push_back(publish::vi_node_queue(id));
  // No node to ask: nothing would ever answer, so the (empty) inventory is the answer now.
  if (queues.empty()) {
    NLOG_INFO(kLogTarget, "host-inventory: rpc_id={} queues=0 sent=0, answered at once", rpc_id);
    co_return nlohmann::json::object();
  }
  const auto required = static_cast<std::int32_t>(queues.size());
  // The nodes asked: what the reply area checks the reported VMs against.
  stores::ViRecord vi{.rpc_id = rpc_id,
                      .method = std::string(kMethod),
                      .params = nlohmann::json{{"online_node_ids", ids}},
                      .reply = nlohmann::json{{"data", nlohmann::json::object()}},
                      .jobs_required = required};
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = std::string(kMethod),
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .required = required};
  const auto queue_count = queues.size();
  auto sent = co_await ctx.relay(frame::Pending{std::move(job), std::move(vi)},
                                 domain::vm::ViFanOut({.method = std::string(kMethod),
                                                       .queues = std::move(queues),
                                                       .pool_agnostic = true}));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  NLOG_INFO(kLogTarget, "host-inventory: rpc_id={} queues={} sent={}", rpc_id, queue_count, *sent);
  co_return frame::Relayed{};
}

const frame::RouteRow kHostInventoryRoute = frame::route<&host_inventory>("host-inventory", kLogTarget);

}  // namespace ndd::methods::node
