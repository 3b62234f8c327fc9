// Number ranges, numbered names and the catalogue built from settings, options and edge ids.
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "amqp/ranges.hpp"
#include "amqp/reply_queues.hpp"
#include "amqp/topology.hpp"

namespace {

using namespace ndd::amqp;
using Kind = Operation::Kind;
// Both limits keep their own width, so arithmetic on `kMax32` alone stays in 32 bits. The
// expectations below write `1ull` or `3ull` beside it to make the compiler compute in 64 bits.
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// One row gives the inputs base B, quantity Q and pools per node K, then the full list expected
// from each of the three range functions. Whole lists are compared, so a wrong start, a wrong end
// and a gap all show up.
struct RangeCase {
  const char* name;
  std::uint32_t base, quantity, k;
  std::vector<std::uint64_t> nodes, pools, vi_pools;
};

const RangeCase kRangeCases[] = {
    {"B1 Q3 K2", 1, 3, 2, {1, 2, 3}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6, 7}},
    {"B1 Q3 K1", 1, 3, 1, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}},
    {"B0 Q2 K1", 0, 2, 1, {0, 1, 2}, {0, 1, 2}, {0, 1}},
    {"base above quantity", 5, 2, 1, {}, {}, {5, 6}},
    {"base equals quantity", 4, 4, 1, {4}, {4}, {4, 5, 6, 7}},
    {"K0 B1", 1, 3, 0, {1, 2, 3}, {}, {}},
    {"K0 B0", 0, 3, 0, {0, 1, 2, 3}, {0}, {}},
};

// `node_range` hands back a range directly because its bounds are the inputs themselves. The other
// two multiply, so their result can be an error and has to be checked before it is dereferenced. A
// failed `ASSERT_TRUE` leaves the whole test, so the rows after it are not run.
TEST(NumberRanges, FollowTheirBounds) {
  for (const auto& c : kRangeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(node_range(c.base, c.quantity).numbers(), c.nodes);
    auto pools = pool_range(c.base, c.quantity, c.k);
    ASSERT_TRUE(pools);
    EXPECT_EQ(pools->numbers(), c.pools);
    auto vi = vi_pool_range(c.base, c.quantity, c.k);
    ASSERT_TRUE(vi);
    EXPECT_EQ(vi->numbers(), c.vi_pools);
  }
}

TEST(NumberRanges, LargestValuesNeitherWrapNorTruncate) {
  // The inclusive end is the largest value: iteration stops there instead of wrapping to 0.
  EXPECT_EQ(node_range(kMax32 - 1, kMax32).numbers(), (std::vector<std::uint64_t>{kMax32 - 1ull, kMax32}));
  // The outer parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma inside `NumberRange{...}` would otherwise split the macro's arguments.
  EXPECT_EQ((NumberRange{kMax64 - 1, kMax64}.numbers()), (std::vector<std::uint64_t>{kMax64 - 1, kMax64}));
  // Q × K beyond 32 bits stays exact in 64 bits.
  auto pools = pool_range(kMax32, kMax32, 3);
  ASSERT_TRUE(pools);
  // 3 × 4294967295 = 12884901885, which needs 34 bits. Only `last` is read here, because calling
  // `numbers()` would build a list of billions of entries.
  EXPECT_EQ(pools->last, 3ull * kMax32);
  // (Q + B) × K beyond 64 bits is refused rather than wrapped.
  auto vi = vi_pool_range(kMax32, kMax32, kMax32);
  // The sum is 2 × (2^32 - 1), and multiplied by 2^32 - 1 it comes to nearly 2^65, so it cannot be
  // held in 64 bits. The sum by itself already exceeds 32 bits.
  ASSERT_FALSE(vi);
  EXPECT_NE(vi.error().find("overflows"), std::string::npos);
}

// Zero is included because a base of 0 is a valid start and must give `host_00`. Two digits are a
// minimum and not a fixed width: 100 is neither cut nor padded further.
TEST(NumberRanges, NamesArePaddedToTwoDigitsAtLeast) {
  const std::pair<std::uint64_t, const char*> cases[] = {{0, "host_00"}, {7, "host_07"}, {10, "host_10"},
                                                         {100, "host_100"}, {123, "host_123"}};
  for (const auto& [n, expected] : cases) EXPECT_EQ(numbered_name("host_", n), expected);
}

