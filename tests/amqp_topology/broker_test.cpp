// The pool step and the topology against the local broker and PostgreSQL. The pool registry is
// process-wide: the real pools are registered once, in SetUpTestSuite; later runs of the step go
// through a recording registry or expect the taken-key refusal.
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "amqp/declare.hpp"
#include "init/amqp/pools.hpp"
#include "amqp/topology.hpp"
#include "nivaro_observability/testing.hpp"
#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "support/env.hpp"
#include "support/pg_test_db.hpp"
#include "test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;
using namespace ndd::amqp;
using namespace ndd::init::amqp;
using amqp_topology_test::Recorder;
using amqp_topology_test::run;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using Kind = Operation::Kind;

// Keeps only messages of the AMQP log target, in the order they were written. Some tests compare
// positions or whole sequences, so the order matters.
std::vector<std::string> amqp_lines(const ScopedCapture& cap) {
  std::vector<std::string> out;
  for (const auto& e : cap.events()) {
    if (e.target == kLogTarget) out.push_back(e.message);
  }
  return out;
}

// Compares whole lines, not parts of them, so a changed count or suffix in a message makes the
// check fail.
bool has_line(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : lines) {
    if (l == text) return true;
  }
  return false;
}

// What the broker holds, from one definitions export (every virtual host at once).
struct BrokerDefinitions {
  std::map<std::string, nlohmann::json> exchanges, queues;  // "vhost|name"
  std::set<std::string> bindings;                           // "vhost|exchange|queue|key", no arguments

  // Returns nothing when the script's variable is unset, the command cannot be started or its
  // output is not JSON. Callers treat that as a failure, not as an empty broker.
  static std::optional<BrokerDefinitions> load() {
    auto script = nivaro_test::env("NIVARO_SERVICES_SCRIPT");
    if (!script) return std::nullopt;
    // The dash sends the export to standard output, where the pipe reads it. Standard error is
    // dropped so that messages of the tool cannot mix with the JSON.
    std::string cmd = *script + " rabbitmqctl export_definitions - 2>/dev/null";
    // With pclose as its deleter the pipe is closed on every way out, including the early return
    // after a failed parse.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    if (!pipe) return std::nullopt;
    std::string text;
    char buf[65536];
    // Each block is appended with the length actually read, because fread adds no terminating
    // zero; a count of 0 ends the loop.
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe.get())) > 0;) text.append(buf, n);
    // The last argument turns exceptions off: bad or missing output gives a discarded value, which
    // the next line turns into an empty result.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    BrokerDefinitions d;
    for (const auto& e : doc["exchanges"]) d.exchanges[e["vhost"].get<std::string>() + "|" + e["name"].get<std::string>()] = e;
    for (const auto& q : doc["queues"]) d.queues[q["vhost"].get<std::string>() + "|" + q["name"].get<std::string>()] = q;
    for (const auto& b : doc["bindings"]) {
      // Bindings between exchanges and bindings with arguments are left out. A queue bound only
      // with arguments therefore counts as not bound, since the catalogue declares its bindings
      // without any.
      if (b["destination_type"] != "queue" || !b["arguments"].empty()) continue;
      d.bindings.insert(b["vhost"].get<std::string>() + "|" + b["source"].get<std::string>() + "|" +
                        b["destination"].get<std::string>() + "|" + b["routing_key"].get<std::string>());
    }
    return d;
  }

  // Every object of the catalogue exists with the properties it was declared with.
  void expect_holds(const AmqpTopology& topo) const {
    // Walks the whole catalogue with non-fatal checks, so a single run reports every missing or
    // differing object, not just the first.
    for (const auto& host : topo.hosts) {
      for (const auto& op : host.operations) {
        // The host's key serves both as the key of its connection pool and as the name of its
        // virtual host in the export, so the two must be equal for the lookup to work.
        const std::string id = host.key + "|" + op.name;
        switch (op.kind) {
          case Kind::Exchange: {
            auto it = exchanges.find(id);
            if (it == exchanges.end()) {
              ADD_FAILURE() << "missing exchange " << id;
              break;
            }
            EXPECT_EQ(it->second["type"], op.exchange_type) << id;
            EXPECT_EQ(it->second["durable"], true) << id;
            EXPECT_EQ(it->second["auto_delete"], false) << id;
            // Read with a default because the export may leave this key out; plain indexing on a
            // constant JSON object needs the key to be there.
            EXPECT_FALSE(it->second.value("internal", false)) << id;
            EXPECT_TRUE(it->second["arguments"].empty()) << id;
            break;
          }
          case Kind::Queue:
          case Kind::RecreatableQueue: {
            auto it = queues.find(id);
            if (it == queues.end()) {
              ADD_FAILURE() << "missing queue " << id;
              break;
            }
            EXPECT_EQ(it->second["durable"], true) << id;
            EXPECT_EQ(it->second["auto_delete"], false) << id;
            EXPECT_TRUE(it->second["arguments"].empty()) << id;
            // A recreatable queue carries its exchange and routing key in its own operation, while
            // an ordinary queue is bound by a separate one. Without this line its binding would go
            // unchecked.
            if (op.kind == Kind::RecreatableQueue) expect_binding(host.key, op);
            break;
          }
          case Kind::Bind: expect_binding(host.key, op); break;
          case Kind::Log: break;
        }
      }
    }
  }
  // The operation's name is the queue here for both kinds that reach this method, so a queue "q"
  // bound to "ctrl" under its own name on storage_vhost is looked up as "storage_vhost|ctrl|q|q".
  void expect_binding(const std::string& vhost, const Operation& op) const {
    auto id = vhost + "|" + op.exchange + "|" + op.name + "|" + op.routing_key;
    EXPECT_TRUE(bindings.count(id)) << "missing binding " << id;
  }
};

