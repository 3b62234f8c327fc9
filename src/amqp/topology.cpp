/*
 * Builds the list of broker operations for each virtual host as plain data, without talking to the
 * broker. build_amqp_topology works out the number ranges and checks the instance's queue names,
 * then calls one function per virtual host; each adds a plan and fills it through a HostBuilder.
 * The order of the builder calls is the order of the operations, so an exchange or queue has to be
 * appended before a binding that names it. Numbered queues carry a unit number and everything else
 * stays at unit 0, so moving a line can also change what may be declared concurrently.
 */
#include "amqp/topology.hpp"

#include <fmt/format.h>

#include "amqp/ranges.hpp"
#include "amqp/reply_queues.hpp"

namespace ndd::amqp {

namespace {

using Kind = Operation::Kind;
using nivaro_observability::Level;

// Appends operations to one host's list; every name is owned by the operation.
class HostBuilder {
 public:
  // Keeps a reference into a plan that lives in topo.hosts. Adding another host may reallocate
  // that vector, so a builder must be finished before the next add_host; each host function uses
  // its builder for one host and then returns.
  explicit HostBuilder(VhostPlan& plan) : ops_(plan.operations) {}

  // A numbered queue, bound under its own name to `exchange` unless that is empty: a unit of
  // their own (see Operation::unit).
  void numbered_queue(const std::string& name, std::string_view exchange) {
    // Counted up before use, so the first unit is 1 and never the 0 that means "no unit". Two
    // bound queues in a row give the operations units 1, 1, 2, 2.
    ++units_;
    queue(name);
    // queue() and bind_own() append exactly one operation each, so back() is the one just added.
    // If either appended a second one, the first would keep unit 0 and drop out of the unit.
    ops_.back().unit = units_;
    if (exchange.empty()) return;
    bind_own(name, std::string(exchange));
    ops_.back().unit = units_;
  }

  void exchange(std::string name, std::string type, std::string failure) {
    Operation op;
    op.kind = Kind::Exchange;
    op.name = std::move(name);
    op.exchange_type = std::move(type);
    op.failure = std::move(failure);
    ops_.push_back(std::move(op));
  }
  void queue(std::string name, std::string failure) {
    Operation op;
    op.kind = Kind::Queue;
    op.name = std::move(name);
    op.failure = std::move(failure);
    ops_.push_back(std::move(op));
  }
  // The usual form: "Failed to declare <queue>".
  void queue(const std::string& name) { queue(name, fmt::format("Failed to declare {}", name)); }
  // All four parameters are strings, so swapped arguments still compile: the queue comes first and
  // ends up in `name`, the exchange second.
  void bind(std::string queue, std::string exchange, std::string routing_key, std::string failure) {
    Operation op;
    op.kind = Kind::Bind;
    op.name = std::move(queue);
    op.exchange = std::move(exchange);
    op.routing_key = std::move(routing_key);
    op.failure = std::move(failure);
    ops_.push_back(std::move(op));
  }
  // Bound under its own name, failing as "Failed to bind <queue>".
  void bind_own(const std::string& queue, const std::string& exchange) {
    bind(queue, exchange, queue, fmt::format("Failed to bind {}", queue));
  }
  // This instance's queue of `pool`, when it has one, declared beside the shared one and bound to
  // `exchange` under its own name as the shared one is (unless `exchange` is empty).
  void own_reply_queue(const config::Config& cfg, ReplyPool pool, std::string_view exchange = {},
                       std::string_view bind_failure = "Failed to bind {}") {
    // The amqp:: qualifier is needed because this member hides the namespace function of the same
    // name; unqualified, the call would look only at the member.
    auto own = amqp::own_reply_queue(cfg, pool);
    if (!own) return;
    queue(*own);
    // The text arrives as a parameter, so fmt checks it only at run time and throws if it is
    // malformed. It may use one placeholder, which receives the queue name.
    if (!exchange.empty()) bind(*own, std::string(exchange), *own, fmt::format(fmt::runtime(bind_failure), *own));
  }
  void log(std::string line, Level level = Level::Debug) {
    Operation op;
    op.kind = Kind::Log;
    op.name = std::move(line);
    op.level = level;
    ops_.push_back(std::move(op));
  }
  // One operation stands for both the declaration and the binding, so no separate bind() follows
  // it. The failure text is fixed to the storage queue, so another caller would need its own.
  void recreatable_queue(std::string name, std::string exchange, std::string routing_key) {
    Operation op;
    op.kind = Kind::RecreatableQueue;
    op.name = std::move(name);
    op.exchange = std::move(exchange);
    op.routing_key = std::move(routing_key);
    op.failure = "Failed to declare Stor dispatch";
    ops_.push_back(std::move(op));
  }