// Settings of the small layout used throughout: nodes 1..3, two pools per node.
ndd::config::Config small_config(std::string prefix = "desk_") {
  // With the default of two pools per node this layout gives pools 1..6 and vi pools 1..7, the
  // numbers that the expected queue names below are built on. The ndmp user and password are both
  // filled in, so whether the ndmp host appears depends on the option alone until a test clears
  // the password.
  ndd::config::Config cfg;
  cfg.cluster_node_base = 1;
  cfg.cluster_node_quantity = 3;
  cfg.amqp_queue_prefix = std::move(prefix);
  cfg.amqp_prefetch_count = 17;
  cfg.amqp_mgmt2ndmp_user = "ndmp";
  cfg.amqp_mgmt2ndmp_pass = "secret";
  return cfg;
}

// `unified_storage` decides whether `san_vhost` is in the catalogue, and `ndmp` does the same for
// `ndmp_vhost` provided its password is set. Both are integers, and a value other than 1 can also
// mean on.
ndd::core::types::ClusterOptions options(std::int32_t unified_storage, std::int32_t ndmp, std::uint32_t k = 2) {
  ndd::core::types::ClusterOptions o;
  o.unified_storage = unified_storage;
  o.ndmp = ndmp;
  o.pools_per_node = k;
  return o;
}

// Filters by kind but keeps the order of the operations, so comparing the result with a list also
// checks the order of declaration. A `RecreatableQueue` is a kind of its own and does not show up
// when `Queue` is asked for.
std::vector<std::string> names_of(const VhostPlan& plan, Kind kind) {
  std::vector<std::string> out;
  for (const auto& op : plan.operations) {
    if (op.kind == kind) out.push_back(op.name);
  }
  return out;
}

// Keeps the catalogue's host order, so the comparisons made with it are sensitive to order as well
// as to membership.
std::vector<std::string> keys_of(const AmqpTopology& t) {
  std::vector<std::string> out;
  for (const auto& h : t.hosts) out.push_back(h.key);
  return out;
}

