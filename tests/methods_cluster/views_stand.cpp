/*
 * Builds the surroundings in which the cluster view methods run and turns their replies into plain
 * values. SetUpTestSuite() hands the seed, the played cluster manager and prepare() to the VM
 * stand; prepare() loads the options snapshot, sets the clock and creates an InfluxDB database the
 * services are pointed at. A test sends a method with call() and passes the reply to data() when
 * it expects success or to refusal() when it expects an error. Services, database and fake host
 * are shared between tests, so a test that changes them must restore them.
 */
#include "methods_cluster/views_stand.hpp"

#include <fmt/format.h>

#include "core/runtime/blocking_pool.hpp"
#include "db/entities/cluster_options.hpp"
#include "db/influx/client.hpp"
#include "db/pool.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "services/mgmtvm.hpp"
#include "support/env.hpp"
#include "support/grants.hpp"
#include "support/routing.hpp"
#include "support/run.hpp"

namespace cluster_test {

using nlohmann::json;

namespace {

// Node 2 serves pool 12345678901234567890 ("cv_a": usable 500, 250 provisioned, 40 % full) and
// pool 202 (no name, no disks); node 10 has no RAM or cores reported and serves nothing; node 11
// has no host name. Pool 303 is served by nobody. VMs 41 (on its pool's node 2) and 42 (started on
// node 10) count; 43 (wanted status 1), 44 (no status row) and 45 (observed status 4) do not.
// Users 901 (vDCs 5 and 6 through two roles) and 902 (a gi_account).
constexpr const char* kSeed = R"(
  INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
    (2, 'cv-two', '10.0.0.2', 1000, 4), (10, 'cv-ten', '10.0.0.10', NULL, NULL), (11, NULL, '10.0.0.11', 800, 8);
  INSERT INTO storage.pool (guid, name, size, current_node, disks, redundancy, consuming) VALUES
    (12345678901234567890, 'cv_a', 1000, 2, 2, 1, true), (202, NULL, 600, 2, 0, 0, false),
    (303, 'cv_far', 400, NULL, 1, 0, false);
  INSERT INTO storage.pool_capacity (guid, capacity_pct, ts, used) VALUES
    (12345678901234567890, 40, now(), 300), (303, 10, now(), 50);
  INSERT INTO storage.dataset (guid, name, pool, volsize, type) VALUES
    (1001, 'cv_a/v1', 12345678901234567890, 100, 3), (1002, 'cv_a/v2', 12345678901234567890, 150, 3),
    (1003, 'cv_a/fs', 12345678901234567890, NULL, 1), (1004, 'cv_far/v', 303, 70, 3);
  INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, rhost) VALUES
    (41, 5, 'on-two', 3, 1, 250, 2, 12345678901234567890, NULL),
    (42, 5, 'on-ten', 3, 1, 100, 1, 12345678901234567890, 10),
    (43, 5, 'stopped', 1, 1, 999, 9, 12345678901234567890, NULL),
    (44, 5, 'no-status-row', 3, 1, 999, 9, 303, NULL),
    (45, 5, 'observed-off', 3, 1, 999, 9, 303, NULL);
  INSERT INTO vm.status_map (vm_id, status_id) VALUES (41, 3), (42, 3), (43, 3), (45, 4);

  INSERT INTO management.vdc (id, name) VALUES (5, 'five'), (6, NULL);
  INSERT INTO management.a_role (id, name) VALUES (951, 'tenant-admin'), (952, 'viewer');
  INSERT INTO management.an_user (id, name, active, gi_account) VALUES (901, 'cv-tenant', true, false),
    (902, 'cv-gi', true, true);
  INSERT INTO management.user_role (user_id, role_id) VALUES (901, 951), (901, 952);
  INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES
    (901, 951, 1, 5), (901, 952, 1, 6), (901, 952, 1, 5);
  INSERT INTO management.cluster_options (an_option, value) VALUES
    ('cv.number', '0042'), ('cv.negative', '-5'), ('cv.decimal', '3.5'), ('cv.empty', ''),
    ('cv.long', '12345678901234567890'), ('Cv_Upper', 'hidden')
  ON CONFLICT (an_option) DO NOTHING;
)";