// Passive declaration on a fresh channel: whether the queue exists on the host.
asio::awaitable<bool> queue_exists(std::string vhost, std::string queue) {
  auto ch = co_await rmq::RabbitPools::get_channel(vhost);
  // Throws when there is no channel, so that a connection problem is not reported as a missing
  // queue.
  if (!ch) throw std::runtime_error(ch.error().to_string());
  rmq::QueueDeclareArgs args;
  args.queue = std::move(queue);
  // A passive declaration never creates the queue. The broker answers a missing one by closing the
  // channel, so each question takes a channel of its own from the pool.
  args.passive = true;
  auto r = co_await ch->queue_declare(std::move(args));
  co_return r.has_value();
}

class BrokerTopology : public ::testing::Test {
 protected:
  // What the one run of the pool step used and produced. Tests copy the configuration or options
  // before changing them, since the others and the final clean-up rely on the same values.
  struct Suite {
    std::unique_ptr<nivaro_test::PgTestDatabase> db;
    ndd::config::Config cfg;
    ndd::core::types::ClusterOptions options;
    std::string edge_id;
    std::optional<ndd::Result<AmqpPoolKeys, ndd::error::DispatcherError>> first;
    std::vector<std::string> first_lines;
  };
  // Null means the preparation stopped early, and missing_ then says why.
  static inline Suite* suite_ = nullptr;
  static inline std::string missing_;

  static std::optional<ndd::config::Config> config_from_env() {
    ndd::config::Config c;
    // Pairs each variable with the field it fills. The pointers refer to the local configuration
    // and are used up before it is returned.
    const std::pair<const char*, std::string*> vars[] = {
        {"AMQP_HOST", &c.amqp_host},
        {"AMQP_MGMT_DISPATCHER_USER", &c.amqp_mgmt_dispatcher_user},
        {"AMQP_MGMT_DISPATCHER_PASS", &c.amqp_mgmt_dispatcher_pass},
        {"AMQP_MGMT2VI_USER", &c.amqp_mgmt2vi_user},
        {"AMQP_MGMT2VI_PASS", &c.amqp_mgmt2vi_pass},
        {"AMQP_MGMT2NODESIDE_USER", &c.amqp_mgmt2nodeside_user},
        {"AMQP_MGMT2NODESIDE_PASS", &c.amqp_mgmt2nodeside_pass},
        {"AMQP_MGMT2STORAGE_USER", &c.amqp_mgmt2storage_user},
        {"AMQP_MGMT2STORAGE_PASS", &c.amqp_mgmt2storage_pass},
        {"AMQP_MGMT2SAN_USER", &c.amqp_mgmt2san_user},
        {"AMQP_MGMT2SAN_PASS", &c.amqp_mgmt2san_pass},
        {"AMQP_MGMT2NET_USER", &c.amqp_mgmt2net_user},
        {"AMQP_MGMT2NET_PASS", &c.amqp_mgmt2net_pass},
        {"AMQP_MGMT2EDGE_USER", &c.amqp_mgmt2edge_user},
        {"AMQP_MGMT2EDGE_PASS", &c.amqp_mgmt2edge_pass},
        {"AMQP_MGMT2NDMP_USER", &c.amqp_mgmt2ndmp_user},
        {"AMQP_MGMT2NDMP_PASS", &c.amqp_mgmt2ndmp_pass},
        {"AMQP_MGMT2IMGDISTR_USER", &c.amqp_mgmt2imgdistr_user},
        {"AMQP_MGMT2IMGDISTR_PASS", &c.amqp_mgmt2imgdistr_pass},
    };
    for (const auto& [name, field] : vars) {
      auto v = nivaro_test::env(name);
      // An empty variable counts as unset: one gap among them leaves the suite without a
      // configuration, so no run starts with half of its credentials.
      if (!v || v->empty()) return std::nullopt;
      *field = *v;
    }
    auto port = nivaro_test::env("AMQP_PORT");
    if (!port) return std::nullopt;
    c.amqp_port = static_cast<std::uint16_t>(std::stoi(*port));
    // The tests expect this number in the text "(size: 2)" of the pool step's log line.
    c.amqp_pool_size = 2;
    c.amqp_connection_timeout = 5;
    c.cluster_node_base = 1;
    c.cluster_node_quantity = 2;
    // Prefixed queues are this run's own; numbered and fixed names are shared with other runs.
    c.amqp_queue_prefix = nivaro_test::unique_name("topo") + "_";
    return c;
  }