TEST(Catalogue, OptionalHostsFollowOptionsAndCredentials) {
  const std::vector<std::string> all = {"mgmt_vhost",  "vi_vhost",   "Nivaro_VM",  "nodeside_vhost", "storage_vhost",
                                        "san_vhost",   "net_vhost",  "Edge_vhost", "ndmp_vhost",     "imgdistr_vhost"};
  // Builds the expected list by removing hosts from the full one, which also states that the
  // remaining hosts keep their relative order when an optional one is absent.
  auto without = [&](std::initializer_list<const char*> drop) {
    std::vector<std::string> out;
    for (const auto& k : all) {
      bool dropped = false;
      for (auto d : drop) dropped = dropped || k == d;
      if (!dropped) out.push_back(k);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::int32_t unified_storage, ndmp;
    const char* ndmp_pass;
    std::vector<std::string> hosts;
  };
  // The third row shows that the option is tested for being non-zero, not for being 1. In the last
  // row the ndmp option is on but the password is empty, and the host is left out without the
  // build failing.
  const Case cases[] = {
      {"both on", 1, 1, "secret", all},
      {"both off", 0, 0, "secret", without({"san_vhost", "ndmp_vhost"})},
      {"option 2 counts as on", 2, 0, "secret", without({"ndmp_vhost"})},
      {"ndmp without password", 1, 1, "", without({"ndmp_vhost"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = small_config();
    cfg.amqp_mgmt2ndmp_pass = c.ndmp_pass;
    // The edge id list is empty in each row, yet `Edge_vhost` is still expected: having no routers
    // empties the host of router queues but does not remove the host.
    auto t = build_amqp_topology(cfg, options(c.unified_storage, c.ndmp), {});
    ASSERT_TRUE(t);
    EXPECT_EQ(keys_of(*t), c.hosts);
    // Only the two optional hosts give their channel up early.
    for (const auto& h : t->hosts) EXPECT_EQ(h.release_channel, h.key == "san_vhost" || h.key == "ndmp_vhost");
  }
}

TEST(Catalogue, NumberedQueuesOfEachHost) {
  // Both options are on so that `san_vhost` exists when it is looked up further down.
  auto t = build_amqp_topology(small_config(), options(1, 1), {});
  ASSERT_TRUE(t);
  // The vi host has seven pool queues where the `v4_pool_z` lists have six, because its range ends
  // at (3+1)×2 - 1 = 7 and theirs at 3×2 = 6.
  EXPECT_EQ(names_of(*t->host("vi_vhost"), Kind::Queue),
            (std::vector<std::string>{"VI_dispatch_queue", "VI_event_queue", "pool_z01", "pool_z02", "pool_z03",
                                      "pool_z04", "pool_z05", "pool_z06", "pool_z07"}));
  EXPECT_EQ(names_of(*t->host("Nivaro_VM"), Kind::Queue),
            (std::vector<std::string>{"desk_2dispatcher", "desk_vm_event", "v4_pool_z01", "v4_pool_z02",
                                      "v4_pool_z03", "v4_pool_z04", "v4_pool_z05", "v4_pool_z06", "node_01",
                                      "node_02", "node_03"}));
  // The two queues of a node are declared side by side, `host_01` then `global_01`, before the
  // next node's pair. Declaring all host queues first would give the same set but fail this
  // comparison.
  EXPECT_EQ(names_of(*t->host("nodeside_vhost"), Kind::Queue),
            (std::vector<std::string>{"host_01", "global_01", "host_02", "global_02", "host_03", "global_03",
                                      "desk_reply_queue", "event_queue", "timer"}));
  EXPECT_EQ(names_of(*t->host("storage_vhost"), Kind::Queue),
            (std::vector<std::string>{"desk_reply_queue", "img_processor_01", "img_processor_02",
                                      "img_processor_03"}));
  // `dispatch` is missing from the list above because it has its own kind.
  EXPECT_EQ(names_of(*t->host("storage_vhost"), Kind::RecreatableQueue), (std::vector<std::string>{"dispatch"}));
  EXPECT_EQ(names_of(*t->host("san_vhost"), Kind::Queue),
            (std::vector<std::string>{"v4_pool_z01", "v4_pool_z02", "v4_pool_z03", "v4_pool_z04", "v4_pool_z05",
                                      "v4_pool_z06", "desk_reply_queue"}));
}

TEST(Catalogue, ManagementHostBindsInItsOwnOrderWithPrefetch) {
  // The empty prefix turns `desk_reply_queue` into plain `reply_queue`, with no separator left
  // over. Both options are off since the management host does not depend on them.
  auto t = build_amqp_topology(small_config(""), options(0, 0), {});
  ASSERT_TRUE(t);
  const auto& mgmt = *t->host("mgmt_vhost");
  ASSERT_TRUE(mgmt.qos);
  EXPECT_EQ(mgmt.qos->prefetch_count, 17);
  EXPECT_EQ(mgmt.qos->prefetch_size, 0u);
  EXPECT_FALSE(mgmt.qos->global);
  // Exactly one host carries channel limits. The key is streamed into the message because this
  // loop has no trace to tell which host failed.
  for (const auto& h : t->hosts) EXPECT_EQ(h.qos.has_value(), h.key == "mgmt_vhost") << h.key;
  // An empty prefix leaves the fixed parts alone.
  EXPECT_EQ(names_of(mgmt, Kind::Queue),
            (std::vector<std::string>{"dispatch", "authQ", "auth_Q3", "reply_queue", "event_queue"}));
  // Bindings are collected as joined strings so that one comparison covers queue, exchange,
  // routing key, failure text and order. The order differs from the queue list: `reply_queue` is
  // declared fourth but bound second, and `event_queue` gets no binding at all.
  std::vector<std::string> binds;
  for (const auto& op : mgmt.operations) {
    if (op.kind == Kind::Bind) binds.push_back(op.name + "/" + op.exchange + "/" + op.routing_key + "/" + op.failure);
  }
  EXPECT_EQ(binds, (std::vector<std::string>{
                       "dispatch/dispatcher_X/dispatch/Failed to bind dispatch",
                       "reply_queue/dispatcher_X/reply_queue/Failed to bind reply_queue",
                       "authQ/dispatcher_X/authQ/Failed to bind authQ",
                       "auth_Q3/dispatcher_X/auth_Q3/Failed to bind auth_Q3",
                   }));
}

TEST(Catalogue, EdgeHostDeclaresOneQueuePerIdInOrder) {
  // The second id sorts before the first, so a catalogue that sorted its ids would not pass: the
  // caller's order has to survive.
  const std::vector<std::string> ids = {"7b1e2a52-8c1d-4d57-9a39-0d2f3c9b1a11", "0a8f3c1e-2b4d-4e6f-8a0b-1c2d3e4f5a6b"};
  auto t = build_amqp_topology(small_config(), options(0, 0), ids);
  ASSERT_TRUE(t);
  const auto& edge = *t->host("Edge_vhost");
  EXPECT_EQ(names_of(edge, Kind::Queue), (std::vector<std::string>{"desk_reply_queue", ids[0], ids[1], "event_queue"}));
  // All `ctrl` bindings come before the first `bootstrap` one, so a router's two bindings are not
  // adjacent once there is more than one router.
  std::vector<std::string> binds;
  for (const auto& op : edge.operations) {
    if (op.kind == Kind::Bind) binds.push_back(op.name + "->" + op.exchange + ":" + op.routing_key);
  }
  // Each router's queue takes its commands and its bootstrap answer under its id: its own broker
  // user may not bind it.
  EXPECT_EQ(binds, (std::vector<std::string>{"desk_reply_queue->ctrl:desk_reply_queue", ids[0] + "->ctrl:" + ids[0],
                                             ids[1] + "->ctrl:" + ids[1], ids[0] + "->bootstrap:" + ids[0],
                                             ids[1] + "->bootstrap:" + ids[1]}));
  // Without routers no queue is named after node numbers.
  auto none = build_amqp_topology(small_config(), options(0, 0), {});
  EXPECT_EQ(names_of(*none->host("Edge_vhost"), Kind::Queue),
            (std::vector<std::string>{"desk_reply_queue", "event_queue"}));
}

TEST(Catalogue, ExchangeTypes) {
  auto t = build_amqp_topology(small_config(), options(1, 1), {});
  ASSERT_TRUE(t);
  // The host key is part of each entry because exchange names repeat across hosts with different
  // types: `ctrl` is direct on the storage, san and edge hosts but fanout on the net host.
  // `ndmp_vhost` and `imgdistr_vhost` are in this catalogue too and declare no exchange.
  std::vector<std::string> got;
  for (const auto& h : t->hosts) {
    for (const auto& op : h.operations) {
      if (op.kind == Kind::Exchange) got.push_back(h.key + ":" + op.name + ":" + op.exchange_type);
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "mgmt_vhost:dispatcher_X:direct", "vi_vhost:VI:direct", "vi_vhost:VI_event:fanout",
                     "Nivaro_VM:VM_xchange:direct", "Nivaro_VM:v4_VI_event:fanout", "nodeside_vhost:ctrl_host:direct",
                     "nodeside_vhost:ctrl_all:fanout", "storage_vhost:ctrl:direct", "storage_vhost:Stor_control:fanout",
                     "san_vhost:ctrl:direct", "net_vhost:ctrl:fanout", "net_vhost:bootstrap:direct",
                     "Edge_vhost:ctrl:direct", "Edge_vhost:bootstrap:direct"}));
}

TEST(Catalogue, BindingsAndFailureTextsOfNumberedQueues) {
  auto cfg = small_config();
  // With one node and one pool per node each numbered range shrinks to the single number 1, the vi
  // range included: (1+1)×1 - 1 = 1. Each family of names then appears once and the expected list
  // stays short.
  cfg.cluster_node_quantity = 1;
  auto t = build_amqp_topology(cfg, options(1, 0, 1), {});
  ASSERT_TRUE(t);
  std::vector<std::string> got;
  for (const auto& h : t->hosts) {
    if (h.key == "mgmt_vhost" || h.key == "Edge_vhost") continue;  // checked on their own
    for (const auto& op : h.operations) {
      // A `RecreatableQueue` carries its exchange and routing key in the one operation, so it is
      // listed with the bindings, though its failure text speaks of declaring.
      if (op.kind == Kind::Bind || op.kind == Kind::RecreatableQueue) {
        got.push_back(h.key + " " + op.name + "->" + op.exchange + ":" + op.routing_key + " | " + op.failure);
      }
    }
  }
  // Failure texts come in two shapes: the two named queues of `Nivaro_VM` mention the exchange,
  // the numbered ones do not. `desk_vm_event` is bound with an empty routing key, which a fanout
  // exchange ignores anyway.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "vi_vhost pool_z01->VI:pool_z01 | Failed to bind pool_z01",
                     "Nivaro_VM desk_2dispatcher->VM_xchange:desk_2dispatcher | Failed to bind desk_2dispatcher to VM_xchange",
                     "Nivaro_VM desk_vm_event->v4_VI_event: | Failed to bind desk_vm_event to v4_VI_event",
                     "Nivaro_VM v4_pool_z01->VM_xchange:v4_pool_z01 | Failed to bind v4_pool_z01",
                     "Nivaro_VM node_01->VM_xchange:node_01 | Failed to bind node_01",
                     "nodeside_vhost host_01->ctrl_host:host_01 | Failed to bind host_01",
                     "nodeside_vhost global_01->ctrl_all:global_01 | Failed to bind global_01",
                     "storage_vhost dispatch->ctrl:dispatch | Failed to declare Stor dispatch",
                     "san_vhost v4_pool_z01->ctrl:v4_pool_z01 | Failed to bind v4_pool_z01",
                 }));
  std::vector<std::string> channel_failures;
  for (const auto& h : t->hosts) channel_failures.push_back(h.channel_failure);
  // Nine texts for nine hosts, in catalogue order: the ndmp option is off here, so its host adds
  // none.
  EXPECT_EQ(channel_failures,
            (std::vector<std::string>{"Failed to get channel", "Failed to get vi channel", "Failed to get v4_vi channel",
                                      "Failed to get nodeside channel", "Failed to get storage channel",
                                      "Failed to get san channel", "Failed to get net channel",
                                      "Failed to get edge channel", "Failed to get image_distr channel"}));
}

