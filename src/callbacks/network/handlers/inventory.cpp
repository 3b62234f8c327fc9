// The network agents' answers to the dispatcher's own commands: a round's inventory request, and
// the report of a node that applied its bootstrap answer. Each successful one takes its node off
// the round's awaited nodes; the answer that takes the last one ends the round and asks the VM
// agents for their inventory.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "background/net_inventory.hpp"
#include "callbacks/network/handlers/common.hpp"
#include "frame/agent_port.hpp"
#include "road/recovery_pass.hpp"
#include "stores/request_stores.hpp"

namespace ndd::callbacks::network::handlers {

namespace {

using nlohmann::json;

// The round is over: the compute half is asked for. When nothing of it went out, no VM inventory
// reply will end the pass, so it ends here.
boost::asio::awaitable<void> after_round(const ReplyAreaContext& ctx) {
  auto sent = co_await background::request_v4_inventory(ctx.agents.port<background::InventoryPort>());
  if (!sent) NLOG_ERROR(kInventoryLogTarget, "vm-inventory after ULMAR failed: {}", sent.error().to_string());
  if ((!sent || *sent == 0) && ctx.recovery) co_await ctx.recovery->end_recovery_pass();
}

// A node's successful bootstrap counts as its answer to the running round, edited under the
// round's own reply lock so that it never interleaves with the round's inventory replies.
boost::asio::awaitable<void> count_in_round(const ReplyAreaContext& ctx, std::string hostname, std::string rpc_id) {
  if (!ctx.recovery) co_return;
  const auto round = ctx.recovery->current_ulmar_round();
  if (!round) co_return;
  NLOG_DEBUG(kBootstrapLogTarget, "Bootstrap {} is acting within ULMAR {}", rpc_id, *round);
  {
    auto entry = ctx.stores.rpc_locks().entry(*round, co_await boost::asio::this_coro::executor);
    auto held = co_await entry.acquire();
    auto marked = co_await ctx.stores.net().mark_node_replied(*round, hostname);
    if (!marked) {
      NLOG_ERROR(kBootstrapLogTarget, "NET_REPLY: bootstrap {} of node {} not counted in ULMAR {}: {}", rpc_id,
                 hostname, *round, marked.error().to_string());
      co_return;
    }
    if (!*marked || !(*marked)->second || !(*marked)->first.node_list.empty()) co_return;
    if (!ctx.recovery->finish_ulmar_round(*round)) co_return;
    NLOG_DEBUG(kBootstrapLogTarget, "Single node {} bootstrap ({}) has completed ULMAR {}", hostname, rpc_id, *round);
    if (auto removed = co_await ctx.stores.net().remove(*round); !removed)
      NLOG_WARN(kBootstrapLogTarget, "NET_REPLY: failed to remove netreq_store record rpc_id={}: {}", *round,
                removed.error().to_string());
  }
  co_await after_round(ctx);
}

}  // namespace

boost::asio::awaitable<Completion> inventory_reply(const AgentReply& in) {
  const auto replying = replying_host(in);
  if (!replying) co_return Completion::refuse();
  const std::string& hostname = *replying;
  if (result_code(in.body) != 1) {
    const json* message = json_at(in.body, {"result", "data", "message"});
    NLOG_DEBUG(kInventoryLogTarget, "node {} has failed to confirm inventory: {}", hostname,
               message && message->is_string() ? message->get<std::string>() : std::string());
    co_return Completion::leave({});
  }
  NLOG_DEBUG(kInventoryLogTarget, "node {} has confirmed inventory", hostname);
  auto marked = co_await in.ctx.stores.net().mark_node_replied(in.rpc_id, hostname);
  if (!marked) co_return Completion::fail(std::move(marked.error()));
  // Only the node that was still awaited, and the last of them, ends the round.
  if (!*marked || !(*marked)->second || !(*marked)->first.node_list.empty()) co_return Completion::leave({});
  Completion done = Completion::leave({});
  done.remove_record = true;
  done.then = [&ctx = in.ctx, round = in.rpc_id](const FollowUpSender&) -> boost::asio::awaitable<void> {
    if (!ctx.recovery || !ctx.recovery->finish_ulmar_round(round)) co_return;
    NLOG_DEBUG(kInventoryLogTarget, "ULMAR completed");
    co_await after_round(ctx);
  };
  co_return done;
}

boost::asio::awaitable<Completion> bootstrap_reply(const AgentReply& in) {
  const auto replying = replying_host(in);
  if (!replying) co_return Completion::refuse();
  const std::string& hostname = *replying;
  // The report is the asking node's own: the host its request named.
  const json* asked = json_at(in.net_record->params, {"params", "hostname"});
  if (asked == nullptr || !asked->is_string() || asked->get_ref<const std::string&>() != hostname) {
    NLOG_WARN(kBootstrapLogTarget, "NET_REPLY: bootstrap report refused correlation_id={} hostname={}: not the node "
              "that asked", in.rpc_id, hostname);
    co_return Completion::refuse();
  }
  Completion done = Completion::leave({});
  done.remove_record = true;
  if (result_code(in.body) != 0) {
    NLOG_ERROR(kBootstrapLogTarget, "Node {} has bootstrap issues", hostname);
    co_return done;
  }
  NLOG_DEBUG(kBootstrapLogTarget, "Successful bootstrap on node {}", hostname);
  done.then = [&ctx = in.ctx, hostname, rpc_id = in.rpc_id](const FollowUpSender&) -> boost::asio::awaitable<void> {
    co_await count_in_round(ctx, hostname, rpc_id);
  };
  co_return done;
}

}  // namespace ndd::callbacks::network::handlers