  static void SetUpTestSuite() {
    auto cfg = config_from_env();
    if (!cfg) {
      // Only the reason is recorded here; SetUp then reports it as a failure of each test, so a
      // missing environment does not pass for success.
      missing_ = "AMQP_* variables are not set; run the suite via scripts/test";
      return;
    }
    if (!nivaro_test::PgTestDatabase::available()) {
      missing_ = "PostgreSQL test server is not configured";
      return;
    }
    // Allocated only after both checks, so a non-null pointer tells SetUp and the tear-down that
    // there is something to use and to clean up.
    suite_ = new Suite;
    suite_->cfg = *cfg;
    // Both options are on, so the SAN and NDMP hosts belong to the catalogue and their pools are
    // registered now. They could not be added by a later run, because the step would fail at its
    // first taken key.
    suite_->options.unified_storage = 1;
    suite_->options.ndmp = 1;
    suite_->options.pools_per_node = 2;
    suite_->edge_id = ndd::core::Uuid::random_v4().to_string();
    suite_->db = std::make_unique<nivaro_test::PgTestDatabase>("amqp_topo");
    // The edge router's queue is named by this id, so one random row makes one queue that no other
    // run shares.
    suite_->db->exec("CREATE SCHEMA network; CREATE TABLE network.an_edge (id uuid PRIMARY KEY);"
                     "INSERT INTO network.an_edge (id) VALUES ('" + suite_->edge_id + "')");
    // The one registration of the real pools in this process: every optional host on.
    ScopedCapture cap(Level::Debug);
    // The coroutine reads its captures from the lambda object, not from its own frame. The lambda
    // is kept in a variable so that it lives until run has finished.
    auto body = [&]() -> asio::awaitable<ndd::Result<AmqpPoolKeys, ndd::error::DispatcherError>> {
      auto pool = co_await open_pool(suite_->db->url());
      co_return co_await create_amqp_pools(suite_->cfg, suite_->options, pool);
    };
    // The result is stored without being checked; the first test judges it, so a failure appears
    // under a test's name with its error text.
    suite_->first = run(body());
    suite_->first_lines = amqp_lines(cap);
  }

  // Removes the queues only this suite names: its prefixed ones, the numbered ones and the edge
  // router's. Fixed names ("event_queue", "dispatch", ...) stay for every other user of the host.
  static void TearDownTestSuite() {
    if (!suite_) return;
    // Built again from the same configuration, options and edge id as the first run, so it yields
    // the names that run declared.
    auto topo = build_amqp_topology(suite_->cfg, suite_->options, {suite_->edge_id});
    auto body = [&]() -> asio::awaitable<void> {
      // The catalogue is dereferenced here without a check; that is valid because the coroutine is
      // started further down only if the catalogue was built.
      for (const auto& host : topo->hosts) {
        auto ch = co_await rmq::RabbitPools::get_channel(host.key);
        // A host without a channel is passed over, so the queues of the remaining hosts are still
        // removed.
        if (!ch) continue;
        for (const auto& op : host.operations) {
          // Recreatable queues are a kind of their own and so are never deleted here, whatever
          // their name.
          if (op.kind != Kind::Queue) continue;
          // A queue belongs to the run if it has the run's prefix, is named by the edge id or ends
          // in a digit, as "node_01" does. The test for an empty name protects back(), and the
          // cast is needed because isdigit is undefined for negative char values.
          const bool own = op.name.starts_with(suite_->cfg.amqp_queue_prefix) || op.name == suite_->edge_id ||
                           (!op.name.empty() && std::isdigit(static_cast<unsigned char>(op.name.back())));
          if (!own) continue;
          rmq::QueueDeleteArgs del;
          del.queue = op.name;
          (void)co_await ch->queue_delete(std::move(del));
        }
      }
    };
    if (topo) run(body());
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure here keeps the test body from running, so the tests may dereference suite_
    // without a check.
    if (!suite_) GTEST_FAIL() << missing_;
  }