// What may be declared concurrently: every numbered queue with its binding, one unit each, and
// nothing else. A binding outside its queue's unit could reach the broker before the queue.
TEST(Catalogue, EachNumberedQueueIsAUnitWithItsBinding) {
  auto cfg = small_config();
  cfg.cluster_node_quantity = 1;
  const std::vector<std::string> ids = {"7b1e2a52-8c1d-4d57-9a39-0d2f3c9b1a11"};
  auto t = build_amqp_topology(cfg, options(1, 1, 1), ids);
  ASSERT_TRUE(t);
  std::vector<std::string> units;
  for (const auto& h : t->hosts) {
    // Unit numbers are checked per host, so two hosts may use the same number. `seen` holds the
    // units already started on this host, and `current` is the one being walked, with 0 for none.
    std::set<std::uint32_t> seen;
    std::uint32_t current = 0;
    for (const auto& op : h.operations) {
      // Unit 0 marks an operation outside any unit. Clearing `current` here means that a unit
      // resumed after such an operation counts as starting again, and the insert below then
      // reports it.
      if (op.unit == 0) {
        current = 0;
        continue;
      }
      // The first operation of a unit must be the queue itself. This branch also runs before
      // `units.back()` is used below, since `current` starts at 0 and a non-zero unit always
      // differs from it.
      if (op.unit != current) {
        EXPECT_TRUE(seen.insert(op.unit).second) << h.key << " " << op.name << ": a unit is one run of operations";
        current = op.unit;
        units.push_back(h.key + " " + op.name);
        EXPECT_EQ(op.kind, Kind::Queue) << units.back();
        continue;
      }
      EXPECT_EQ(op.kind, Kind::Bind) << h.key << " " << op.name;
      // At this point the last entry is still the bare host and queue name, so the comparison
      // proves that the binding belongs to that queue. Once the exchange is appended, a second
      // binding in the same unit would no longer match.
      EXPECT_EQ(units.back(), h.key + " " + op.name) << "a binding of another queue";
      units.back() += "->" + op.exchange;
    }
  }
  // The edge id's queue is not among the units although an id was passed, so it is declared in
  // sequence with unit 0. `img_processor_01` is a unit without an arrow because it has no binding.
  EXPECT_EQ(units, (std::vector<std::string>{
                       "vi_vhost pool_z01->VI", "Nivaro_VM v4_pool_z01->VM_xchange",
                       "Nivaro_VM node_01->VM_xchange", "nodeside_vhost host_01->ctrl_host",
                       "nodeside_vhost global_01->ctrl_all", "storage_vhost img_processor_01",
                       "san_vhost v4_pool_z01->ctrl"}));
}

