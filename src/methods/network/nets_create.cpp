/*
 * Creates a network in the database and has the network agents of the usable cluster nodes set it
 * up. The request is first turned into checked settings and the cluster is asked for its nodes;
 * then one transaction writes the rows and reads the node map. The map goes into the command's
 * params, while the list of usable nodes sets how many replies are required. An undo is registered
 * between the commit and the relay, so a command that cannot be built or sent does not leave the
 * network behind.
 */
#include "methods/network/nets_create.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "amqp/reply_queues.hpp"
#include "auth/grants.hpp"
#include "config/config.hpp"
#include "core/ip_address.hpp"
#include "core/types/cluster_options.hpp"
#include "db/entities/network/instance.hpp"
#include "db/entities/network/lifecycle.hpp"
#include "db/tx.hpp"
#include "domain/network/replies.hpp"
#include "error/network.hpp"
#include "frame/agent_call.hpp"
#include "frame/caller.hpp"
#include "frame/cleanup.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/log.hpp"
#include "publish/network.hpp"
#include "stores/net.hpp"
#include "zmq/cluster.hpp"

namespace ndd::methods::network {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::network::nets_create";
constexpr std::string_view kMethod = "nets-create";
// Sent to the agents together with the multicast group, and so just for networks without a VLAN
// id.
constexpr std::int32_t kVxlanPort = 9009;

using error::DispatcherError;
using error::NetworkError;
using nlohmann::json;
namespace net_db = db::entities::network;

// Keeps the key in the object with a null value, where agent_params leaves out other optional
// fields entirely.
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// What the transaction hands on to the command: the id of the new row and the node map.
struct Created {
  std::int32_t id = 0;
  std::vector<net_db::NodeMapRow> nodes;
};

// The database's failure of one step, logged as the step logs it.
frame::TxFailure step_failed(const db::DbError& e, std::string_view line) {
  // The line is a run-time format with one place for the error text, so the compiler does not
  // check it against its argument. An empty line means that the step logs nothing.
  if (!line.empty()) NLOG_ERROR(kLogTarget, "{}", fmt::format(fmt::runtime(line), e.text()));
  return DispatcherError::DatabaseError(e.text());
}

// The row, its vDC assignment, its pool and its reservation: all or nothing.
Result<Created, frame::TxFailure> write_network(db::Tx& tx, const net_db::NewNetwork& row,
                                                const NetsCreateSettings& s, std::optional<std::int32_t> edges_vdc) {
  Created out;
  // The account is looked up by the creator inside the transaction. It goes into a copy because
  // the caller's row is const.
  auto gi = net_db::user_gi_account(tx, row.creator);
  if (!gi) return unexpected(step_failed(gi.error(), ""));
  net_db::NewNetwork network = row;
  network.gi_object = *gi;
  auto id = net_db::insert_network_instance(tx, network);
  if (!id) return unexpected(step_failed(id.error(), ""));
  // An insert that succeeds without giving a positive id counts as a failed creation.
  if (*id <= 0) return unexpected(frame::TxFailure(NetworkError::CreateFailed()));
  out.id = *id;
  // Without a configured edges vDC the network gets no assignment here.
  if (edges_vdc) {
    if (auto assigned = net_db::insert_vdc_assignment(tx, out.id, *edges_vdc); !assigned)
      return unexpected(step_failed(assigned.error(), ""));
  }
  if (s.pool) {
    // With an externally managed pool both steps below are skipped: no addresses are filled in, so
    // there is no gateway to take out either.
    if (s.ext_managed_ippool == 1) {
      NLOG_DEBUG(kLogTarget, "nets-create: skipped IP pool filling");
    } else {
      auto filled = net_db::fill_pool(tx, out.id, s.pool->first, s.pool->last);
      if (!filled) {
        NLOG_ERROR(kLogTarget, "nets-create: fill_blockaddr failed: {} (sql={}, values={})", filled.error().text(),
                   "SELECT network.fill_blockaddr($1::integer, $2::inet, $3::inet) AS filled",
                   fmt::format("[{}, {}, {}]", out.id, s.pool->first, s.pool->last));
        return unexpected(frame::TxFailure(DispatcherError::DatabaseError(filled.error().text())));
      }
      // A new network's pool is empty: every address of the range must have been added.
      const std::int64_t expected = std::int64_t{core::parse_ipv4_address(s.pool->last)->to_uint()} -
                                    std::int64_t{core::parse_ipv4_address(s.pool->first)->to_uint()} + 1;
      if (*filled != expected) return unexpected(frame::TxFailure(NetworkError::CreateFailed()));
      // The gateway is never handed to a port, whatever the network's type.
      if (auto removed = net_db::remove_pool_address(tx, out.id, s.pool->gateway); !removed)
        return unexpected(step_failed(removed.error(), "nets-create: remove gw from ippool failed: {}"));
    }
  }
  // IPv6 has no pool to fill; the one address reserved is the gateway that the client gave.
  // Exactly one reservation must come back, otherwise the creation fails.
  if (s.gw_v6_host) {
    auto reserved = net_db::reserve_v6_address(tx, out.id, *s.gw_v6_host);
    if (!reserved) return unexpected(frame::TxFailure(DispatcherError::DatabaseError("reserve gw_v6: " + reserved.error().text())));
    if (*reserved != 1) return unexpected(frame::TxFailure(NetworkError::CreateFailed()));
  }
  // Read inside the transaction, so that a failed read also takes back the rows written above.
  auto nodes = net_db::fetch_node_map(tx);
  if (!nodes) return unexpected(step_failed(nodes.error(), "nets-create: node map query failed: {}"));
  out.nodes = std::move(*nodes);
  return out;
}

// The "params" of the agents' command.
json agent_params(const NetsCreateParams& p, const NetsCreateSettings& s, const Created& created) {
  // The MTU and backend are the effective values, defaults included, while the networks and name
  // are passed on as the client wrote them.
  json out{{"id", created.id}, {"type", p.type}, {"mtu", s.mtu}, {"backend", s.backend}};
  if (p.cidr) out["cidr"] = *p.cidr;
  if (p.cidr_v6) out["cidr_v6"] = *p.cidr_v6;
  if (p.name) out["name"] = *p.name;
  // Folds absent and null into one empty value. Validation has already refused null, so at this
  // point empty means absent.
  const std::optional<std::int32_t> vlan_id = p.vlan_id ? *p.vlan_id : std::nullopt;
  const std::optional<std::int32_t> qinq_id = p.qinq_id ? *p.qinq_id : std::nullopt;
  if (vlan_id) out["vlan_id"] = *vlan_id;
  if (qinq_id) out["qinq_id"] = *qinq_id;
  // Sends a gateway that the client gave. One chosen by plan_v4_pool is stored in the database row
  // but does not appear here.
  if (s.cidr && s.default_gw) out["default_gw"] = *s.default_gw;
  if (s.cidr_v6 && s.default_gw_v6) out["default_gw_v6"] = *s.default_gw_v6;
  // Sent when the client gave the field, but with the effective value: a 5 in the request goes out
  // as 0.
  if (p.ext_managed_ippool) out["ext_managed_ippool"] = s.ext_managed_ippool;
  json node = json::object();
  for (const auto& n : created.nodes) {
    // The id is the key of the node's entry, so a row without one cannot be listed.
    if (!n.id) continue;
    json member{{"hostname", text_or_null(n.hostname)},
                {"vxlan_inet", text_or_null(n.vxlan_inet)},
                {"vlan_if", text_or_null(n.vlan_if)},
                {"vxlan_if", text_or_null(n.vxlan_if)}};
    // The VLAN ids are repeated in each node's entry. The inner test can sit here because
    // validation refuses a qinq_id without a vlan_id.
    if (vlan_id) {
      member["vlan_id"] = *vlan_id;
      if (qinq_id) member["qinq_id"] = *qinq_id;
    }
    node[std::to_string(*n.id)] = std::move(member);
  }
  out["node"] = std::move(node);
  // The same condition under which validate_nets_create derives the group, so the port and the
  // group go out together or not at all.
  if (!vlan_id && (p.type == 1 || p.type == 3) && s.vxlan_group) {
    out["vxlan_port"] = kVxlanPort;
    out["vxlan_multicast_addr"] = *s.vxlan_group;
  }
  return out;
}

// Takes a network whose command never reached the agents out of the database again.
frame::UndoToken purge_on_failure(frame::RouteContext& ctx, std::int32_t id) {
  // The id is captured by value and the database comes from the port, so the attempt does not
  // depend on the handler's locals or its context. It reports its outcome as a bool: false when
  // the purge failed.
  auto attempt = [id](frame::CleanupPort port) -> boost::asio::awaitable<bool> {
    auto db = port.db();
    auto purged = co_await db.tx([&](db::Tx& tx) { return net_db::purge_network(tx, id); });
    if (!purged) {
      NLOG_WARN(kLogTarget, "nets-create: removal of network_id={} failed: {}", id, purged.error().text());
      co_return false;
    }
    NLOG_INFO(kLogTarget, "nets-create: network_id={} removed, its command did not go out", id);
    co_return true;
  };
  return ctx.on_failure(frame::retried_once(ctx.cleanup(), "created network removal", std::move(attempt), [id] {
    NLOG_WARN(kLogTarget, "nets-create: removal of network_id={} failed: {}", id, "no task group takes it");
  }));
}

}  // namespace