  // Throws if the pool cannot be opened, which keeps trouble with the test database apart from the
  // error results that the tests examine. The address is taken by value, so it stays in the
  // coroutine's frame across suspension.
  static asio::awaitable<ndd::db::PgPool> open_pool(std::string url) {
    ndd::db::PgPoolSettings s;
    s.url = std::move(url);
    s.max_connections = 2;
    auto pool = co_await ndd::db::open_pg_pool(s);
    if (!pool) throw std::runtime_error(pool.error());
    co_return std::move(*pool);
  }

  // Runs the topology step alone, without registering pools, so it can be repeated. It works over
  // the pools the suite has already registered.
  static asio::awaitable<ndd::Result<void, ndd::error::DispatcherError>> declare(
      std::string url, ndd::core::types::ClusterOptions options) {
    auto pool = co_await open_pool(std::move(url));
    co_return co_await declare_amqp_topology(suite_->cfg, options, pool);
  }

  static AmqpTopology catalogue() {
    auto topo = build_amqp_topology(suite_->cfg, suite_->options, {suite_->edge_id});
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed build is recorded
    // here as a non-fatal failure.
    EXPECT_TRUE(topo);
    return *topo;
  }
};

TEST_F(BrokerTopology, FirstRunRegistersTenPoolsAndDeclaresTheWholeCatalogue) {
  // The stored value is an optional around a result: one dereference gives the result, and two
  // give the pool keys compared below.
  ASSERT_TRUE(*suite_->first) << suite_->first->error().to_string();
  // Nine keys for ten pools: "vi_vhost" is registered as well, as the recorded order in a later
  // test shows, but it is not among the keys handed back.
  AmqpPoolKeys expected{"mgmt_vhost", "Nivaro_VM", "nodeside_vhost",
                        "storage_vhost", "net_vhost", "Edge_vhost", "imgdistr_vhost", "san_vhost", "ndmp_vhost"};
  EXPECT_EQ(**suite_->first, expected);
  const auto& lines = suite_->first_lines;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "AMQP connection pools initialized (10 pools total)");
  EXPECT_TRUE(has_line(lines, "The STORAGE_VHOST channel pool has been created (size: 2)"));
  EXPECT_TRUE(has_line(lines, "Declaring an edge queue " + suite_->edge_id));
  EXPECT_TRUE(has_line(lines, "SAN queues declared+bound"));
  EXPECT_TRUE(has_line(lines, "NDMP queues declared"));
  // The line before the closing total belongs to the image distribution host, so this host comes
  // last in the topology, after the optional SAN and NDMP ones.
  EXPECT_EQ(lines[lines.size() - 2], "image_distr queues declared");

  auto defs = BrokerDefinitions::load();
  if (!defs) GTEST_FAIL() << "NIVARO_SERVICES_SCRIPT is not set; the broker's definitions cannot be read";
  // The log lines only say what the step reports; this compares the catalogue with what the broker
  // really holds.
  defs->expect_holds(catalogue());
}

// The broker accepts a repeated declaration if the properties are the same, so a restart of the
// program must succeed over existing queues and exchanges.
TEST_F(BrokerTopology, RepeatedRunSucceedsWithTheSameLines) {
  ScopedCapture cap(Level::Debug);
  auto r = run(declare(suite_->db->url(), suite_->options));
  ASSERT_TRUE(r) << r.error().to_string();
  // The first run's lines without the pool step's own.
  std::vector<std::string> topology_lines;
  for (const auto& l : suite_->first_lines) {
    if (l.find("channel pool has been created") == std::string::npos && l.find("pools total") == std::string::npos &&
        l.find("NDMP support") == std::string::npos) {
      topology_lines.push_back(l);
    }
  }
  // Whole sequences are compared, so a line that is missing, added or moved in the second run
  // fails.
  EXPECT_EQ(amqp_lines(cap), topology_lines);
}