// The reply queue of every agent host: the shared name without DISPATCHER_INSTANCE, the instance's
// own (the shared name, "." and the instance) with it; the shared one stays what it was.
TEST(ReplyQueues, AreTheSharedNamesUnlessTheInstanceHasItsOwn) {
  struct Case {
    ReplyPool pool;
    const char* vhost;
    const char* shared;
  };
  // Most shared names take the configured prefix, but the image host's `event` does not. The name
  // of the Vm pool's queue differs from the others as well.
  const Case cases[] = {
      {ReplyPool::Vm, "Nivaro_VM", "desk_2dispatcher"},
      {ReplyPool::Nodeside, "nodeside_vhost", "desk_reply_queue"},
      {ReplyPool::Storage, "storage_vhost", "desk_reply_queue"},
      {ReplyPool::San, "san_vhost", "desk_reply_queue"},
      {ReplyPool::Net, "net_vhost", "desk_reply_queue"},
      {ReplyPool::Edge, "Edge_vhost", "desk_reply_queue"},
      {ReplyPool::Imgdistr, "imgdistr_vhost", "event"},
  };
  // Guards the table: a pool added to `kReplyPools` without a row here makes the counts differ.
  EXPECT_EQ(std::size(cases), kReplyPools.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vhost);
    auto cfg = small_config();
    EXPECT_EQ(reply_vhost(c.pool), c.vhost);
    EXPECT_EQ(shared_reply_queue(cfg, c.pool), c.shared);
    EXPECT_EQ(own_reply_queue(cfg, c.pool), std::nullopt);
    EXPECT_EQ(reply_queue(cfg, c.pool), c.shared);
    // The same config is changed in place, so the checks after this line show the effect of the
    // instance name alone. `reply_queue` switches from the shared name to the instance's own, for
    // example from `event` to `event.dispatcher-a`.
    cfg.dispatcher_instance = "dispatcher-a";
    EXPECT_EQ(shared_reply_queue(cfg, c.pool), c.shared);
    EXPECT_EQ(own_reply_queue(cfg, c.pool), std::string(c.shared) + ".dispatcher-a");
    EXPECT_EQ(reply_queue(cfg, c.pool), std::string(c.shared) + ".dispatcher-a");
  }
}