 private:
  std::vector<Operation>& ops_;
  std::uint32_t units_ = 0;
};

// The reference returned points into topo.hosts and holds only until the next host is added.
VhostPlan& add_host(AmqpTopology& topo, std::string_view key, std::string channel_failure) {
  VhostPlan plan;
  plan.key = std::string(key);
  plan.channel_failure = std::move(channel_failure);
  topo.hosts.push_back(std::move(plan));
  return topo.hosts.back();
}

// The only host whose plan carries QoS settings. Its exchange is direct and each of the four
// prefixed queues is bound under its full name, so a prefix "desk_" gives the queue and routing
// key "desk_dispatch".
void mgmt_host(AmqpTopology& topo, const config::Config& cfg) {
  auto& plan = add_host(topo, kMgmtVhost, "Failed to get channel");
  nivaro_rabbitmq::QosSettings qos;
  // Zero sets no limit in bytes, which leaves the message count below as the only bound on
  // unacknowledged deliveries.
  qos.prefetch_size = 0;
  qos.prefetch_count = cfg.amqp_prefetch_count;
  qos.global = false;
  plan.qos = qos;
  HostBuilder b(plan);
  const std::string& p = cfg.amqp_queue_prefix;
  const std::string dispatch = p + "dispatch", auth = p + "authQ", auth3 = p + "auth_Q3", reply = p + "reply_queue";
  b.exchange("dispatcher_X", "direct", "Failed to declare exchange");
  for (const auto& q : {dispatch, auth, auth3, reply}) b.queue(q, fmt::format("Failed to declare queue {}", q));
  // Takes no prefix and gets no binding here, so it is reached through the broker's default
  // exchange by its name.
  b.queue("event_queue", "Failed to declare mgmt event_queue");
  // Bound in another order than declared; the failure texts name the fixed part only.
  b.bind(dispatch, "dispatcher_X", dispatch, "Failed to bind dispatch");
  b.bind(reply, "dispatcher_X", reply, "Failed to bind reply_queue");
  b.bind(auth, "dispatcher_X", auth, "Failed to bind authQ");
  b.bind(auth3, "dispatcher_X", auth3, "Failed to bind auth_Q3");
  b.log("Dispatch queue declared", Level::Info);
}

// `pools` is the legacy range, which can run further than the one the VM and SAN hosts use. With
// base 1, quantity 3 and 2 pools per node it ends below (3 + 1) × 2 = 8, giving pool_z01 to
// pool_z07, where the other hosts stop at v4_pool_z06.
void vi_host(AmqpTopology& topo, const NumberRange& pools) {
  HostBuilder b(add_host(topo, kViVhost, "Failed to get vi channel"));
  b.exchange("VI", "direct", "Failed to declare VI exchange");
  b.exchange("VI_event", "fanout", "Failed to declare VI_event exchange");
  b.queue("VI_dispatch_queue", "Failed to declare VI_dispatch_queue");
  b.queue("VI_event_queue", "Failed to declare VI_event_queue");
  for (auto n : pools.numbers()) b.numbered_queue(numbered_name("pool_z", n), "VI");
  b.log("VI queues declared");
}

void vm_host(AmqpTopology& topo, const config::Config& cfg, const NumberRange& pools, const NumberRange& nodes) {
  HostBuilder b(add_host(topo, kVmVhost, "Failed to get v4_vi channel"));
  const std::string& p = cfg.amqp_queue_prefix;
  b.exchange("VM_xchange", "direct", "Failed to declare VM_xchange");
  b.exchange("v4_VI_event", "fanout", "Failed to declare v4_VI_event exchange");
  const std::string to_dispatcher = shared_reply_queue(cfg, ReplyPool::Vm), vm_event = p + "vm_event";
  b.queue(to_dispatcher);
  b.bind(to_dispatcher, "VM_xchange", to_dispatcher, fmt::format("Failed to bind {} to VM_xchange", to_dispatcher));
  // Passes the same wording as the shared queue's binding above, so both failures name the
  // exchange.
  b.own_reply_queue(cfg, ReplyPool::Vm, "VM_xchange", "Failed to bind {} to VM_xchange");
  b.queue(vm_event);
  // A fanout exchange ignores the routing key, so it is left empty.
  b.bind(vm_event, "v4_VI_event", "", fmt::format("Failed to bind {} to v4_VI_event", vm_event));
  // No operation without a unit stands between the two loops, so pool and node queues form one run
  // of adjacent units. A log line or plain queue placed between them would split it.
  for (auto n : pools.numbers()) b.numbered_queue(numbered_name("v4_pool_z", n), "VM_xchange");
  for (auto n : nodes.numbers()) b.numbered_queue(numbered_name("node_", n), "VM_xchange");
  b.log("VM_xchange queues declared");
}

// Each node gets two units. Node 7 has host_07, reached alone through the direct exchange by its
// name, and global_07, which receives whatever is published to the fanout exchange; its routing
// key has no effect there.
void nodeside_host(AmqpTopology& topo, const config::Config& cfg, const NumberRange& nodes) {
  HostBuilder b(add_host(topo, kNodesideVhost, "Failed to get nodeside channel"));
  b.exchange("ctrl_host", "direct", "Failed to declare ctrl_host exchange");
  b.exchange("ctrl_all", "fanout", "Failed to declare ctrl_all exchange");
  for (auto n : nodes.numbers()) {
    b.numbered_queue(numbered_name("host_", n), "ctrl_host");
    b.numbered_queue(numbered_name("global_", n), "ctrl_all");
  }
  b.queue(shared_reply_queue(cfg, ReplyPool::Nodeside));
  // No exchange is passed, so the instance's queue stays unbound like the shared one, and answers
  // reach it by queue name.
  b.own_reply_queue(cfg, ReplyPool::Nodeside);
  b.queue("event_queue", "Failed to declare event_queue");
  b.queue("timer", "Failed to declare timer");
  b.log("NS queues declared+bound");
}

void storage_host(AmqpTopology& topo, const config::Config& cfg, const NumberRange& nodes) {
  HostBuilder b(add_host(topo, kStorageVhost, "Failed to get storage channel"));
  b.exchange("ctrl", "direct", "Failed to declare ctrl exchange");
  b.exchange("Stor_control", "fanout", "Failed to declare Stor_control exchange");
  b.queue(shared_reply_queue(cfg, ReplyPool::Storage));
  b.own_reply_queue(cfg, ReplyPool::Storage);
  // The empty exchange makes each unit a single declaration with no binding.
  for (auto n : nodes.numbers()) b.numbered_queue(numbered_name("img_processor_", n), "");
  // Has no unit, so it waits for the numbered queues before it. It binds to "ctrl", which must
  // therefore already be declared.
  b.recreatable_queue("dispatch", "ctrl", "dispatch");
  b.log("Stor queues declared+bound");
}

// Uses the same queue names as the VM host, v4_pool_z01 and so on. They do not clash, because
// queues belong to their virtual host.
void san_host(AmqpTopology& topo, const config::Config& cfg, const NumberRange& pools) {
  auto& plan = add_host(topo, kSanVhost, "Failed to get san channel");
  plan.release_channel = true;
  HostBuilder b(plan);
  b.exchange("ctrl", "direct", "Failed to declare SAN ctrl exchange");
  for (auto n : pools.numbers()) b.numbered_queue(numbered_name("v4_pool_z", n), "ctrl");
  b.queue(shared_reply_queue(cfg, ReplyPool::San));
  b.own_reply_queue(cfg, ReplyPool::San);
  b.log("SAN queues declared+bound");
}

void net_host(AmqpTopology& topo, const config::Config& cfg) {
  HostBuilder b(add_host(topo, kNetVhost, "Failed to get net channel"));
  // A fanout exchange here, while the exchange of the same name on the storage, SAN and edge hosts
  // is direct.
  b.exchange("ctrl", "fanout", "Failed to declare NET ctrl exchange");
  b.exchange("bootstrap", "direct", "Failed to declare NET bootstrap");
  b.queue(shared_reply_queue(cfg, ReplyPool::Net));
  b.own_reply_queue(cfg, ReplyPool::Net);
  b.queue("event_queue", "Failed to declare event_queue");
  b.log("NET exchanges and queues declared");
}

// Goes through the router ids twice: first to declare each queue and bind it to "ctrl", then, once
// the "bootstrap" exchange exists, to bind it there too, both times under the id itself. These
// operations have no unit, so they run one by one in this order. With no ids, the exchanges, the
// reply queue and the event queue are still declared.
void edge_host(AmqpTopology& topo, const config::Config& cfg, const std::vector<std::string>& edge_ids) {
  HostBuilder b(add_host(topo, kEdgeVhost, "Failed to get edge channel"));
  b.exchange("ctrl", "direct", "Failed to declare Edge ctrl exchange");
  b.log("The Edge control exchange declared");
  const std::string reply = shared_reply_queue(cfg, ReplyPool::Edge);
  b.queue(reply);
  b.log("Edge reply queue declared");
  b.bind_own(reply, "ctrl");
  b.own_reply_queue(cfg, ReplyPool::Edge, "ctrl");
  b.log("Edge reply queue bind performed");
  for (const auto& id : edge_ids) {
    b.log(fmt::format("Declaring an edge queue {}", id));
    b.queue(id);
    b.log(fmt::format("Binding an edge queue {}", id));
    b.bind_own(id, "ctrl");
  }
  b.log("The Edges queues has been bound");
  b.exchange("bootstrap", "direct", "Failed to declare Edge bootstrap exchange");
  b.log("The Edge bootstrap exchange declared");
  // The answer to a router's bootstrap request goes to its own queue; its broker user may not bind.
  for (const auto& id : edge_ids) b.bind(id, "bootstrap", id, fmt::format("Failed to bind {} to bootstrap", id));
  b.queue("event_queue", "Failed to declare Edge event_queue");
  b.log("Edge bootstrap event_queue declared");
  b.log("Edge queues declared");
}

void ndmp_host(AmqpTopology& topo) {
  auto& plan = add_host(topo, kNdmpVhost, "Failed to get ndmp channel");
  plan.release_channel = true;
  HostBuilder b(plan);
  b.queue("event_queue", "Failed to declare NDMP event_queue");
  b.log("NDMP queues declared");
}

void imgdistr_host(AmqpTopology& topo, const config::Config& cfg) {
  HostBuilder b(add_host(topo, kImgdistrVhost, "Failed to get image_distr channel"));
  // "event" is also this host's shared reply queue, so it is not declared a second time. With an
  // instance named "a", the next call adds "event.a".
  for (const char* q : {"dispatch", "event"}) b.queue(q, fmt::format("Failed to declare image_distr {}", q));
  b.own_reply_queue(cfg, ReplyPool::Imgdistr);
  b.log("image_distr queues declared");
}

}  // namespace

// Returns null for a host that was left out, as SAN and NDMP can be, so callers must check. The
// pointer refers into `hosts` and lasts only as long as that vector is unchanged.
const VhostPlan* AmqpTopology::host(std::string_view key) const {
  for (const auto& h : hosts) {
    if (h.key == key) return &h;
  }
  return nullptr;
}

bool san_enabled(const core::types::ClusterOptions& options) { return options.unified_storage > 0; }

// All three conditions are needed. With the option set but the user or password empty, the host is
// left out without an error.
bool ndmp_enabled(const config::Config& cfg, const core::types::ClusterOptions& options) {
  return options.ndmp > 0 && !cfg.amqp_mgmt2ndmp_user.empty() && !cfg.amqp_mgmt2ndmp_pass.empty();
}

Result<AmqpTopology, std::string> build_amqp_topology(const config::Config& cfg,
                                                      const core::types::ClusterOptions& options,
                                                      const std::vector<std::string>& edge_ids) {
  // One `auto` for three variables requires the three settings to have the same type; changing the
  // width of one stops this line from compiling.
  const auto base = cfg.cluster_node_base, quantity = cfg.cluster_node_quantity, k = options.pools_per_node;
  // With base 1, quantity 3 and 2 pools per node, the nodes are 1 to 3, the pools 1 to 6 and the
  // legacy pools 1 to 7.
  const NumberRange nodes = node_range(base, quantity);
  auto pools = pool_range(base, quantity, k);
  if (!pools) return unexpected(std::move(pools.error()));
  auto vi_pools = vi_pool_range(base, quantity, k);
  if (!vi_pools) return unexpected(std::move(vi_pools.error()));

  // A name the broker would refuse (or a client cut short) fails here, naming the setting.
  for (auto pool : kReplyPools) {
    // The length counts bytes and the limit itself is allowed: 255 passes, 256 fails. With prefix
    // "desk_", "desk_reply_queue." takes 17 bytes and leaves 238 for the instance name. Without an
    // instance there is nothing to check.
    if (auto own = own_reply_queue(cfg, pool); own && own->size() > kMaxQueueName)
      return unexpected(fmt::format("The reply queue {} is longer than {} bytes: shorten DISPATCHER_INSTANCE", *own,
                                    kMaxQueueName));
  }

  // Everything that can return an error comes before this point, so a caller never receives a
  // partly filled topology.
  AmqpTopology topo;
  mgmt_host(topo, cfg);
  vi_host(topo, *vi_pools);
  vm_host(topo, cfg, *pools, nodes);
  nodeside_host(topo, cfg, nodes);
  storage_host(topo, cfg, nodes);
  if (san_enabled(options)) san_host(topo, cfg, *pools);
  net_host(topo, cfg);
  edge_host(topo, cfg, edge_ids);
  if (ndmp_enabled(cfg, options)) ndmp_host(topo);
  imgdistr_host(topo, cfg);
  return topo;
}

}  // namespace ndd::amqp