TEST_F(BrokerTopology, OptionalPoolsFollowOptionsAndCredentials) {
  struct Case {
    const char* name;
    std::int32_t unified_storage, ndmp;
    bool ndmp_password;
    const char* ndmp_line;
  };
  // The optional SAN and NDMP pools are dropped in both cases, but for NDMP the reason differs:
  // switched off, or switched on without a password. Each reason has its own log line, so an
  // operator can tell them apart.
  const Case cases[] = {
      {"both off", 0, 0, true, "NDMP support disabled"},
      {"NDMP on without password", 0, 1, false,
       "NDMP support has been enabled but no AMQP credentials has been provided to management"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = suite_->cfg;
    // Works on a copy, so the suite's configuration keeps its password for the other tests and the
    // clean-up.
    if (!c.ndmp_password) cfg.amqp_mgmt2ndmp_pass.clear();
    auto options = suite_->options;
    options.unified_storage = c.unified_storage;
    options.ndmp = c.ndmp;
    // The real pools exist already; the recorder stands in for the registry.
    Recorder rec;
    ScopedCapture cap(Level::Debug);
    auto body = [&]() -> asio::awaitable<ndd::Result<AmqpPoolKeys, ndd::error::DispatcherError>> {
      auto pool = co_await open_pool(suite_->db->url());
      co_return co_await create_amqp_pools(cfg, options, pool, rec.add_pool());
    };
    auto r = run(body());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->san);
    EXPECT_FALSE(r->ndmp);
    // The exact list in order: the ten pools of the full run without SAN and NDMP leave eight, the
    // number the closing line must show.
    EXPECT_EQ(rec.keys(), (std::vector<std::string>{"mgmt_vhost", "vi_vhost", "Nivaro_VM", "nodeside_vhost",
                                                    "storage_vhost", "net_vhost", "Edge_vhost", "imgdistr_vhost"}));
    auto lines = amqp_lines(cap);
    EXPECT_EQ(lines.back(), "AMQP connection pools initialized (8 pools total)");
    EXPECT_TRUE(has_line(lines, c.ndmp_line));
    EXPECT_TRUE(has_line(lines, "SAN controller disabled"));
    EXPECT_FALSE(has_line(lines, "SAN queues declared+bound"));
    EXPECT_FALSE(has_line(lines, "NDMP queues declared"));
  }
}

// The real registry already holds every key, so the step is refused at the first one it tries.
TEST_F(BrokerTopology, TakenPoolKeyEndsTheStepAtOnce) {
  ScopedCapture cap(Level::Debug);
  auto body = [&]() -> asio::awaitable<ndd::Result<AmqpPoolKeys, ndd::error::DispatcherError>> {
    auto pool = co_await open_pool(suite_->db->url());
    co_return co_await create_amqp_pools(suite_->cfg, suite_->options, pool);
  };
  auto r = run(body());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "AMQP error: Failed to create connection pool for mgmt_vhost: Pool with key 'mgmt_vhost' already exists");
  // No line at all means that the step went neither on to the next pool nor to the topology;
  // either would have logged something.
  EXPECT_TRUE(amqp_lines(cap).empty());
}

// The storage host's recreatable queue, under a name of this test's own: "dispatch" itself is
// shared with every other user of the host.
AmqpTopology recreatable_queue_on_storage(const std::string& name) {
  // The exchange comes first because the queue's operation also binds to it. Its type must agree
  // with the "ctrl" already on the host, since the broker refuses to declare an exchange again
  // with another type.
  Operation exchange;
  exchange.kind = Kind::Exchange;
  exchange.name = "ctrl";
  exchange.exchange_type = "direct";
  exchange.failure = "Failed to declare ctrl exchange";
  Operation queue;
  queue.kind = Kind::RecreatableQueue;
  queue.name = name;
  queue.exchange = "ctrl";
  queue.routing_key = name;
  queue.failure = "Failed to declare Stor dispatch";
  AmqpTopology topo;
  // The plan's key picks the connection pool, and the text after it is the one reported if no
  // channel can be had from that pool.
  topo.hosts.push_back(VhostPlan{"storage_vhost", std::nullopt, "Failed to get storage channel", false, {exchange, queue}});
  return topo;
}

// Clean-up that tries once: without a channel it does nothing, and the broker's answer to the
// deletion is ignored, so a failed removal does not hide the result of the test.
asio::awaitable<void> delete_queue(std::string vhost, std::string name) {
  auto ch = co_await rmq::RabbitPools::get_channel(std::move(vhost));
  if (!ch) co_return;
  rmq::QueueDeleteArgs del;
  del.queue = std::move(name);
  (void)co_await ch->queue_delete(std::move(del));
}