// Built on first use, so prepare() and the tests meet the same object whichever asks first: the
// statistics service reads it, and host() lets a test change the readings behind that service.
std::shared_ptr<nivaro_test::FakeHostStats>& fake_host() {
  static std::shared_ptr<nivaro_test::FakeHostStats> host = std::make_shared<nivaro_test::FakeHostStats>();
  return host;
}

// The login comes from the environment and only the database varies: the one named by
// INFLUX_DATABASE for creating and dropping, the suite's own for writing points.
ndd::db::influx::InfluxClient influx_client(const std::string& database) {
  ndd::db::influx::InfluxClient c(nivaro_test::env_or_empty("INFLUX_URL"), database);
  c.with_auth(nivaro_test::env_or_empty("INFLUX_USER"), nivaro_test::env_or_empty("INFLUX_PASSWORD"))
      .with_timeout(std::chrono::seconds(10));
  return c;
}

// The suite's InfluxDB database goes with the process.
class InfluxDatabaseDrop : public ::testing::Environment {
 public:
  void TearDown() override {
    if (ViewsStand::influx_database().empty()) return;
    // Connects through the standing database, not the one about to go. InfluxDB takes statements
    // that change something, such as DROP DATABASE, by POST.
    auto dropped = nivaro_test::run(
        influx_client(nivaro_test::env_or_empty("INFLUX_DATABASE"))
            .query(fmt::format("DROP DATABASE \"{}\"", ViewsStand::influx_database()), {.post = true}));
    EXPECT_TRUE(dropped) << dropped.error().message;
  }
};
// An environment has to be registered before the tests are run, so the initialiser of this
// constant does it. GoogleTest owns the object from then on and deletes it; nothing here may.
[[maybe_unused]] const auto* const kInfluxDrop = ::testing::AddGlobalTestEnvironment(new InfluxDatabaseDrop);

}  // namespace

// Returns an empty string when everything is ready and otherwise the reason, so each step that can
// fail leaves early with its error text.
std::string ViewsStand::prepare() {
  auto& svc = services();
  svc.blocking.files = ndd::core::runtime::make_blocking_pool(4);
  svc.mgmtvm = std::make_shared<ndd::services::MgmtvmStatistics>(fake_host());
  // This snapshot stands for the options as read at start-up. The seed must be in the table by
  // now, or the two would differ and each get-statusmap answer would ask for a restart.
  auto startup = nivaro_test::run(
      svc.postgres.with_connection([](ndd::db::Tx& tx) { return ndd::db::entities::load_cluster_options(tx, false); }));
  if (!startup) return startup.error().text();
  svc.cluster_options.raw = std::move(*startup);
  // A fixed frequency keeps the hz option the same on whatever machine the tests run.
  svc.config.tsc_freq = 2400000000;

  influx_url_ = nivaro_test::env_or_empty("INFLUX_URL");
  if (influx_url_.empty()) return "INFLUX_URL is not set; run the suite via scripts/test";
  // A name of its own for each run keeps runs that share one InfluxDB server apart.
  const std::string database = nivaro_test::unique_name("nivaro_cluster_views");
  auto created = nivaro_test::run(influx_client(nivaro_test::env_or_empty("INFLUX_DATABASE"))
                                      .query(fmt::format("CREATE DATABASE \"{}\"", database), {.post = true}));
  if (!created) return created.error().message;
  // Recorded only once the database exists, because InfluxDatabaseDrop takes an empty name to mean
  // that there is nothing to drop.
  influx_database_ = database;
  svc.config.influx_url = influx_url_;
  svc.config.influx_database = database;
  svc.config.influx_user = nivaro_test::env_or_empty("INFLUX_USER");
  svc.config.influx_password = nivaro_test::env_or_empty("INFLUX_PASSWORD");
  svc.config.influx_timeout = 10;
  return std::string();
}

