// The pool step's order, credential gates and refusals, with a recording registry. Every case
// stops before the topology, so neither broker nor database is needed.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "init/amqp/pools.hpp"
#include "nivaro_observability/testing.hpp"
#include "test_support.hpp"

// Its own names, apart from those of the suite's other files it is compiled with.
namespace pools_test {
namespace {

using namespace ndd::amqp;
using namespace ndd::init::amqp;
using amqp_topology_test::Recorder;
using amqp_topology_test::run;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using Kind = ndd::error::DispatcherError::Kind;

// Runs create_amqp_pools with a Recorder in place of the registry, then compares the pools asked
// for, the log lines and the final error with fixed expectations. Each case starts from
// full_config, where all credentials are filled in, and blanks some of them or has the recorder
// refuse a key, so that the step must end in an error. The table test checks which gate stops the
// step and what happened before it; the second test checks the arguments of each registration. A
// case that got past the last gate would go on with the null pool from no_database.
ndd::config::Config full_config() {
  ndd::config::Config c;
  // The five broker values all differ, so a setting passed in another's place fails the second
  // test.
  c.amqp_host = "broker.example";
  c.amqp_port = 5673;
  c.amqp_heartbeat = 30;
  c.amqp_pool_size = 7;
  c.amqp_connection_timeout = 4;
  // User and password of a pair share their ending, as in u_ns and p_ns. The second test builds
  // the expected password from the user name, so a new pair has to keep this form.
  c.amqp_mgmt_dispatcher_user = "u_mgmt", c.amqp_mgmt_dispatcher_pass = "p_mgmt";
  // This one pair serves two pools, vi_vhost and Nivaro_VM.
  c.amqp_mgmt2vi_user = "u_vi", c.amqp_mgmt2vi_pass = "p_vi";
  c.amqp_mgmt2nodeside_user = "u_ns", c.amqp_mgmt2nodeside_pass = "p_ns";
  c.amqp_mgmt2storage_user = "u_stor", c.amqp_mgmt2storage_pass = "p_stor";
  c.amqp_mgmt2san_user = "u_san", c.amqp_mgmt2san_pass = "p_san";
  c.amqp_mgmt2net_user = "u_net", c.amqp_mgmt2net_pass = "p_net";
  c.amqp_mgmt2edge_user = "u_edge", c.amqp_mgmt2edge_pass = "p_edge";
  c.amqp_mgmt2ndmp_user = "u_ndmp", c.amqp_mgmt2ndmp_pass = "p_ndmp";
  c.amqp_mgmt2imgdistr_user = "u_img", c.amqp_mgmt2imgdistr_pass = "p_img";
  return c;
}

// Sets just the two switches the step's optional pools depend on: unified_storage for SAN and ndmp
// for NDMP. In the table 0 means off, and ndmp counts as on for 3 as well as for 1.
ndd::core::types::ClusterOptions options(std::int32_t unified_storage, std::int32_t ndmp) {
  ndd::core::types::ClusterOptions o;
  o.unified_storage = unified_storage;
  o.ndmp = ndmp;
  return o;
}

// Never reached: each case ends before the topology is declared.
ndd::db::PgPool no_database() { return ndd::db::PgPool(nullptr); }

// Keeps the order of capture, because the table compares whole lists.
std::vector<std::string> messages(const ScopedCapture& cap, Level min) {
  std::vector<std::string> out;
  for (const auto& e : cap.events()) {
    // The target must match exactly. Lines logged under other targets would otherwise break the
    // list comparison.
    if (e.level >= min && e.target == "nivaro_dedezu_dispatcher::init::amqp") out.push_back(e.message);
  }
  return out;
}

// One row: a change to the full configuration, the two switches, and everything that can be
// observed afterwards. The tweak is a plain function pointer, so the lambdas in the table cannot
// capture anything.
struct GateCase {
  const char* name;
  void (*tweak)(ndd::config::Config&);
  std::int32_t unified_storage, ndmp;
  Kind kind;
  const char* error;
  // Keys the recorder was asked to add, a refused one included, since it records before it
  // refuses. That is why the last row lists storage_vhost here but has no "created" line for it.
  std::vector<std::string> registered;
  std::vector<std::string> lines;  // DEBUG and above, in order
};

// The gates differ in strictness. Missing nodeside or image distributor credentials end the step,
// and so do missing SAN credentials while SAN is on. Missing NDMP credentials while NDMP is on
// only log a line and skip that pool. A failed gate registers nothing for its own vhost.
const GateCase kGateCases[] = {
    {"empty nodeside password",
     [](ndd::config::Config& c) { c.amqp_mgmt2nodeside_pass.clear(); },
     1, 1, Kind::ConfigError,
     "Config error: nodeside_vhost credentials (AMQP_MGMT2NODESIDE_USER/PASS) are required",
     {"mgmt_vhost", "vi_vhost", "Nivaro_VM"},
     {"The MGMT_VHOST channel pool has been created (size: 7)", "The VI_VHOST channel pool has been created (size: 7)",
      "The NIVARO_VM channel pool has been created (size: 7)"}},
    {"SAN on without user",
     [](ndd::config::Config& c) { c.amqp_mgmt2san_user.clear(); },
     1, 0, Kind::ConfigError,
     "Config error: SAN controller has been enabled but credentials has not been provided",
     {"mgmt_vhost", "vi_vhost", "Nivaro_VM", "nodeside_vhost", "storage_vhost"},
     {"The MGMT_VHOST channel pool has been created (size: 7)", "The VI_VHOST channel pool has been created (size: 7)",
      "The NIVARO_VM channel pool has been created (size: 7)",
      "The NODESIDE_VHOST channel pool has been created (size: 7)",
      "The STORAGE_VHOST channel pool has been created (size: 7)"}},
    // The image distributor's check comes last, so these rows show every gate before it.
    {"both options off, SAN credentials empty",
     [](ndd::config::Config& c) {
       // With unified_storage at 0 these are not asked for: the run passes SAN and goes on to
       // net_vhost.
       c.amqp_mgmt2san_user.clear();
       c.amqp_mgmt2san_pass.clear();
       // This is what ends the run; the two cleared SAN fields do not.
       c.amqp_mgmt2imgdistr_pass.clear();
     },
     0, 0, Kind::ConfigError,
     "Config error: imgdistr_vhost credentials (AMQP_MGMT2IMGDISTR_USER/PASS) are required",
     {"mgmt_vhost", "vi_vhost", "Nivaro_VM", "nodeside_vhost", "storage_vhost", "net_vhost", "Edge_vhost"},
     {"The MGMT_VHOST channel pool has been created (size: 7)", "The VI_VHOST channel pool has been created (size: 7)",
      "The NIVARO_VM channel pool has been created (size: 7)",
      "The NODESIDE_VHOST channel pool has been created (size: 7)",
      "The STORAGE_VHOST channel pool has been created (size: 7)", "SAN controller disabled",
      "The NET_VHOST channel pool has been created (size: 7)", "The EDGE_VHOST channel pool has been created (size: 7)",
      "NDMP support disabled"}},
    {"both options on",
     [](ndd::config::Config& c) { c.amqp_mgmt2imgdistr_user.clear(); },
     1, 3, Kind::ConfigError,
     "Config error: imgdistr_vhost credentials (AMQP_MGMT2IMGDISTR_USER/PASS) are required",
     {"mgmt_vhost", "vi_vhost", "Nivaro_VM", "nodeside_vhost", "storage_vhost", "san_vhost", "net_vhost", "Edge_vhost",
      "ndmp_vhost"},
     {"The MGMT_VHOST channel pool has been created (size: 7)", "The VI_VHOST channel pool has been created (size: 7)",
      "The NIVARO_VM channel pool has been created (size: 7)",
      "The NODESIDE_VHOST channel pool has been created (size: 7)",
      "The STORAGE_VHOST channel pool has been created (size: 7)",
      "The SAN_VHOST channel pool has been created (size: 7)", "The NET_VHOST channel pool has been created (size: 7)",
      "The EDGE_VHOST channel pool has been created (size: 7)", "NDMP support has been enabled",
      "The NDMP_VHOST channel pool has been created (size: 7)"}},
    {"NDMP on without password",
     [](ndd::config::Config& c) {
       // Skips ndmp_vhost without ending the step, so the error still comes from the image
       // distributor's gate.
       c.amqp_mgmt2ndmp_pass.clear();
       c.amqp_mgmt2imgdistr_user.clear();
     },
     0, 1, Kind::ConfigError,
     "Config error: imgdistr_vhost credentials (AMQP_MGMT2IMGDISTR_USER/PASS) are required",
     {"mgmt_vhost", "vi_vhost", "Nivaro_VM", "nodeside_vhost", "storage_vhost", "net_vhost", "Edge_vhost"},
     {"The MGMT_VHOST channel pool has been created (size: 7)", "The VI_VHOST channel pool has been created (size: 7)",
      "The NIVARO_VM channel pool has been created (size: 7)",
      "The NODESIDE_VHOST channel pool has been created (size: 7)",
      "The STORAGE_VHOST channel pool has been created (size: 7)", "SAN controller disabled",
      "The NET_VHOST channel pool has been created (size: 7)", "The EDGE_VHOST channel pool has been created (size: 7)",
      "NDMP support has been enabled but no AMQP credentials has been provided to management"}},
    // A taken key is refused once and ends the step; retrying could never succeed.
    {"registry refuses a key", [](ndd::config::Config&) {}, 0, 0, Kind::AmqpError,
     "AMQP error: Failed to create connection pool for storage_vhost: Pool with key 'storage_vhost' already exists",
     {"mgmt_vhost", "vi_vhost", "Nivaro_VM", "nodeside_vhost", "storage_vhost"},
     {"The MGMT_VHOST channel pool has been created (size: 7)", "The VI_VHOST channel pool has been created (size: 7)",
      "The NIVARO_VM channel pool has been created (size: 7)",
      "The NODESIDE_VHOST channel pool has been created (size: 7)"}},
};

TEST(PoolStep, RegistersInOrderAndStopsAtTheFirstRefusal) {
  for (const auto& c : kGateCases) {
    SCOPED_TRACE(c.name);
    // Configuration, recorder and capture are new for each row, so one row's tweak or calls cannot
    // show up in the next.
    auto cfg = full_config();
    c.tweak(cfg);
    Recorder rec;
    rec.refuse = "storage_vhost";
    // Only a row that expects AmqpError keeps the refusal. A new row of that kind gets
    // storage_vhost refused too.
    if (c.kind != Kind::AmqpError) rec.refuse.clear();
    ScopedCapture cap(Level::Debug);
    auto r = run(create_amqp_pools(cfg, options(c.unified_storage, c.ndmp), no_database(), rec.add_pool()));
    // Stops here on success, since error() may be read only from a failed result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(rec.keys(), c.registered);
    EXPECT_EQ(messages(cap, Level::Debug), c.lines);
  }
}

TEST(PoolStep, EachPoolGetsItsRowsCredentialsAndTheSharedSettings) {
  auto cfg = full_config();
  cfg.amqp_mgmt2imgdistr_pass.clear();  // stop before the topology
  Recorder rec;
  (void)run(create_amqp_pools(cfg, options(1, 1), no_database(), rec.add_pool()));
  // The expected keys in registration order, with both options on. The image distributor is absent
  // because its gate ends the run.
  const std::pair<const char*, const char*> users[] = {
      {"mgmt_vhost", "u_mgmt"}, {"vi_vhost", "u_vi"},   {"Nivaro_VM", "u_vi"},   {"nodeside_vhost", "u_ns"},
      {"storage_vhost", "u_stor"}, {"san_vhost", "u_san"}, {"net_vhost", "u_net"}, {"Edge_vhost", "u_edge"},
      {"ndmp_vhost", "u_ndmp"}};
  // Has to be an ASSERT: the loop runs over the calls and indexes users, so an extra call would
  // read past the array.
  ASSERT_EQ(rec.calls.size(), std::size(users));
  for (std::size_t i = 0; i < rec.calls.size(); ++i) {
    const auto& call = rec.calls[i];
    SCOPED_TRACE(call.key);
    EXPECT_EQ(call.key, users[i].first);
    EXPECT_EQ(call.manager.vhost, call.key);
    EXPECT_EQ(call.manager.user, users[i].second);
    // Dropping the first letter of "u_mgmt" leaves "_mgmt", which gives "p_mgmt".
    EXPECT_EQ(call.manager.password, "p" + std::string(users[i].second).substr(1));
    EXPECT_EQ(call.manager.host, "broker.example");
    EXPECT_EQ(call.manager.port, 5673);
    EXPECT_EQ(call.manager.heartbeat, 30);
    EXPECT_EQ(call.max_size, 7u);
    // The one configured timeout of 4 seconds is used both for connecting and for waiting on the
    // pool.
    EXPECT_EQ(call.timeouts.connect, std::chrono::seconds(4));
    EXPECT_EQ(call.timeouts.wait, std::chrono::seconds(4));
  }
}

}  // namespace
}  // namespace pools_test