TEST_F(BrokerTopology, QueueWithOtherArgumentsIsRecreated) {
  const std::string name = nivaro_test::unique_name("topo_dispatch");
  auto prepare = [&]() -> asio::awaitable<void> {
    auto ch = co_await rmq::RabbitPools::get_channel("storage_vhost");
    if (!ch) throw std::runtime_error(ch.error().to_string());
    rmq::QueueDeclareArgs args;
    args.queue = name;
    args.durable = true;
    // The queue is durable like the one declared later, so this argument alone makes the two
    // differ. That is enough for the broker to refuse the second declaration with 406.
    args.arguments["x-max-length"] = 10;
    auto declared = co_await ch->queue_declare(std::move(args));
    if (!declared) throw std::runtime_error(declared.error().to_string());
  };
  // Done before the capture opens, so that only the events of the step itself are searched for
  // warnings.
  run(prepare());

  const auto topo = recreatable_queue_on_storage(name);
  ScopedCapture cap(Level::Debug);
  auto r = run(declare_topology(topo));
  ASSERT_TRUE(r) << r.error().to_string();
  std::vector<std::string> warnings;
  for (const auto& e : cap.events()) {
    if (e.level == Level::Warn) warnings.push_back(e.message);
  }
  // Exactly two warnings in this order: the refusal with the broker's code, then the re-creation.
  // The size check is fatal because both are read by index.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("Failed to declare Stor dispatch as durable (")) << warnings[0];
  EXPECT_NE(warnings[0].find("406"), std::string::npos) << warnings[0];
  EXPECT_EQ(warnings[1], "Stor dispatch queue has been re-created as durable");

  // Declared again as it should be (durable, no arguments) and bound.
  auto defs = BrokerDefinitions::load();
  // The queue is removed once the definitions are read and before they are judged, so a failed
  // check does not leave it on the shared host.
  run(delete_queue("storage_vhost", name));
  if (!defs) GTEST_FAIL() << "NIVARO_SERVICES_SCRIPT is not set; the broker's definitions cannot be read";
  defs->expect_holds(topo);
}

TEST_F(BrokerTopology, OtherRefusalOfTheRecreatableQueueDeletesNothing) {
  // An exclusive queue held by another connection: the broker refuses access (405), which no
  // deletion could mend.
  const std::string name = nivaro_test::unique_name("topo_dispatch");
  // Declared outside the coroutine, because the exclusive queue exists only while the connection
  // behind this channel is open; it has to outlast the preparation.
  rmq::Channel holder;
  auto prepare = [&]() -> asio::awaitable<void> {
    // Takes a consumer channel, not an ordinary one, since the step must come over a different
    // connection. The connection that owns an exclusive queue may declare it again, and no refusal
    // would arise.
    auto ch = co_await rmq::RabbitPools::get_consumer_channel("storage_vhost");
    if (!ch) throw std::runtime_error(ch.error().to_string());
    holder = std::move(*ch);
    rmq::QueueDeclareArgs args;
    args.queue = name;
    args.exclusive = true;
    auto declared = co_await holder.queue_declare(std::move(args));
    if (!declared) throw std::runtime_error(declared.error().to_string());
  };
  run(prepare());

  ScopedCapture cap(Level::Debug);
  // The temporary plan lives until the end of the full expression, and thus until run has
  // returned.
  auto r = run(declare_topology(recreatable_queue_on_storage(name)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("AMQP error: Failed to declare Stor dispatch: "))
      << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("405"), std::string::npos) << r.error().to_string();
  // Re-creation announces itself with warnings, as the previous test shows, so their absence means
  // that this path was not taken.
  for (const auto& e : cap.events()) EXPECT_NE(e.level, Level::Warn) << e.message;

  auto still_there = [&]() -> asio::awaitable<bool> {
    rmq::QueueDeclareArgs args;
    args.queue = name;
    args.passive = true;
    // Asked over the holder's own channel, because every other connection is refused access to an
    // exclusive queue whether it exists or not.
    auto r = co_await holder.queue_declare(std::move(args));
    co_await holder.close();  // the exclusive queue goes with its connection
    co_return r.has_value();
  };
  EXPECT_TRUE(run(still_there()));
}