// Until the transaction commits, each error return leaves the database as it was. After the
// commit, an error return relies on the undo registered below.
boost::asio::awaitable<frame::MethodResult> nets_create(frame::RouteContext& ctx, NetsCreateParams p) {
  NLOG_DEBUG(kLogTarget, "nets-create: uid={} type={}", ctx.caller.uid, p.type);
  // The settings are read afresh: a changed environment reaches the network methods at once.
  auto config = config::Config::load();
  if (!config) co_return unexpected(DispatcherError::ConfigError(config.error()));
  // The VLAN bounds and the cluster id come from the fresh configuration, the MTU limit from the
  // cluster options in the context.
  const NetsCreateLimits limits{.vlan_id_min = config->vlan_id_min,
                                .vlan_id_max = config->vlan_id_max,
                                .cluster_id = config->cluster_id,
                                .mtu_max = ctx.cluster_options().mtu_max};
  auto settings = validate_nets_create(p, limits, ctx.grants.privileges);
  if (!settings) co_return unexpected(std::move(settings.error()));
  // Refers into settings, which lives in the coroutine frame and so outlasts the awaits below.
  const NetsCreateSettings& s = *settings;
  // One id text serves the status query, the agents' command and both stored records, which ties
  // them together.
  const std::string rpc_id = ctx.request.id.to_string();

  // Who must answer is known before anything is written, so a cluster manager that cannot say
  // leaves nothing behind.
  auto status = co_await zmq::query_node_status(*config, rpc_id);
  if (!status) {
    NLOG_ERROR(kLogTarget, "nets-create: failed to get node status: {}", status.error().to_string());
    co_return unexpected(NetworkError::ClusterStatusUnavailable());
  }
  std::vector<std::string> nodes;
  for (const auto& n : *status)
    if (zmq::is_usable(n)) nodes.push_back(n.nodename);

  const net_db::NewNetwork row{
      .type = p.type,
      .name = p.name,
      .net_cidr = s.cidr ? std::optional(s.cidr->to_string()) : std::nullopt,
      .net_cidr_v6 = s.cidr_v6 ? std::optional(s.cidr_v6->to_string()) : std::nullopt,
      .vlan_id = p.vlan_id ? *p.vlan_id : std::nullopt,
      .qinq_id = p.qinq_id ? *p.qinq_id : std::nullopt,
      .mtu = s.mtu,
      .creator = ctx.caller.uid,
      .backend = s.backend,
      .vxlan_multicast_addr = s.vxlan_group,
      .default_gw = s.pool ? std::optional(s.pool->gateway + "/32") : std::nullopt,
      .default_gw_v6 = s.gw_v6_host,
      .ext_managed_ippool = s.ext_managed_ippool == 1,
  };
  const auto edges_vdc = ctx.cluster_options().edges_vdc;
  auto created = co_await frame::method_tx(
      ctx.db, [](const db::DbError& e) -> DispatcherError { return DispatcherError::DatabaseError(e.text()); },
      [&](db::Tx& tx) { return write_network(tx, row, s, edges_vdc); });
  if (!created) co_return unexpected(std::move(created.error()));

  // This return comes before the undo is registered, so the network stays.
  if (nodes.empty()) {
    NLOG_INFO(kLogTarget, "nets-create: network_id={} created; no node online to tell", created->id);
    co_return json(domain::network::nets_answered(kMethod, created->id));
  }
  json params = agent_params(p, s, *created);
  const std::string reply_queue = amqp::reply_queue(ctx.config(), amqp::ReplyPool::Net);
  // The params are copied into the command, because the stored record takes the original below.
  auto message = publish::build_network_command(
      rpc_id, reply_queue, json{{"id", rpc_id}, {"jsonrpc", "2.0"}, {"method", "create"}, {"params", params}});
  const auto required = static_cast<std::int32_t>(nodes.size());
  // Has to follow the commit and precede the test of the message: if the command could not be
  // built, the next line returns an error and the network must go again.
  purge_on_failure(ctx, created->id);
  if (!message) co_return unexpected(std::move(message.error()));
  stores::NetRecord record{.rpc_id = rpc_id,
                           .method = std::string(kMethod),
                           .params = std::move(params),
                           .jobs_required = required,
                           .node_list = nodes};
  // The job carries the client's side, such as the reply address and the sync flag, while the net
  // record carries the command's params. Both hold the same id, node list and required count.
  stores::JobRecord job{.rpc_id = rpc_id,
                        .method = std::string(kMethod),
                        .reply_to = ctx.reply_to.value_or(""),
                        .sync = ctx.message_context.sync,
                        .required = required,
                        .node_list = nodes};
  auto relayed = co_await ctx.relay(frame::Pending{std::move(job), std::move(record)},
                                    frame::AgentCommand{.pool = frame::AgentPool::Net, .message = std::move(*message)});
  if (!relayed) co_return unexpected(std::move(relayed.error()));
  NLOG_INFO(kLogTarget, "nets-create: rpc_id={} network_id={} nodes={} → relayed", rpc_id, created->id, required);
  co_return frame::Relayed{};
}

const frame::RouteRow kNetsCreateRoute = frame::route<&nets_create>("nets-create", kLogTarget);

}  // namespace ndd::methods::network
