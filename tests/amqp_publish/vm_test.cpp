// The VM agents' side: the fan-out to named queues on the real broker (what each queue receives,
// and what the caller learns when some queue takes nothing), the bodies and node lists it is
// built from, and the choice of a VM's target node from a migrated database and a cluster
// management service played by the test.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "publish/vm.hpp"
#include "publish/vm_target.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/migrated_db.hpp"
#include "support/run.hpp"
#include "zmq/messages.hpp"
#include "zmq/peer.hpp"

// Its own names, apart from those of the suite's other files it is compiled with.
namespace vm_test {
namespace {

namespace asio = boost::asio;
namespace pub = ndd::publish;
namespace obs = nivaro_observability;
using namespace std::chrono_literals;
using ndd::error::DispatcherError;
using ndd::services::Services;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nivaro_test::run;
using nlohmann::json;
using publish_test::kPrefix;

// Serves as the request id that tells one call's messages and log lines from another's, as the
// random source of unused_node, and as the key of migration rows.
std::string fresh_id() { return ndd::core::Uuid::random_v4().to_string(); }

// A node number no queue of the topology or of another suite uses.
std::int32_t unused_node() { return 100000 + static_cast<std::int32_t>(std::hash<std::string>{}(fresh_id()) % 800000); }

// Puts the error's kind before its text, so one string comparison checks both. An AMQP failure
// therefore reads "AmqpError AMQP error: ...", with the second part coming from to_string.
std::string describe(const DispatcherError& e) { return fmt::format("{} {}", e.kind_name(), e.to_string()); }

// Bodies are compared as dumped text, not as parsed JSON, so the order of the keys and the absence
// of spaces are part of what is checked.
TEST(VmQueueRequest, BodyPerQueue) {
  struct Case {
    const char* queue;
    bool pool_agnostic;
    const char* body;
  };
  // The pool name is what follows the exact prefix "v4_pool_z": "v4_pool_z01" gives "01" with its
  // leading zero kept. A name without that prefix goes in whole, as "node_02" does, and so do
  // "v4_pool_", one letter short, and "V4_POOL_Z01", whose case differs. A pool-agnostic request
  // has empty params whatever the queue.
  const Case cases[] = {
      {"v4_pool_z01", false, R"({"id":"r1","jsonrpc":"2.0","method":"vm-inventory","params":{"pool_name":"01"}})"},
      {"v4_pool_z123", false, R"({"id":"r1","jsonrpc":"2.0","method":"vm-inventory","params":{"pool_name":"123"}})"},
      {"node_02", false, R"({"id":"r1","jsonrpc":"2.0","method":"vm-inventory","params":{"pool_name":"node_02"}})"},
      {"v4_pool_z", false, R"({"id":"r1","jsonrpc":"2.0","method":"vm-inventory","params":{"pool_name":""}})"},
      {"v4_pool_", false, R"({"id":"r1","jsonrpc":"2.0","method":"vm-inventory","params":{"pool_name":"v4_pool_"}})"},
      {"V4_POOL_Z01", false, R"({"id":"r1","jsonrpc":"2.0","method":"vm-inventory","params":{"pool_name":"V4_POOL_Z01"}})"},
      {"v4_pool_z01", true, R"({"id":"r1","jsonrpc":"2.0","method":"vm-inventory","params":{}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pub::build_vi_queue_request("r1", "vm-inventory", c.queue, c.pool_agnostic).dump(), c.body)
        << c.queue << (c.pool_agnostic ? " pool-agnostic" : "");
}

TEST(VmQueueRequest, OnlineNodesAndTheirQueues) {
  using ndd::zmq::NodeStatus;
  // Each dropped entry breaks one condition: 2 has its state in lower case, 4 has a false flag, 5
  // is offline, and -1 and 0 are not positive. The second entry for 3 has another name but the
  // same id.
  const std::vector<NodeStatus> nodes = {
      {3, "n3", true, "ONLINE"},  {1, "n1", true, "ONLINE"},   {2, "n2", true, "online"}, {4, "n4", false, "ONLINE"},
      {-1, "nx", true, "ONLINE"}, {0, "n0", true, "ONLINE"},   {5, "n5", true, "OFFLINE"}, {3, "n3b", true, "ONLINE"},
      {12, "n12", true, "ONLINE"}, {123, "n123", true, "ONLINE"},
  };
  const auto ids = pub::collect_online_node_ids_unsigned(nodes);
  // The ids come back unsigned, so -1 has to be dropped before the conversion; converted, it would
  // be 4294967295 and would name a queue for a node that cannot exist.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 1, 3, 12, 123})) << "listed order, duplicates kept, 0 is no node";
  std::vector<std::string> queues;
  for (auto id : ids) queues.push_back(pub::vi_node_queue(id));
  // The number is padded to at least two digits and never cut: 3 gives "node_03", 12 stays
  // "node_12" and 123 gives "node_123".
  EXPECT_EQ(queues, (std::vector<std::string>{"node_03", "node_01", "node_03", "node_12", "node_123"}));
  EXPECT_TRUE(pub::collect_online_node_ids_unsigned({}).empty());
}

// Fixture for the tests that publish to the real broker. A fatal failure in SetUp keeps the test
// body from running, so an absent broker shows as one clear message instead of a series of
// time-outs.
class VmFanOut : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(publish_test::broker_ready(), "") << "the local broker is needed"; }
};

TEST_F(VmFanOut, EveryQueueGetsItsOwnBody) {
  const std::string reply = std::string(kPrefix) + "2dispatcher";
  const std::int32_t n = unused_node();
  // Both names come from one random draw, one number apart. With n = 123456 they are
  // "v4_pool_z123456" and "node_123457", so the two bindings cannot collide with each other.
  const std::string pool_queue = fmt::format("v4_pool_z{}", n), node_queue = fmt::format("node_{}", n + 1);
  // The routing key of a command is the queue's own name, so each pair binds under that name. The
  // bindings must exist before anything is published, since the broker returns a command that no
  // binding matches.
  auto sim = publish_test::tap("Nivaro_VM", {{"VM_xchange", pool_queue}, {"VM_xchange", node_queue}});
  ASSERT_TRUE(sim);
  struct Case {
    const char* name;
    std::vector<std::string> queues;
    bool pool_agnostic;
    const char* method;
    std::vector<std::string> params;  // per queue, in order
  };
  // The pool queue's params hold only the number, those of the node queue its full name. The
  // second case also swaps the two queues, so a fan-out that used a fixed order of its own would
  // fail the check by index below.
  const Case cases[] = {
      {"pool-aware", {pool_queue, node_queue}, false, "vm-inventory",
       {fmt::format(R"({{"pool_name":"{}"}})", n), fmt::format(R"({{"pool_name":"{}"}})", node_queue)}},
      {"pool-agnostic", {node_queue, pool_queue}, true, "host-inventory", {"{}", "{}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fresh_id();
    // Opened anew for each case, before the call, so the lines counted at the end belong to this
    // request alone.
    ScopedCapture capture(Level::Debug);
    const Services services = publish_test::services();
    // The coroutine refers to locals of this loop by reference. That holds because run returns the
    // finished result, so the locals outlive the coroutine.
    auto r = run([&]() -> asio::awaitable<ndd::Result<std::uint32_t, pub::ViFanOutError>> {
      co_return co_await pub::publish_to_vi_queue(services, id, reply, c.method, c.queues, c.pool_agnostic);
    });
    ASSERT_TRUE(r) << describe(r.error().error);
    EXPECT_EQ(*r, c.queues.size());
    auto got = publish_test::received(*sim, id, c.queues.size());
    // Fatal on purpose: the loop below uses one index for the messages, the queues and the
    // expected params, so the sizes have to agree first.
    ASSERT_EQ(got.size(), c.queues.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // One after another, in the order given.
      EXPECT_EQ(got[i].exchange, "VM_xchange");
      EXPECT_EQ(got[i].routing_key, c.queues[i]);
      // The whole property set is compared at once, so a property set beyond these four fails the
      // test as well. Delivery mode 2 marks a message as persistent in AMQP.
      nivaro_rabbitmq::Properties p;
      p.content_type = "application/json";
      p.delivery_mode = 2;
      p.correlation_id = id;
      p.reply_to = reply;
      EXPECT_EQ(got[i].properties, p) << "no headers";
      EXPECT_EQ(got[i].body,
                fmt::format(R"({{"id":"{}","jsonrpc":"2.0","method":"{}","params":{}}})", id, c.method, c.params[i]));
      // One line per queue, not one per request: a search for the complete text must find exactly
      // one event, so a doubled or missing log line fails.
      EXPECT_EQ(capture.with_message(fmt::format("VI_PUBLISH: rpc_id={} method={} queue={} reply_to={}", id, c.method,
                                                 c.queues[i], reply))
                    .size(),
                1u);
    }
  }
}

// Commands the broker took are counted even when another queue takes none, so the caller waits
// for exactly the answers it asked for; a queue without a binding costs only itself.
TEST_F(VmFanOut, ReportsHowManyWentOut) {
  // One draw gives four consecutive numbers, n to n + 3, so the two queues that get a binding and
  // the two that get none are all distinct.
  const std::int32_t n = unused_node();
  const std::string a = fmt::format("node_{}", n), missing = fmt::format("node_{}", n + 1),
                    b = fmt::format("v4_pool_z{}", n + 2), also_missing = fmt::format("v4_pool_z{}", n + 3);
  auto sim = publish_test::tap("Nivaro_VM", {{"VM_xchange", a}, {"VM_xchange", b}});
  ASSERT_TRUE(sim);
  // Text of a command the broker handed back because no queue matched its routing key. The queue's
  // name appears twice, once as the queue addressed and once as the routing key in the broker's
  // reply.
  const auto no_route = [](const std::string& q) {
    return fmt::format("AmqpError AMQP error: Failed to publish to v4_VI queue {}: AMQP message returned: 312 NO_ROUTE "
                       "(exchange 'VM_xchange', routing key '{}')",
                       q, q);
  };
  // Without a pool no channel can be had, so the failure concerns the whole request and its text
  // names no queue.
  const std::string no_pool =
      "AmqpError AMQP error: Failed to get v4_vi channel: AMQP channel close error: RabbitMQ pool with key 'none' "
      "not found";
  struct Case {
    const char* name;
    std::string pool;
    std::vector<std::string> queues;
    std::uint32_t sent;
    std::string error;  // "" for success
    std::vector<std::string> unsent;
  };
  // A refused queue does not stop the ones after it. In the case with two missing, the first queue
  // is returned, the second takes its command and the third is returned: sent is 1, the error is
  // that of the first, and unsent lists both in the order given. The last case shows that the
  // channel is needed even when there is nothing to send.
  const Case cases[] = {
      {"every queue bound", "Nivaro_VM", {a, b}, 2, "", {}},
      {"one queue missing in the middle", "Nivaro_VM", {a, missing, b}, 2, no_route(missing), {missing}},
      {"two missing, the first reported", "Nivaro_VM", {missing, a, also_missing}, 1, no_route(missing),
       {missing, also_missing}},
      {"none bound", "Nivaro_VM", {missing}, 0, no_route(missing), {missing}},
      {"empty list", "Nivaro_VM", {}, 0, "", {}},
      {"no pool", "none", {a, b}, 0, no_pool, {a, b}},
      {"empty list, no pool", "none", {}, 0, no_pool, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Services services = publish_test::services();
    // The VM pool is looked up by this key, so naming an unregistered one is enough to provoke the
    // channel failure. The Services object is built anew for each case, so the change does not
    // carry over.
    services.amqp.vm = c.pool;
    const std::string id = fresh_id();
    const auto start = std::chrono::steady_clock::now();
    auto r = run([&]() -> asio::awaitable<ndd::Result<std::uint32_t, pub::ViFanOutError>> {
      co_return co_await pub::publish_to_vi_queue(services, id, "r", "vm-inventory", c.queues, true);
    });
    // A returned command has to be noticed when the broker returns it. An implementation that
    // merely waited out its bound would give similar counts but fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, pub::kDefaultPublishBound) << "the broker's return, not a time-out";
    if (c.error.empty()) {
      ASSERT_TRUE(r) << describe(r.error().error);
      EXPECT_EQ(*r, c.sent);
    } else {
      // A partly successful fan-out is still an error. The count travels inside the error, so the
      // caller can wait for the commands that did go out and knows from unsent which queues to
      // leave out.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().sent, c.sent);
      EXPECT_EQ(describe(r.error().error), c.error);
      EXPECT_EQ(r.error().unsent, c.unsent);
    }
    // Exactly the counted commands arrived.
    auto got = publish_test::received(*sim, id, c.sent + 1, c.sent == 0 ? 300ms : 1s);
    // One message more than counted was asked for, so a surplus command would appear here instead
    // of staying unread. When none is expected, the wait is cut to 300 ms.
    EXPECT_EQ(got.size(), c.sent);
  }
}

// The target node of a VM's command, from the database and the cluster management service.
class VmTargets : public ::testing::Test {
 protected:
  // One migrated database and one pool serve all tests of the suite, and rows stay from test to
  // test. Tests therefore keep to separate ids: VMs from 1001 and pools 101 to 103 in one, VMs
  // from 2001 and pools 201 and 202 in the other.
  static void SetUpTestSuite() {
    db_ = nivaro_test::MigratedDatabase::open("vm_target");
    if (!db_) return;
    auto pool = run(ndd::db::open_pg_pool({.url = db_.value()->url(), .max_connections = 2}));
    if (!pool) {
      // Turns db_ itself into the error, because SetUp looks at db_ alone. Without this the tests
      // would go on and dereference an empty pool_.
      db_ = std::unexpected("cannot open a pool: " + pool.error());
      return;
    }
    pool_.emplace(std::move(*pool));
  }
  static void TearDownTestSuite() {
    // The pool goes before the database: PostgreSQL refuses to drop a database while other
    // sessions are connected to it.
    pool_.reset();
    if (db_) db_->reset();
  }
  void SetUp() override { ASSERT_TRUE(db_) << db_.error(); }

  // The suite's database, and a cluster management service at `peer` answering within `bound`.
  static Services services_for(const zmq_test::Peer& peer, std::chrono::milliseconds bound = 5s) {
    // Starts from the suite's common services and replaces only what target resolution reads: the
    // database pool and the address and time limit of the cluster management service.
    Services s = publish_test::services();
    s.postgres = *pool_;
    s.config.cluster_management_ip = "127.0.0.1";
    s.config.cluster_management_port = static_cast<std::uint16_t>(peer.port());
    // The limit is handed over as a plain count of milliseconds; the default of 5s is converted by
    // the parameter's type and arrives as 5000.
    s.config.zmq_receive_timeout = static_cast<std::int32_t>(bound.count());
    return s;
  }

  static inline nivaro_test::MigratedDatabase::Opened db_;
  static inline std::optional<ndd::db::PgPool> pool_;
};

// A peer answering every service status request with `services` (the response list), or silent.
zmq_test::Peer cluster_manager(std::optional<std::string> services) {
  // The handler owns the list, having moved it in, and so can answer for as long as the peer
  // lives. The request's content is ignored; a test checks only how many requests came.
  return zmq_test::Peer([services = std::move(services)](const zmq_test::Received&) {
    if (!services) return zmq_test::Answer::silent();
    return zmq_test::Answer::text(fmt::format(R"({{"response":{}}})", *services));
  });
}

TEST_F(VmTargets, NodeFromTheBindingOrThePoolService) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> rhost;
    const char* pool;
    std::optional<std::string> services;  // none: the service never answers
    std::string outcome;                  // "node N" or the error's kind and text
    std::size_t asked;                    // exchanges with the cluster management service
    std::string debug_line;               // "" when none is written
  };
  // A binding is final: with 0 or -1 the call is refused without asking the service, even though a
  // pool is named. Without a binding the service's entry must be exactly "zpool_" plus the pool's
  // name, case included, so "tank" skips "zpool_tank2" and takes node 4 from "zpool_tank". The run
  // node must be positive too. An entry may be an array or an object.
  const Case cases[] = {
      {"bound node, any pool", 7, "", "[]", "node 7", 0, "resolve_vm_target_node: rhost=7"},
      {"bound node 0 refused", 0, "tank", "[]", "AmqpError AMQP error: Failed to resolve VM target node: invalid node id 0",
       0, ""},
      {"bound node -1 refused", -1, "tank", "[]",
       "AmqpError AMQP error: Failed to resolve VM target node: invalid node id -1", 0, ""},
      {"pool service with a run node", std::nullopt, "tank", R"([["zpool_tank2",true,"up",2],["zpool_tank",true,"up",4]])",
       "node 4", 1, "resolve_vm_target_node: pool=tank → node=4 (via ZMQ node_of_pool)"},
      {"only near names", std::nullopt, "tank", R"([["zpool_tank2",true,"up",1],["ZPOOL_tank",true,"up",2]])",
       "Vm Node for pool 'tank' not found via cluster manager", 1, ""},
      {"no run node", std::nullopt, "tank", R"([{"name":"zpool_tank","enabled":true,"state":"up","run_node":null}])",
       "Vm Node for pool 'tank' not found via cluster manager", 1, ""},
      {"run node 0 refused", std::nullopt, "tank", R"([["zpool_tank",true,"up",0]])",
       "AmqpError AMQP error: Failed to resolve VM target node: invalid node id 0", 1, ""},
      {"empty pool name", std::nullopt, "", R"([["zpool_",true,"up",9]])", "node 9", 1,
       "resolve_vm_target_node: pool= → node=9 (via ZMQ node_of_pool)"},
      {"silent service", std::nullopt, "tank", std::nullopt, "AmqpError AMQP error: ZMQ request failed: deadline has elapsed",
       1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case starts its list of received requests at zero, so the count can be
    // compared directly.
    auto peer = cluster_manager(c.services);
    // Only the silent case has to run into its limit, so only that one gets a short limit; the
    // others have 5 seconds, so a slow machine does not turn an answer into a time-out.
    const Services services = services_for(peer, c.services ? 5000ms : 300ms);
    ScopedCapture capture(Level::Debug);
    auto r = run([&]() -> asio::awaitable<ndd::Result<std::int32_t, DispatcherError>> {
      co_return co_await pub::resolve_vm_target_node(services, c.rhost, c.pool);
    });
    EXPECT_EQ(r ? fmt::format("node {}", *r) : describe(r.error()), c.outcome);
    // Not finding the pool's node is a VM error with its own numeric code, unlike an invalid node
    // id or a failed exchange, which are AMQP errors without this check.
    if (!r && r.error().kind() == DispatcherError::Kind::Vm) EXPECT_EQ(r.error().area()->code(), -219);
    // For the silent service the count is still 1: the request did arrive, and it was not sent a
    // second time after the time-out.
    EXPECT_EQ(peer.received().size(), c.asked);
    std::size_t debug_lines = 0;
    for (const auto& e : capture.events())
      if (e.target == pub::kVmLogTarget && e.message.starts_with("resolve_vm_target_node")) {
        ++debug_lines;
        EXPECT_EQ(e.message, c.debug_line);
      }
    // The loop compares texts only for lines it finds, so the number has to be checked as well;
    // otherwise a missing line would pass unnoticed.
    EXPECT_EQ(debug_lines, c.debug_line.empty() ? 0u : 1u);
  }
}

TEST_F(VmTargets, CommandTargetFromThePlacement) {
  // Pools: tank served by node 1 (its service runs there too), moved served by node 2 in the
  // database while its service runs on 6, and a pool the cluster manager does not list.
  db_.value()->exec(R"(
    INSERT INTO storage.pool (guid, name, current_node, disks, redundancy) VALUES
      (101, 'tank', 1, 1, 0), (102, 'moved', 2, 1, 0), (103, 'unlisted', 1, 1, 0);)");
  // This peer serves every case of the test, so requests add up and each case has to compare the
  // count before and after its call.
  auto peer = cluster_manager(R"([["zpool_tank",true,"up",1],["zpool_moved",true,"up",6]])");
  const Services services = services_for(peer);

  // The last member is put into the statement without quotes, so it may be NULL or an expression
  // relative to now().
  struct Migration {
    int type;
    const char* state;
    std::int32_t target;
    const char* finished;  // SQL expression
  };
  struct Case {
    const char* name;
    std::optional<std::int32_t> rhost;
    std::optional<std::int32_t> last_node;
    std::int64_t pool_guid;  // 999: no such pool
    std::optional<std::int32_t> status;
    bool guest;
    std::vector<Migration> migrations;
    std::string outcome;  // "rhost R node N remote B" or the error's kind and text
    bool asked;           // the cluster management service was asked
    bool warned;
  };
  const Migration done_to_2{1, "done", 2, "now() - interval '1 hour'"};
  // A binding wins over everything else. Without one, the VM counts as running on last_node only
  // if its status is 3, its latest finished type 1 migration is "done" with that node as target,
  // and its pool is served elsewhere. With last_node 2, pool 101 (node 1) gives node 2 and remote;
  // pool 102 (node 2) goes to the service and gives node 6. PostgreSQL puts NULL first in a plain
  // descending sort, so the unfinished record tests that order.
  const Case cases[] = {
      {"bound, without a pool", 5, std::nullopt, 999, std::nullopt, true, {}, "rhost 5 node 5 remote 1", false, false},
      {"bound to its pool's node", 1, std::nullopt, 101, 3, true, {}, "rhost 1 node 1 remote 1", false, false},
      {"bound elsewhere, migrated too", 4, 2, 101, 3, false, {done_to_2}, "rhost 4 node 4 remote 1", false, false},
      {"running where it was migrated", std::nullopt, 2, 101, 3, true, {done_to_2}, "rhost - node 2 remote 1", false,
       false},
      {"the same without guest data", std::nullopt, 2, 101, 3, false, {done_to_2}, "rhost - node 2 remote 1", false,
       true},
      {"its pool served by the last node", std::nullopt, 2, 102, 3, true, {done_to_2}, "rhost - node 6 remote 0", true,
       false},
      {"not observed running", std::nullopt, 2, 101, 1, true, {done_to_2}, "rhost - node 1 remote 0", true, false},
      {"no status row", std::nullopt, 2, 101, std::nullopt, true, {done_to_2}, "rhost - node 1 remote 0", true, false},
      {"the latest migration went elsewhere", std::nullopt, 2, 101, 3, true,
       {{1, "done", 2, "now() - interval '2 hours'"}, {1, "done", 4, "now() - interval '1 hour'"}},
       "rhost - node 1 remote 0", true, false},
      {"an unfinished record sorts last", std::nullopt, 2, 101, 3, true,
       {{1, "done", 4, "NULL"}, {1, "done", 2, "now() - interval '1 hour'"}}, "rhost - node 2 remote 1", false, false},
      {"another kind of migration", std::nullopt, 2, 101, 3, true, {{2, "done", 2, "now()"}}, "rhost - node 1 remote 0",
       true, false},
      {"a migration still running", std::nullopt, 2, 101, 3, true, {{1, "running", 2, "NULL"}},
       "rhost - node 1 remote 0", true, false},
      {"no binding and no pool", std::nullopt, 2, 999, 3, true, {}, "DatabaseError Database error: vm has no pool for vm_id={}",
       false, false},
      {"pool not listed by the cluster manager", std::nullopt, std::nullopt, 103, std::nullopt, true, {},
       "Vm Node for pool 'unlisted' not found via cluster manager", true, false},
      {"bound node 0 refused", 0, std::nullopt, 101, 3, true, {},
       "AmqpError AMQP error: Failed to resolve VM target node: invalid node id 0", false, false},
      {"bound node -1 refused", -1, std::nullopt, 101, 3, true, {},
       "AmqpError AMQP error: Failed to resolve VM target node: invalid node id -1", false, false},
  };
  const auto sql_int = [](std::optional<std::int32_t> v) { return v ? std::to_string(*v) : std::string("NULL"); };
  // Raised before use, so the first VM is 1001. A VM of its own for each case keeps status and
  // migration rows of earlier cases out of the decision.
  std::int32_t vm_id = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++vm_id;
    db_.value()->exec(fmt::format(
        "INSERT INTO vm.machine (id, name, status, os_type, memory_count, cpu_count, pool, rhost, last_node, guest) "
        "VALUES ({}, 'vm{}', 1, 1, 1024, 1, {}, {}, {}, {})",
        vm_id, vm_id, c.pool_guid, sql_int(c.rhost), sql_int(c.last_node), c.guest ? "'{\"user\":{}}'" : "NULL"));
    // No row at all is a different input from a row with another status, and both occur among the
    // cases, so the insert is left out when there is no status.
    if (c.status) db_.value()->exec(fmt::format("INSERT INTO vm.status_map (vm_id, status_id) VALUES ({}, {})", vm_id, *c.status));
    for (const auto& m : c.migrations)
      db_.value()->exec(fmt::format(
          "INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, target_node_id, "
          "finished_at) VALUES ('{}', {}, {}, '{}', 'x', {}, {})",
          fresh_id(), vm_id, m.type, m.state, m.target, m.finished));

    const std::size_t asked_before = peer.received().size();
    ScopedCapture capture(Level::Debug);
    auto r = run([&]() -> asio::awaitable<ndd::Result<pub::VmCommandTarget, DispatcherError>> {
      co_return co_await pub::resolve_vm_command_target(services, vm_id);
    });
    const std::string got =
        r ? fmt::format("rhost {} node {} remote {}", r->rhost ? std::to_string(*r->rhost) : "-", r->node, r->remote ? 1 : 0)
          : describe(r.error());
    // Some expected texts contain a placeholder for the VM's id, which is known only here. The
    // format string is a runtime value, and texts without a placeholder ignore the extra argument.
    EXPECT_EQ(got, fmt::format(fmt::runtime(c.outcome), vm_id));
    EXPECT_EQ(peer.received().size() - asked_before, c.asked ? 1u : 0u);

    // The decision is logged before the pool's node is asked for, so that path shows no node.
    auto decided = capture.with_message("resolve_vm_command_target: placement decided");
    // Holds for the failing cases too: the placement is logged before a node id is refused or the
    // lack of a pool is reported, so the log shows what the refusal was based on.
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_EQ(obs::testing::value_as<std::int64_t>(decided[0].field("vm_id")), vm_id);
    // The two optional nodes are logged as text, unlike vm_id, so that an absent one can be told
    // from node 0.
    EXPECT_EQ(obs::testing::value_as<std::string>(decided[0].field("rhost")), c.rhost ? std::to_string(*c.rhost) : "");
    EXPECT_EQ(obs::testing::value_as<std::string>(decided[0].field("last_node")),
              c.last_node ? std::to_string(*c.last_node) : "");
    if (r) {
      EXPECT_EQ(obs::testing::value_as<bool>(decided[0].field("remote")), r->remote);
      EXPECT_EQ(obs::testing::value_as<std::string>(decided[0].field("resolved_node")),
                r->remote ? std::to_string(r->node) : "");
    }
    auto warned = capture.with_message(
        "resolve_vm_command_target: remote start without guest data — item will carry neither pool nor NVMe-oF "
        "coordinates");
    ASSERT_EQ(warned.size(), c.warned ? 1u : 0u);
    // Reading the result is valid here because each case that expects the warning also expects a
    // resolved target.
    if (c.warned) EXPECT_EQ(obs::testing::value_as<std::int64_t>(warned[0].field("node")), r->node);
  }

  // A VM that does not exist: nothing decided, nothing logged.
  ScopedCapture capture(Level::Debug);
  auto missing = run([&]() -> asio::awaitable<ndd::Result<pub::VmCommandTarget, DispatcherError>> {
    co_return co_await pub::resolve_vm_command_target(services, 999999);
  });
  ASSERT_FALSE(missing);
  EXPECT_EQ(describe(missing.error()), "DatabaseError Database error: vm placement not found for vm_id=999999");
  // Only events of the VM log target count, since other components may write to the same capture
  // during the call.
  for (const auto& e : capture.events()) EXPECT_NE(e.target, pub::kVmLogTarget) << e.message;
}

TEST_F(VmTargets, PlacementRowAsRead) {
  db_.value()->exec(R"(
    INSERT INTO storage.pool (guid, name, current_node, disks, redundancy) VALUES (201, 'p201', 3, 1, 0), (202, NULL, NULL, 1, 0);
    INSERT INTO vm.machine (id, name, status, os_type, memory_count, cpu_count, pool, rhost, last_node, guest) VALUES
      (2001, 'a', 1, 1, 1, 1, 201, 7, 2, '{}'), (2002, 'b', 1, 1, 1, 1, 202, NULL, NULL, NULL);
    INSERT INTO vm.status_map (vm_id, status_id) VALUES (2001, 3);
    INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, target_node_id, finished_at)
      VALUES (gen_random_uuid(), 2001, 1, 'done', 'x', 2, now());)");
  auto read = [&](std::int32_t id) {
    // The read goes through a pooled connection and its transaction, as the function requires; the
    // id is copied into the inner lambda.
    return run([&]() { return pool_->with_connection([id](ndd::db::Tx& tx) { return pub::fetch_vm_placement(tx, id); }); });
  };
  auto a = read(2001);
  ASSERT_TRUE(a) << a.error().text();
  // The values stand for the binding, the last node, the status, the pool's name and the pool's
  // node. Both closing flags are true, so an empty JSON object still counts as guest data.
  EXPECT_EQ(*a, (pub::VmPlacementRow{7, 2, 3, "p201", 3, true, true}));
  auto b = read(2002);
  ASSERT_TRUE(b) << b.error().text();
  // Pool 202 exists, but its name and node are NULL, and both come back empty. The closing flags
  // are plain booleans, so without guest data or a migration they read false instead of empty.
  EXPECT_EQ(*b, (pub::VmPlacementRow{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false}));
  auto none = read(2003);
  ASSERT_TRUE(none) << none.error().text();
  // An unknown VM is a successful read with an empty value, which lets a caller tell it from a
  // failed query.
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace vm_test