// The first refused operation ends the run with its own text; nothing after it is sent.
TEST_F(BrokerTopology, FirstFailureEndsTheRun) {
  const std::string clash = nivaro_test::unique_name("topo_clash"), after = nivaro_test::unique_name("topo_after");
  auto with_arguments = [&]() -> asio::awaitable<void> {
    auto ch = co_await rmq::RabbitPools::get_channel("mgmt_vhost");
    if (!ch) throw std::runtime_error(ch.error().to_string());
    rmq::QueueDeclareArgs args;
    args.queue = clash;
    args.durable = true;
    // The plan declares the same queue without arguments, so this limit makes the broker refuse it
    // with 406. An ordinary queue, unlike a recreatable one, is not deleted in answer to that.
    args.arguments["x-max-length"] = 5;
    if (auto r = co_await ch->queue_declare(std::move(args)); !r) throw std::runtime_error(r.error().to_string());
  };
  run(with_arguments());

  auto queue = [](std::string name, std::string failure) {
    Operation op;
    op.kind = Kind::Queue;
    op.name = std::move(name);
    op.failure = std::move(failure);
    return op;
  };
  // The second queue stands after the clash on the same host and again on the next host, so both
  // ways of going on after a failure would be noticed. Its failure text says "unused" because it
  // should never be reported.
  AmqpTopology topo;
  topo.hosts.push_back(VhostPlan{"mgmt_vhost", std::nullopt, "Failed to get channel", false,
                                 {queue(clash, "Failed to declare queue " + clash), queue(after, "unused")}});
  topo.hosts.push_back(VhostPlan{"vi_vhost", std::nullopt, "Failed to get vi channel", false, {queue(after, "unused")}});
  auto r = run(declare_topology(topo));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("AMQP error: Failed to declare queue " + clash +
                                                ": AMQP channel usage error: 406 PRECONDITION_FAILED"))
      << r.error().to_string();
  EXPECT_FALSE(run(queue_exists("mgmt_vhost", after)));
  EXPECT_FALSE(run(queue_exists("vi_vhost", after)));

  // A host without a pool fails at its channel, before anything is declared there.
  AmqpTopology missing;
  missing.hosts.push_back(VhostPlan{"topo_no_such_pool", std::nullopt, "Failed to get san channel", false,
                                    {queue(after, "unused")}});
  // Here the channel is what fails, so the error starts with the host's own text and names the
  // missing pool instead of a queue.
  auto m = run(declare_topology(missing));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().to_string().starts_with("AMQP error: Failed to get san channel: ")) << m.error().to_string();
  EXPECT_NE(m.error().to_string().find("topo_no_such_pool"), std::string::npos) << m.error().to_string();

  auto remove = [&]() -> asio::awaitable<void> {
    auto ch = co_await rmq::RabbitPools::get_channel("mgmt_vhost");
    if (!ch) co_return;
    rmq::QueueDeleteArgs del;
    del.queue = clash;
    (void)co_await ch->queue_delete(std::move(del));
  };
  // Only the clashing queue needs removal; the checks above establish that the other one was never
  // created.
  run(remove());
}

