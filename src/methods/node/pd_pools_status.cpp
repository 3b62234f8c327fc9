#include "methods/node/pd_pools_status.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/runtime/side_by_side.hpp"
#include "core/types/cluster_options.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "error/node.hpp"
#include "frame/route_row.hpp"
#include "methods/node/pd_disk.hpp"
#include "nivaro_observability/log.hpp"
#include "zmq/cluster.hpp"

namespace ndd::methods::node {

namespace asio = boost::asio;
using error::DispatcherError;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::node::pd_pools_status";

struct Ask {
  std::int32_t node = 0;
  std::optional<Result<stores::CallbackOutcome, DispatcherError>> outcome;
};

// One node's question; its job and waiter live only for this call.
asio::awaitable<void> ask_pools_status(frame::RouteContext& ctx, const std::string& rpc_id, Ask& ask) {
  ask.outcome.emplace(co_await ask_node(ctx, ask.node, fmt::format("{}-pps-{}", rpc_id, ask.node), "pd-pools-status",
                                        "pools_status", json::object(), kPoolsStatusWait));
}

}  // namespace

json tag_pool_status_entry(std::int32_t node_id, const json& entry) {
  json out = entry;
  if (out.is_object() && !out.contains("node")) {
    const auto depth = out.find("depth");
    if (depth != out.end() && depth->is_number_integer() && depth->get<std::int64_t>() == 0) out["node"] = node_id;
  }
  return out;
}

json degraded_pool_row(std::int32_t node_id) { return json{{"depth", 0}, {"health", "UNAVAILABLE"}, {"node", node_id}}; }

json pool_status_rows(std::int32_t node_id, const json& reply) {
  const json::json_pointer code_at("/result/code"), data_at("/result/data");
  if (reply.is_object() && reply.contains(code_at) && reply.contains(data_at)) {
    const json& code = reply.at(code_at);
    const json& data = reply.at(data_at);
    if (code.is_number_integer() && code.get<std::int64_t>() == 1 && data.is_array()) {
      json rows = json::array();
      for (const auto& entry : data) rows.push_back(tag_pool_status_entry(node_id, entry));
      return rows;
    }
  }
  return json::array({degraded_pool_row(node_id)});
}

std::optional<std::string> PdPoolsStatusParams::validate() const { return node_id_failure(node_id); }

Result<PdPoolsStatusParams, error::DispatcherError> PdPoolsStatusParams::parse(const jsonrpc::JsonRpcRequest& request) {
  return parse_pd_params<PdPoolsStatusParams>(request);
}

asio::awaitable<frame::MethodResult> pd_pools_status(frame::RouteContext& ctx, PdPoolsStatusParams params) {
  const std::string rpc_id = ctx.request.id.to_string();
  NLOG_DEBUG(kLogTarget, "pd-pools-status: uid={} node_id={}", ctx.caller.uid,
             params.node_id ? std::to_string(*params.node_id) : std::string());
  if (ctx.cluster_options().physical_disc_management == 0)
    co_return unexpected(error::NodeError::PdPoolsStatusFeatureDisabled());

  std::vector<Ask> asks;
  std::vector<std::int32_t> unavailable;
  if (params.node_id) {
    asks.push_back({*params.node_id, std::nullopt});
  } else {
    auto nodes = co_await zmq::query_node_status(ctx.config(), rpc_id);
    if (!nodes) co_return unexpected(error::NodeError::PdPoolsStatusClusterUnavailable());
    for (const auto& node : *nodes) {
      if (!node.enabled) continue;
      if (node.state == "ONLINE") asks.push_back({node.id, std::nullopt});
      else unavailable.push_back(node.id);
    }
  }

  // Every question ends (its job and waiter gone) before the answers are read, a cancelled one too.
  co_await core::runtime::side_by_side(asks, [&](Ask& ask) { return ask_pools_status(ctx, rpc_id, ask); });

  json rows = json::array();
  std::vector<std::int32_t> not_asked;
  for (const auto& ask : asks) {
    const auto& out = *ask.outcome;
    if (out) {
      for (auto& row : pool_status_rows(ask.node, out->reply)) rows.push_back(std::move(row));
      continue;
    }
    const auto kind = out.error().kind();
    if (kind == DispatcherError::Kind::WaitTimeout || kind == DispatcherError::Kind::WaitClosed) {
      NLOG_WARN(kLogTarget, "pd-pools-status: node={} did not reply ({}), degraded", ask.node, out.error().to_string());
      rows.push_back(degraded_pool_row(ask.node));
      continue;
    }
    // The waiter table and the stores are the process's: without them no node can be asked.
    if (const std::string* text = out.error().text(); kind == DispatcherError::Kind::InternalError && text &&
                                                      (*text == "CallbackWaiters not initialized" ||
                                                       *text == "request stores not initialized"))
      co_return unexpected(out.error());
    if (kind == DispatcherError::Kind::InternalError)
      NLOG_ERROR(kLogTarget, "pd-pools-status: register failed node={}: {}", ask.node, out.error().to_string());
    else
      NLOG_ERROR(kLogTarget, "pd-pools-status: publish failed node={}: {}", ask.node, out.error().to_string());
    not_asked.push_back(ask.node);
  }
  for (auto node : unavailable) rows.push_back(degraded_pool_row(node));
  for (auto node : not_asked) rows.push_back(degraded_pool_row(node));
  NLOG_INFO(kLogTarget, "pd-pools-status: rpc_id={} rows={} (in-place)", rpc_id, rows.size());
  co_return rows;
}

// The nodes are asked side by side.
const frame::RouteRow kPdPoolsStatusRoute =
    frame::route<&pd_pools_status>("pd-pools-status", kLogTarget).waiting_for_agents(kPoolsStatusWait);

}  // namespace ndd::methods::node