// With DISPATCHER_INSTANCE, each agent host declares the instance's reply queue right after the
// shared one, bound as the shared one is; every other operation stays as it is without it.
TEST(Catalogue, AnInstanceDeclaresItsReplyQueueBesideTheSharedOne) {
  const std::vector<std::string> ids = {"7b1e2a52-8c1d-4d57-9a39-0d2f3c9b1a11"};
  auto shared_cfg = small_config();
  auto own_cfg = small_config();
  own_cfg.dispatcher_instance = "dispatcher-a";
  auto shared = build_amqp_topology(shared_cfg, options(1, 1), ids);
  auto own = build_amqp_topology(own_cfg, options(1, 1), ids);
  ASSERT_TRUE(shared);
  ASSERT_TRUE(own);
  // The loop below pairs hosts by index, which is valid only if both catalogues list the same
  // hosts in the same order. Hence an assertion that stops the test.
  ASSERT_EQ(keys_of(*own), keys_of(*shared));
  // What each host adds: its operations beyond the shared catalogue's, in order.
  std::vector<std::string> added;
  for (std::size_t h = 0; h < own->hosts.size(); ++h) {
    const auto& mine = own->hosts[h].operations;
    const auto& theirs = shared->hosts[h].operations;
    // Walks both lists as a subsequence check: `j` advances when the operation equals the next
    // shared one, and anything else is recorded as added. A shared operation that was changed,
    // dropped or moved leaves `j` short of the end.
    std::size_t j = 0;
    for (const auto& op : mine) {
      // The bounds check comes first because additions can follow the last shared operation, when
      // `theirs[j]` no longer exists.
      if (j < theirs.size() && op == theirs[j]) {
        ++j;
        continue;
      }
      const bool bind = op.kind == Kind::Bind;
      added.push_back(own->hosts[h].key + " " + (bind ? "bind " : "queue ") + op.name +
                      (bind ? "->" + op.exchange + ":" + op.routing_key : "") + " | " + op.failure);
    }
    EXPECT_EQ(j, theirs.size()) << own->hosts[h].key << ": every shared operation is kept, in order";
  }
  // Seven hosts gain a queue, but only `Nivaro_VM` and `Edge_vhost` gain a binding, matching the
  // shared reply queues, which are bound on those two alone. The management, vi and ndmp hosts add
  // nothing.
  EXPECT_EQ(added, (std::vector<std::string>{
                       "Nivaro_VM queue desk_2dispatcher.dispatcher-a | Failed to declare desk_2dispatcher.dispatcher-a",
                       "Nivaro_VM bind desk_2dispatcher.dispatcher-a->VM_xchange:desk_2dispatcher.dispatcher-a | "
                       "Failed to bind desk_2dispatcher.dispatcher-a to VM_xchange",
                       "nodeside_vhost queue desk_reply_queue.dispatcher-a | Failed to declare desk_reply_queue.dispatcher-a",
                       "storage_vhost queue desk_reply_queue.dispatcher-a | Failed to declare desk_reply_queue.dispatcher-a",
                       "san_vhost queue desk_reply_queue.dispatcher-a | Failed to declare desk_reply_queue.dispatcher-a",
                       "net_vhost queue desk_reply_queue.dispatcher-a | Failed to declare desk_reply_queue.dispatcher-a",
                       "Edge_vhost queue desk_reply_queue.dispatcher-a | Failed to declare desk_reply_queue.dispatcher-a",
                       "Edge_vhost bind desk_reply_queue.dispatcher-a->ctrl:desk_reply_queue.dispatcher-a | "
                       "Failed to bind desk_reply_queue.dispatcher-a",
                       "imgdistr_vhost queue event.dispatcher-a | Failed to declare event.dispatcher-a",
                   }));
  // Each right after its host's shared reply queue (and that queue's binding).
  for (const auto& h : own->hosts) {
    for (std::size_t i = 0; i < h.operations.size(); ++i) {
      const auto& op = h.operations[i];
      // Skips bindings, which carry the name of their queue and would otherwise match the suffix
      // too.
      if (op.kind != Kind::Queue || !op.name.ends_with(".dispatcher-a")) continue;
      const std::string shared_name = op.name.substr(0, op.name.size() - std::string(".dispatcher-a").size());
      // Has to stop the test: with `i` at 0, the unsigned `i - 1` below would wrap to a huge
      // index.
      ASSERT_GT(i, 0u);
      const auto& before = h.operations[i - 1];
      // One comparison serves both cases, since a binding has the same `name` as the queue it
      // binds.
      EXPECT_EQ(before.name, shared_name) << h.key << ": the shared queue, or its binding";
      EXPECT_EQ(op.unit, 0u) << h.key << ": declared alone, before anything that follows";
    }
  }
}

