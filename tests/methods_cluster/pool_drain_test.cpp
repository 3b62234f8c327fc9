// cluster-service-stop of a pool's service through the router: the pool's VMs bound to other
// nodes than the pool's owner are stopped by those nodes' VM agents (played on the real broker,
// their replies handed to the VM agents' reply area) before the stop is sent; a node that does
// not confirm (an error, no answer, no queue) keeps the pool running and names its VMs. Also the
// drain alone with a silent node and a short bound.
#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "domain/vm/vms_stop_pool.hpp"
#include "methods_cluster/control_stand.hpp"
#include "nivaro_observability/testing.hpp"
#include "stores/request_stores.hpp"

namespace cluster_test {
namespace {

using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

// The tests insert their pools and VMs and do not delete them here, so each takes a pool name, a
// guid and a range of VM ids of its own. Keep that when adding one; the lookups by pool name rely
// on it.
class PoolDrain : public ControlStand {
 protected:
  // A pool served by 4101 with VMs bound to the nodes given (0: bound to none), ids from `first_vm`.
  static void make_pool(const std::string& pool, std::int64_t guid, std::int32_t first_vm,
                        const std::vector<std::int32_t>& rhosts) {
    exec(
        fmt::format("INSERT INTO storage.pool (guid, name, size, current_node, disks, redundancy) "
                    "VALUES ({}, '{}', 100, {}, 1, 0)",
                    guid, pool, kOwner));
    std::int32_t id = first_vm;
    for (std::int32_t rhost : rhosts) {
      // VM ids count up from first_vm in the order of rhosts, and the name repeats the id. For
      // cd_tank this gives vm9111 to vm9115, with vm9113 on the third node listed. The tests work
      // out the expected VMs from these positions. A 0 is stored as NULL, a VM bound to no node.
      exec(
          fmt::format("INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, rhost) "
                      "VALUES ({}, 5, 'vm{}', 3, 1, 1, 1, {}, {})",
                      id, id, guid, rhost == 0 ? std::string("NULL") : std::to_string(rhost)));
      ++id;
    }
  }
  static Called stop(const std::string& pool, const ndd::stores::RequestStores* with_stores = nullptr) {
    // The service name is the pool's name behind "zpool_", the prefix by which the stop recognises
    // a pool. Stores can be passed in to replace the default ones when the test needs broken
    // callback waiters.
    return call("cluster-service-stop", json{{"service_name", "zpool_" + pool}}, with_stores);
  }
  // Whether the stop command went to the cluster manager after the drain.
  static bool stop_sent(const Called& called) {
    const auto sent = cluster_commands(called.rpc_id);
    // Looks for the cmd rather than counting commands, and only among those that carry the id of
    // this request.
    return std::ranges::any_of(sent, [](const json& c) { return c.value("cmd", "") == "stop"; });
  }
  // Gives the VMs named in a refusal, sorted by id so that they compare with a fixed list. Without
  // such data the result is a JSON null, so the comparison fails with a readable difference
  // instead of an exception.
  static json vms_of(const Refusal& refused) {
    if (!refused.data || !refused.data->contains("vms")) return nullptr;
    json vms = (*refused.data)["vms"];
    std::sort(vms.begin(), vms.end(), [](const json& a, const json& b) { return a["vm_id"] < b["vm_id"]; });
    return vms;
  }
  // A drain command is internal to the stop, so its request id must not turn up in what job and vi
  // look up.
  static void expect_no_records(const std::vector<nivaro_test::AgentMessage>& commands) {
    for (const auto& m : commands) {
      EXPECT_FALSE(job(m.rpc_id())) << m.rpc_id();
      EXPECT_FALSE(vi(m.rpc_id())) << m.rpc_id();
    }
  }
};

// VMs on the owner and VMs bound to no node do not hold up the stop, so no agent is asked and the
// service is stopped directly.
TEST_F(PoolDrain, VmsOnTheOwnerOnlyAreNotDrained) {
  make_pool("cd_home", 9101, 9101, {kOwner, 0});
  const auto called = stop("cd_home");
  EXPECT_EQ(data(called.routed), json({{"done", true}}));
  for (std::int32_t node : {kOwner, kRemoteA, kRemoteB}) EXPECT_TRUE(drain_commands(node, "cd_home").empty());
  EXPECT_TRUE(stop_sent(called));
}

TEST_F(PoolDrain, EveryRemoteNodeConfirmsThenThePoolStops) {
  // Ids 9111 and 9112 share a node, which is what shows that the command goes out once per node
  // and not once per VM.
  make_pool("cd_tank", 9111, 9111, {kRemoteA, kRemoteA, kRemoteB, kOwner, 0});
  drain_as(kRemoteB, Drain::NothingToStop);  // -5 counts as drained
  const auto called = stop("cd_tank");
  EXPECT_EQ(data(called.routed), json({{"done", true}}));
  const auto a = drain_commands(kRemoteA, "cd_tank");
  const auto b = drain_commands(kRemoteB, "cd_tank");
  ASSERT_EQ(a.size(), 1u) << "one command per node, however many VMs";
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(drain_commands(kOwner, "cd_tank").empty());
  // Each node gets a request id of its own, so that one node's reply cannot be taken for
  // another's.
  EXPECT_NE(a[0].rpc_id(), b[0].rpc_id());
  const json body = json::parse(a[0].body);
  // The agent is told the pool's name without the "zpool_" prefix and gets no list of VMs; the
  // routing key alone selects the node.
  EXPECT_EQ(body, json({{"id", a[0].rpc_id()},
                        {"jsonrpc", "2.0"},
                        {"method", "vms-stop-pool"},
                        {"params", {{"pool_name", "cd_tank"}}}}));
  EXPECT_EQ(a[0].routing_key, fmt::format("node_{}", kRemoteA));
  EXPECT_EQ(a[0].properties.reply_to, services().config.amqp_queue_prefix + "2dispatcher");
  expect_no_records(a);
  expect_no_records(b);
  // The owner asked first, the stop last.
  const auto sent = cluster_commands(called.rpc_id);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(
      sent.back(),
      json({{"call", "service"}, {"cmd", "stop"}, {"requestId", called.rpc_id}, {"serviceName", "zpool_cd_tank"}}));
  EXPECT_EQ(sent.size(), 1u) << "the owner's status request carries an id of its own";
}

// One node confirming is not enough. The first VM sits on 4102, which confirms, so the refusal
// names only the second and third, for instance 9122 and 9123 for cd_refused. An explicit error
// and a wait that ends without an answer lead to the same refusal.
TEST_F(PoolDrain, ANodeThatDoesNotConfirmKeepsThePoolRunning) {
  const struct {
    const char* name;
    const char* pool;
    std::int64_t guid;
    Drain how;  // of node 4103; 4102 confirms
  } cases[] = {
      {"an error answer", "cd_refused", 9121, Drain::Refuse},
      {"no answer: the wait ends without one", "cd_gone", 9131, Drain::WaiterGone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_pool(c.pool, c.guid, static_cast<std::int32_t>(c.guid), {kRemoteA, kRemoteB, kRemoteB});
    drain_as(kRemoteB, c.how);
    const auto called = stop(c.pool);
    const auto refused = refusal(called.routed);
    EXPECT_EQ(refused.code, -20530);
    EXPECT_EQ(refused.message, "Pool has running VMs on other nodes that could not be stopped");
    const auto first = static_cast<std::int32_t>(c.guid);
    EXPECT_EQ(vms_of(refused), json::parse(fmt::format(R"([{{"vm_id": {}, "vm_name": "vm{}", "node": 4103}},
      {{"vm_id": {}, "vm_name": "vm{}", "node": 4103}}])",
                                                       first + 1, first + 1, first + 2, first + 2)));
    // This is the rule the drain exists for: the stop must not go out while VMs on another node
    // may still use the pool.
    EXPECT_FALSE(stop_sent(called)) << "a pool that was not drained is not stopped";
    expect_no_records(drain_commands(kRemoteA, c.pool));
    expect_no_records(drain_commands(kRemoteB, c.pool));
  }
}

TEST_F(PoolDrain, ANodeWithoutAQueueBlocksAlthoughTheOthersConfirm) {
  // Node 4104 has no queue, so its command cannot be delivered. VM 9142 is the second in the list
  // and therefore the one reported.
  make_pool("cd_unsent", 9141, 9141, {kRemoteA, kNoAgent});
  const auto called = stop("cd_unsent");
  const auto refused = refusal(called.routed);
  EXPECT_EQ(refused.code, -20530);
  EXPECT_EQ(vms_of(refused), json::parse(R"([{"vm_id": 9142, "vm_name": "vm9142", "node": 4104}])"));
  // The node that can be reached is still sent its command, so its VMs may be stopped even though
  // the pool stays up.
  EXPECT_EQ(drain_commands(kRemoteA, "cd_unsent").size(), 1u);
  EXPECT_FALSE(stop_sent(called));
}

// A node that cannot be waited for blocks the stop before its command goes out, with its line:
// without callback waiters every node (one line for all), a waiter that cannot be registered
// its own node.
TEST_F(PoolDrain, ANodeThatCannotBeWaitedForBlocksBeforeItsCommand) {
  // Left without init_callback_waiters on purpose, so that asking for the waiters gives an error.
  ndd::stores::RequestStores without_waiters;
  ndd::stores::RequestStores poisoned;
  poisoned.init_callback_waiters();
  try {
    // The exception leaves the block while the lock is held, which marks the mutex as poisoned;
    // later attempts to lock it give an error. The empty catch only ends the throw, as the
    // poisoned state is all that is wanted.
    auto locked = (*poisoned.callback_waiters())->lock().value();
    throw std::runtime_error("failure inside the lock");
  } catch (const std::runtime_error&) {
  }
  const std::string kPoisoned = "Internal error: callback_waiters mutex poisoned: poisoned lock: another task failed inside";
  const struct {
    const char* name;
    const char* pool;
    std::int64_t guid;
    const ndd::stores::RequestStores* stores;
    // The levels differ with the reach of the failure: one Error line when no node can be waited
    // for, one Warn line per node when a registration fails. The order of the lines is compared
    // too, kRemoteA before kRemoteB.
    std::vector<std::pair<Level, std::string>> lines;  // the drain's ERROR and WARN lines before its verdict
  } kCases[] = {
      {"no callback waiters", "cd_unwaited", 9211, &without_waiters,
       {{Level::Error,
         "POOL_STOP_DRAIN: CallbackWaiters unavailable: Internal error: CallbackWaiters not initialized — blocking all "
         "nodes"}}},
      {"no waiter registered", "cd_unregistered", 9221, &poisoned,
       {{Level::Warn, fmt::format("POOL_STOP_DRAIN: register failed node={}: {} — node blocked (fail-closed)", kRemoteA,
                                  kPoisoned)},
        {Level::Warn, fmt::format("POOL_STOP_DRAIN: register failed node={}: {} — node blocked (fail-closed)", kRemoteB,
                                  kPoisoned)}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto first = static_cast<std::int32_t>(c.guid);
    make_pool(c.pool, c.guid, first, {kRemoteA, kRemoteB});
    // Has to be in place before the stop runs, as it collects the lines logged from then on, at
    // Warn and above.
    ScopedCapture capture(Level::Warn);
    const auto called = stop(c.pool, c.stores);
    std::vector<std::pair<Level, std::string>> lines;
    // Lines starting with "POOL_STOP_DRAIN: pool=" carry the verdict and are left out; other log
    // lines without the drain's prefix are skipped as well.
    for (const auto& e : capture.events())
      if (e.message.starts_with("POOL_STOP_DRAIN: ") && !e.message.starts_with("POOL_STOP_DRAIN: pool="))
        lines.emplace_back(e.level, e.message);
    EXPECT_EQ(lines, c.lines);
    const auto refused = refusal(called.routed);
    EXPECT_EQ(refused.code, -20530);
    EXPECT_EQ(vms_of(refused), json::parse(fmt::format(R"([{{"vm_id": {}, "vm_name": "vm{}", "node": {}}},
      {{"vm_id": {}, "vm_name": "vm{}", "node": {}}}])",
                                                       first, first, kRemoteA, first + 1, first + 1, kRemoteB)));
    // The waiter comes first and the command second, so a node without a waiter is not asked to
    // stop anything.
    EXPECT_TRUE(drain_commands(kRemoteA, c.pool).empty());
    EXPECT_TRUE(drain_commands(kRemoteB, c.pool).empty());
    EXPECT_FALSE(stop_sent(called));
  }
}

// When no owner is known, no node can be exempted, so the VMs on 4101 are drained like the rest.
// The VM bound to no node still needs no command. Three ways of not knowing are covered: a service
// that runs nowhere, one without an entry, and a manager that answers the status request with an
// error.
TEST_F(PoolDrain, WithoutAKnownOwnerEveryBoundVmIsDrained) {
  make_pool("cd_adrift", 9151, 9151, {kOwner, kRemoteA, 0});
  make_pool("cd_unlisted", 9161, 9161, {kOwner});
  EXPECT_TRUE(stop("cd_adrift").routed) << "run node 1024: runs nowhere";
  EXPECT_EQ(drain_commands(kOwner, "cd_adrift").size(), 1u);
  EXPECT_EQ(drain_commands(kRemoteA, "cd_adrift").size(), 1u);
  EXPECT_TRUE(stop("cd_unlisted").routed) << "no service entry";
  EXPECT_EQ(drain_commands(kOwner, "cd_unlisted").size(), 1u);

  // The cluster manager cannot tell: drained all the same, and the stop still goes out.
  make_pool("cd_off", 9171, 9171, {kOwner});
  // Only the status request fails. Any other command is answered with done, so the stop after the
  // drain can succeed.
  answer_cluster([](const zmq_test::Received& r) {
    const json request = json::parse(r.frames.at(0), nullptr, false);
    if (request.value("cmd", "") == "status") return zmq_test::Answer::text(R"({"error":"no quorum"})");
    return zmq_test::Answer::text(R"({"response":{"done":true}})");
  });
  const auto called = stop("cd_off");
  EXPECT_EQ(data(called.routed), json({{"done", true}}));
  EXPECT_EQ(drain_commands(kOwner, "cd_off").size(), 1u);
}

// The pool's VMs cannot be read: the database error (masked for the client), and no stop.
TEST_F(PoolDrain, AFailedReadOfTheVmsStopsNothing) {
  make_pool("cd_unread", 9201, 9201, {kRemoteA});
  exec("ALTER TABLE vm.machine RENAME TO machine_away");
  const auto called = stop("cd_unread");
  // The table gets its name back before the checks, so a failing check leaves the schema whole for
  // the next test.
  exec("ALTER TABLE vm.machine_away RENAME TO machine");
  EXPECT_EQ(refusal(called.routed), (Refusal{-32603, "Internal database error", std::nullopt}));
  EXPECT_FALSE(stop_sent(called));
  EXPECT_TRUE(drain_commands(kRemoteA, "cd_unread").empty());
}

TEST_F(PoolDrain, NoDrainWhenSwitchedOffOrForOtherServices) {
  make_pool("cd_quiet", 9181, 9181, {kRemoteA});
  // With the switch at 0 the VM on another node is not looked after and the stop goes out at once.
  // The switch goes back to 1 before the names are tried; otherwise those cases would pass for the
  // wrong reason.
  services().config.pool_stop_vm_drain_enabled = 0;
  auto called = stop("cd_quiet");
  EXPECT_EQ(data(called.routed), json({{"done", true}}));
  EXPECT_TRUE(stop_sent(called));
  services().config.pool_stop_vm_drain_enabled = 1;
  // A drain needs the prefix "zpool_" in lower case with a pool name behind it. The bare prefix,
  // other spellings and the plain pool name are treated as ordinary services.
  for (const char* name : {"zpool_", "ZPOOL_cd_quiet", "Zpool_cd_quiet", "cd_quiet"}) {
    SCOPED_TRACE(name);
    called = call("cluster-service-stop", json{{"service_name", name}});
    EXPECT_TRUE(called.routed);
    EXPECT_TRUE(stop_sent(called));
  }
  EXPECT_TRUE(drain_commands(kRemoteA, "cd_quiet").empty());
  // Catches a drain for the empty pool name, which the bare "zpool_" would cause if the rest of
  // the name were not checked.
  EXPECT_TRUE(drain_commands(kRemoteA, "").empty());
}

TEST_F(PoolDrain, ASilentNodeBlocksOnceTheBoundHasPassed) {
  make_pool("cd_silent", 9191, 9191, {kRemoteA, kRemoteB});
  drain_as(kRemoteA, Drain::Silent);
  drain_as(kRemoteB, Drain::Silent);
  ndd::Result<void, ndd::error::DispatcherError> drained;
  // The drain is called directly here, inside a request's context, because this is how the test
  // can pass its own time limit. The result is written to drained through the reference capture
  // and read once run_request has returned.
  run_request(
      "cluster-service-stop", json{{"service_name", "zpool_cd_silent"}}, {},
      [&](ndd::frame::RouteContext& ctx, const ndd::jsonrpc::JsonRpcRequest&) -> boost::asio::awaitable<void> {
        // A limit of 0 milliseconds means that the nodes, which do not answer, count as
        // unconfirmed without a real wait.
        drained = co_await ndd::domain::vm::vms_stop_pool(ctx, "cd_silent", std::chrono::milliseconds(0));
      });
  // Has to stop the test on success, since the lines below read the error.
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().to_jsonrpc_response(std::nullopt).code, -20530);
  // The error is wrapped into a failed result again so that refusal and vms_of can read it as they
  // do after a routed call. Both silent nodes have one VM each, hence two.
  EXPECT_EQ(vms_of(refusal(ndd::unexpected(drained.error()))).size(), 2u);
  expect_no_records(drain_commands(kRemoteA, "cd_silent"));
  expect_no_records(drain_commands(kRemoteB, "cd_silent"));
}

}  // namespace
}  // namespace cluster_test