// Numbered queues are declared several at once: each with its binding, and of several refused
// ones the first in order ends the run with its own text. No later host is begun.
TEST_F(BrokerTopology, ConcurrentUnitsReportTheFirstFailureInOrder) {
  const std::string stem = nivaro_test::unique_name("topo_unit") + "_";
  const std::string after = nivaro_test::unique_name("topo_after");
  auto name = [&](int n) { return stem + std::to_string(n); };
  // With queues 9 and 17 of 24 refused, the broker's answers may arrive in either order, but the
  // error must be that of 9.
  constexpr int kUnits = 24;
  const int clashes[] = {9, 17};
  auto pre_declare = [&]() -> asio::awaitable<void> {
    auto ch = co_await rmq::RabbitPools::get_channel("Nivaro_VM");
    if (!ch) throw std::runtime_error(ch.error().to_string());
    for (int n : clashes) {
      rmq::QueueDeclareArgs args;
      args.queue = name(n);
      args.durable = true;
      args.arguments["x-max-length"] = 5;
      // Throws if a queue cannot be prepared, because without the conflict the run below would
      // succeed and prove nothing.
      if (auto r = co_await ch->queue_declare(std::move(args)); !r) throw std::runtime_error(r.error().to_string());
    }
  };
  run(pre_declare());

  // A queue and its binding, as the catalogue builds a numbered queue.
  auto unit_ops = [&](int n) {
    Operation queue;
    queue.kind = Kind::Queue;
    queue.name = name(n);
    queue.failure = "Failed to declare " + name(n);
    // The unit number ties a queue to its binding. Different units may run side by side, but
    // within one the queue has to exist before it is bound.
    queue.unit = static_cast<std::uint32_t>(n);
    Operation bind;
    bind.kind = Kind::Bind;
    bind.name = name(n);
    bind.exchange = "VM_xchange";
    bind.routing_key = name(n);
    bind.failure = "Failed to bind " + name(n);
    bind.unit = queue.unit;
    return std::vector<Operation>{queue, bind};
  };
  auto plan_of = [&](bool with_clashes) {
    // With clashes the first host gets 24 units, or 48 operations; without them 9 and 17 are left
    // out, which makes 22 units and 44 operations. The second host is there to show whether the
    // run goes on to it.
    AmqpTopology topo;
    VhostPlan vm{"Nivaro_VM", std::nullopt, "Failed to get v4_vi channel", false, {}};
    for (int n = 1; n <= kUnits; ++n) {
      const bool clash = n == clashes[0] || n == clashes[1];
      if (clash && !with_clashes) continue;
      for (auto& op : unit_ops(n)) vm.operations.push_back(std::move(op));
    }
    Operation queue;
    queue.kind = Kind::Queue;
    queue.name = after;
    queue.failure = "unused";
    // The host is moved into the plan only now, after all its operations have been added.
    topo.hosts.push_back(std::move(vm));
    topo.hosts.push_back(VhostPlan{"vi_vhost", std::nullopt, "Failed to get vi channel", false, {queue}});
    return topo;
  };

  auto r = run(declare_topology(plan_of(true)));
  ASSERT_FALSE(r);
  // The text must name queue 9. Reporting whichever refusal came back first would sometimes name
  // 17 and make the error change from run to run.
  EXPECT_TRUE(r.error().to_string().starts_with("AMQP error: Failed to declare " + name(clashes[0]) +
                                                ": AMQP channel usage error: 406 PRECONDITION_FAILED"))
      << r.error().to_string();
  EXPECT_FALSE(run(queue_exists("vi_vhost", after)));
  // Units 1 to 8 come before the first refusal and must be complete. Nothing is claimed for those
  // after 9, which may or may not have been begun when the failure was seen.
  for (int n = 1; n < clashes[0]; ++n) EXPECT_TRUE(run(queue_exists("Nivaro_VM", name(n)))) << name(n);

  // Without the refused queues every unit is declared and bound.
  const auto clean = plan_of(false);
  // Queues 1 to 8 exist from the first run, so this also declares them a second time, which the
  // broker accepts because nothing about them has changed.
  auto ok = run(declare_topology(clean));
  ASSERT_TRUE(ok) << ok.error().to_string();
  auto defs = BrokerDefinitions::load();
  auto remove = [&]() -> asio::awaitable<void> {
    for (int n = 1; n <= kUnits; ++n) co_await delete_queue("Nivaro_VM", name(n));
    co_await delete_queue("vi_vhost", after);
  };
  // Removes all 24 names, including the two declared beforehand, after the definitions are read
  // and before they are judged, so a failed check leaves nothing behind.
  run(remove());
  if (!defs) GTEST_FAIL() << "NIVARO_SERVICES_SCRIPT is not set; the broker's definitions cannot be read";
  defs->expect_holds(clean);
}

TEST_F(BrokerTopology, FailedEdgeIdReadDeclaresNothing) {
  struct Case {
    const char* name;
    const char* schema;
  };
  // The two cases fail at different points: in one the query itself has no table to read, in the
  // other a row is read but its text "x-1" cannot be taken as a UUID.
  const Case cases[] = {
      {"table missing", ""},
      {"id is not a UUID",
       "CREATE SCHEMA network; CREATE TABLE network.an_edge (id text); INSERT INTO network.an_edge VALUES ('x-1')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a database of its own, so the suite's valid edge table stays untouched.
    nivaro_test::PgTestDatabase db("amqp_topo_broken");
    if (*c.schema) db.exec(c.schema);
    ScopedCapture cap(Level::Debug);
    auto r = run(declare(db.url(), suite_->options));
    ASSERT_FALSE(r);
    // The cause lies in the database, yet the error is of the AMQP kind, because it is reported as
    // a failure of the topology step.
    EXPECT_EQ(r.error().kind(), ndd::error::DispatcherError::Kind::AmqpError);
    EXPECT_TRUE(r.error().to_string().starts_with("AMQP error: Failed to fetch edge IDs from DB: "))
        << r.error().to_string();
    // The run stops before the first host: no queue named after a node number stands in for a router.
    EXPECT_TRUE(amqp_lines(cap).empty());
    // The suite's configuration has two nodes counted from 1, so "1" and "2" are the names a
    // fallback to node numbers would have declared.
    EXPECT_FALSE(run(queue_exists("Edge_vhost", "1")));
    EXPECT_FALSE(run(queue_exists("Edge_vhost", "2")));
  }
}

}  // namespace