TEST(Catalogue, RefusesAnInstanceWhoseReplyQueueNameIsTooLong) {
  auto cfg = small_config();
  // `desk_reply_queue.` is 17 bytes long, which leaves 238 for the instance and makes the full
  // name exactly 255, the longest an AMQP short string can be. `desk_2dispatcher` has the same
  // length as `desk_reply_queue`, so the Vm host's name reaches the limit too.
  cfg.dispatcher_instance = std::string(255 - std::string("desk_reply_queue.").size(), 'i');
  EXPECT_TRUE(build_amqp_topology(cfg, options(1, 1), {})) << "255 bytes are taken";
  // One more byte makes the name 256 long. The build then returns an error naming the setting to
  // shorten instead of a catalogue.
  cfg.dispatcher_instance += "i";
  auto t = build_amqp_topology(cfg, options(1, 1), {});
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().find("shorten DISPATCHER_INSTANCE"), std::string::npos) << t.error();
}

// Carries the range error up to the catalogue. Q×K still fits in 64 bits here, but (Q + B)×K for
// the vi pools does not, and the whole build is refused instead of leaving that host out.
TEST(Catalogue, RefusesARangeBeyond64Bits) {
  auto cfg = small_config();
  cfg.cluster_node_base = kMax32;
  cfg.cluster_node_quantity = kMax32;
  auto t = build_amqp_topology(cfg, options(0, 0, kMax32), {});
  EXPECT_FALSE(t);
}

}  // namespace