// An empty vector differs from none: it gives grants scoped to no vDC, while none gives global
// ones. The privileges are replaced, not added to, so the caller holds exactly those passed in.
ndd::auth::CallerGrants grants(std::set<std::int32_t> privileges, std::optional<std::vector<std::int32_t>> vdcs) {
  auto g = vdcs ? nivaro_test::vdc_grants(*vdcs) : nivaro_test::global_grants();
  g.privileges = std::move(privileges);
  return g;
}

void ViewsStand::SetUpTestSuite() {
  vm_stand_up({.name = "clviews",
               .cluster = [](const zmq_test::Received& r) { return status_answer(r); },
               .seed = kSeed,
               .then = &prepare});
}

nivaro_test::FakeHostStats& ViewsStand::host() { return *fake_host(); }

zmq_test::Answer ViewsStand::status_answer(const zmq_test::Received& r) {
  const json request = json::parse(r.frames.at(0), nullptr, false);
  if (request.value("call", "") == "node")
    return zmq_test::Answer::text(R"({"response":[{"id":2,"nodename":"cv-two","enabled":true,"state":"ONLINE"},)"
                                  R"({"id":10,"nodename":"cv-ten","enabled":false,"state":"OFFLINE"}]})");
  // Every call other than "node" gets this list. Its services cover a run_node that is a listed
  // node (2), one that is not (1024) and none at all.
  return zmq_test::Answer::text(R"({"response":[{"name":"zpool_cv_a","enabled":true,"state":"running","run_node":2},)"
                                R"({"name":"svc_x","enabled":false,"state":"stopped","run_node":1024},)"
                                R"({"name":"svc_y","enabled":true,"state":"starting"}]})");
}

// The uid is passed on without a look at the seed, so a caller without a user row can be played,
// as 977 is in the statusmap tests.
Routed ViewsStand::call(const std::string& method, std::optional<json> params, const ndd::auth::CallerGrants& given,
                        std::int32_t uid) {
  const auto request = ndd::jsonrpc::JsonRpcRequest::create(method, std::move(params));
  return nivaro_test::route_as(request, given,
                               {.services = services(), .stores = stores(), .reply_to = client().queue(), .uid = uid});
}

// ASSERT cannot be used in a function that returns a value, so a failure is recorded and null is
// returned; a test that goes on to read fields should check is_object() first.
json ViewsStand::data(const Routed& routed) {
  EXPECT_TRUE(routed) << (routed ? "" : routed.error().debug_string());
  // A reply can succeed and still carry no result, so both are tested before the result is read.
  if (!routed || !routed->result) return nullptr;
  EXPECT_EQ(routed->result->at("code"), 1);
  return routed->result->at("data");
}

std::pair<std::int32_t, std::string> ViewsStand::refusal(const Routed& routed) {
  EXPECT_FALSE(routed) << (routed && routed->result ? routed->result->dump() : "");
  // An unexpected success returns code 0, which matches none of the expected codes, so the test's
  // own comparison fails as well.
  if (routed) return {0, ""};
  // Uses the conversion to a JSON-RPC reply, so tests compare the client's text, such as "Internal
  // database error", and not the detail that debug_string() prints in data().
  const auto reply = routed.error().to_jsonrpc_response(std::nullopt);
  return {reply.code, reply.message.value_or("")};
}

void ViewsStand::write_points(const std::string& lines) {
  // Needs prepare() to have run, as influx_database_ is empty before that. The ASSERT below ends
  // this function alone, not the test that called it.
  auto written = nivaro_test::run(influx_client(influx_database_).write(lines));
  ASSERT_TRUE(written) << written.error().message;
}

}  // namespace cluster_test
