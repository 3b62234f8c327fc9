#include "fixture.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "callbacks/vi/handlers/inventory.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/sqlite/pool.hpp"
#include "init/migrate/runner.hpp"
#include "init/migrate/sets.hpp"
#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "publish/client/reply.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/env.hpp"
#include "support/migrated_db.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"
#include "zmq/peer.hpp"

namespace inventory_test {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;

namespace {

// Client replies travel over the first vhost, commands to the nodes over the second; prepare adds
// a connection pool for both.
constexpr const char* kMgmt = "mgmt_vhost";
constexpr const char* kVm = "Nivaro_VM";
// Inserted by seed_sql and referred to by every VM of create_vm, so both have to use this
// constant.
constexpr const char* kProfileId = "6f1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b0a";
// 64 times 2^30 is 68719476736, which does not fit 32 bits; the LL keeps the shift in 64 bits.
constexpr std::int64_t kNodeRam = 64LL << 30;

constexpr ndd::callbacks::FlowRow kFlows[] = {
    ndd::callbacks::flow<&ndd::callbacks::vi::handle_vi_inventory_reply>("vm-inventory"),
    ndd::callbacks::flow<&ndd::callbacks::vi::handle_vi_inventory_reply>("host-inventory"),
};

// What the cluster manager answers at the moment. cluster_answers writes the two lists and
// answer_cluster reads them, both under the mutex; a list that is not set makes the manager stay
// silent on that call.
struct Cluster {
  std::mutex mutex;
  std::optional<std::string> nodes;
  std::optional<std::string> services;
};

struct Suite {
  std::filesystem::path sqlite_dir;
  std::unique_ptr<ndd::services::Services> services;
  std::unique_ptr<ndd::stores::RequestStores> stores;
  ndd::callbacks::RpcLocks locks;
  std::unique_ptr<nivaro_test::AgentSim> client;
  std::unique_ptr<nivaro_test::AgentSim> agents[2];
  // Zero until prepare picks the ids; seed_sql, the routing keys and the cluster answers are all
  // derived from them.
  std::int32_t nodes[2] = {0, 0};
  Cluster cluster;
  std::unique_ptr<zmq_test::Peer> manager;
  nivaro_test::MigratedDatabase::Opened db;
  // Unset until SetUpTestSuite has run, then an empty string for success or the reason for the
  // failure. SetUp dereferences it, so it must be filled on every path there.
  std::optional<std::string> setup_error;
  // Ids count up across all tests, since VM rows are not deleted between them.
  std::atomic<std::int32_t> next_vm{1000};
};
Suite* suite = nullptr;

// Answers from the list the test has set. A request that is no JSON object, or has no call, ends
// with an empty call name and gets the services list, as does every call other than "node".
zmq_test::Answer answer_cluster(const zmq_test::Received& r) {
  // The last argument turns parse exceptions off: broken input gives a discarded value, which the
  // is_object test below sorts out.
  const json request = json::parse(r.frames.empty() ? std::string("{}") : r.frames.front(), nullptr, false);
  const std::string call = request.is_object() ? request.value("call", "") : "";
  std::lock_guard lock(suite->cluster.mutex);
  const auto& list = call == "node" ? suite->cluster.nodes : suite->cluster.services;
  if (!list) return zmq_test::Answer::silent();
  // The list is pasted in as JSON text, so it must be valid JSON itself: "[]" becomes
  // {"response":[]}.
  return zmq_test::Answer::text(fmt::format(R"({{"response":{}}})", *list));
}

// Needs the node ids to be set. The pool guids 9101 and 9102 are counted on by create_vm, which
// adds the pool index to 9101, and the names p1 and p2 by pool().
std::string seed_sql() {
  const auto a = suite->nodes[0], b = suite->nodes[1];
  return fmt::format(R"(
    INSERT INTO node.node (id, hostname, publicnet_inet, ram, cpu_cores) VALUES
        ({0}, 'host-a', '192.0.2.1', {2}, 16), ({1}, 'host-b', '192.0.2.2', {2}, 16);
    INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet, consuming) VALUES
        (9101, 'p1', {0}, '10.0.0.5', 4, 1, '10.9.0.5', true), (9102, 'p2', {1}, '10.0.0.6', 4, 1, '10.9.0.6', true);
    INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id, def_hv_flt_sigabort_interval,
                               def_hv_flt_sigabort_restarts, extra_opts, state, is_cluster_shared)
        VALUES ('{3}', 'freebsd-14', 1, 2, 1, 2, 30, 5, '-profile', 'active', true);
  )", a, b, kNodeRam, kProfileId);
}

// Returns an empty string on success and a message at the first step that fails. The members set
// up to that point stay in the suite and are released by drop_database.
std::string prepare() {
  // Declared first so that its scope covers the whole of prepare, the SQLite migration further
  // down included.
  nivaro_test::ScopedEnv env;
  env.set("SQLITE_MIGRATIONS_DIR", NIVARO_SQLITE_MIGRATIONS_DIR);
  const std::filesystem::path shm = "/dev/shm";
  // Prefers the memory-backed directory where the system has one and falls back to the temporary
  // directory.
  suite->sqlite_dir = (std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path()) /
                      nivaro_test::unique_name("inventory");
  std::filesystem::create_directories(suite->sqlite_dir);
  std::random_device random;
  // The first id lies between 200000 and 899999 and the second is one higher. As the ids end up in
  // routing keys on a shared exchange, random ones make it unlikely that two runs on the same
  // broker receive each other's commands.
  suite->nodes[0] = 200000 + static_cast<std::int32_t>(random() % 700000);
  suite->nodes[1] = suite->nodes[0] + 1;
  suite->db.value()->exec(seed_sql());
  // Has to be running before the configuration is filled in below, which asks it for its port.
  suite->manager = std::make_unique<zmq_test::Peer>(&answer_cluster);
  return nivaro_test::run([&]() -> asio::awaitable<std::string> {
    auto pg = co_await ndd::db::open_pg_pool({.url = suite->db.value()->url(), .max_connections = 8});
    if (!pg) co_return "postgres: " + pg.error();
    ndd::db::sqlite::SqlitePoolSettings s;
    s.url = "sqlite://" + (suite->sqlite_dir / "store.db").string() + "?mode=rwc";
    s.max_connections = 8;
    auto sqlite = co_await ndd::db::sqlite::open_sqlite_pool(s);
    if (!sqlite) co_return "sqlite: " + sqlite.error();
    auto migrated = co_await ndd::init::migrate::run_migrations(*sqlite, "SQLite",
                                                                ndd::init::migrate::SqliteMigrator::migrations(), false);
    if (!migrated) co_return migrated.error().to_string();
    suite->stores = std::make_unique<ndd::stores::RequestStores>();
    if (auto set = suite->stores->set_sqlite_connection(*sqlite); !set) co_return set.error().to_string();
    suite->stores->init_callback_waiters();
    ndd::config::Config config;
    config.cluster_management_ip = "127.0.0.1";
    config.cluster_management_port = static_cast<std::uint16_t>(suite->manager->port());
    config.zmq_receive_timeout = 3000;
    config.amqp_queue_prefix = "inv_";
    // Written with new because make_unique cannot forward designated initializers. The security
    // database is a null pool and there is no mailer and no task object, so code that needs one of
    // these cannot be tested with this suite as it stands.
    suite->services.reset(new ndd::services::Services{
        .config = config,
        .cluster_options = {},
        .postgres = *pg,
        .security_postgres = ndd::db::PgPool(nullptr),
        .sqlite = *sqlite,
        .influx = ndd::db::influx::InfluxClient("http://127.0.0.1:9", "telegraf"),
        .mailer = std::nullopt,
        .amqp = {.mgmt = kMgmt, .vm = kVm},
        .export_area = {},
        .blocking = {},
        .tasks = nullptr});
    // Both pools must exist before the first get_channel on their vhost: the exchange declaration
    // right below uses one, broker_publish the other.
    for (const char* vhost : {kMgmt, kVm}) {
      auto login = nivaro_test::broker_login(vhost);
      if (!login) co_return login.error();
      if (auto added = co_await rmq::RabbitPools::add_pool(vhost, *login, 4); !added) co_return added.error();
    }
    {
      // The exchange comes before the agents, because the broker refuses to bind a queue to an
      // exchange that does not exist.
      auto ch = co_await rmq::RabbitPools::get_channel(kVm);
      if (!ch) co_return ch.error().to_string();
      auto declared = co_await ch->exchange_declare({.exchange = "VM_xchange", .type = "direct", .durable = true});
      if (!declared) co_return fmt::format("{}", declared.error());
      (void)co_await ch->close();
    }
    auto mgmt = nivaro_test::broker_login(kMgmt);
    if (!mgmt) co_return mgmt.error();
    // open_request names this queue as reply_to, which is how client_replies gets to see the
    // answers.
    auto client = nivaro_test::AgentSim::start(
        {.login = *mgmt, .queue = nivaro_test::unique_name("inv_client"), .declare = true});
    if (!client) co_return client.error();
    suite->client = std::move(*client);
    auto vm = nivaro_test::broker_login(kVm);
    if (!vm) co_return vm.error();
    // One queue per node, bound under the node's routing key: node 200000 listens on
    // "node_200000". The two-digit padding has no effect on ids this long.
    for (int i = 0; i < 2; ++i) {
      auto agent = nivaro_test::AgentSim::start(
          {.login = *vm,
           .queue = nivaro_test::unique_name("inv_node"),
           .declare = true,
           .bindings = {{"VM_xchange", fmt::format("node_{:02}", suite->nodes[i])}}});
      if (!agent) co_return agent.error();
      suite->agents[i] = std::move(*agent);
    }
    co_return std::string();
  });
}

// The publisher used when a test passes none. It takes a channel for one reply and closes it
// whether or not the publish worked; failing to get a channel is returned as an AmqpError. The
// strings are taken by value so that the coroutine owns them across its suspensions.
asio::awaitable<Outcome> broker_publish(std::string reply_to, std::string correlation_id, std::string body) {
  auto channel = co_await rmq::RabbitPools::get_channel(kMgmt);
  if (!channel) co_return ndd::unexpected(ndd::error::DispatcherError::AmqpError(channel.error().to_string()));
  auto sent = co_await ndd::publish::client::publish_reply(*channel, "", std::move(reply_to), std::move(correlation_id),
                                                           std::move(body));
  (void)co_await channel->close();
  co_return sent;
}

class TakeDown : public ::testing::Environment {
 public:
  // Runs after the tests of every suite in the program, so suites that share the fixture do not
  // pull it down for one another.
  void TearDown() override { InventoryTest::drop_database(); }
};
// Registered during static initialization, before main starts the tests. GoogleTest takes
// ownership of the environment and deletes it.
[[maybe_unused]] const auto* const kTakeDown = ::testing::AddGlobalTestEnvironment(new TakeDown);

}  // namespace

const ndd::callbacks::ReplyArea kInventoryArea{
    .tag = "VI_REPLY",
    .log_target = ndd::callbacks::vi::kInventoryLogTarget,
    .completion_log_target = ndd::callbacks::vi::kInventoryLogTarget,
    .missing_job_context = "VI_REPLY: missing JobStore record",
    .flows = kFlows,
    .trace_reply_method = true,
    .read_vi = true,
};

// The queues go first, then the stores and services, then the manager they talk to; the SQLite
// directory is removed once its users are released, and the test database goes last. Does nothing
// when no suite was created. The suite pointer stays set, so a later SetUpTestSuite would not
// build anything again.
void InventoryTest::drop_database() {
  if (!suite) return;
  for (auto& agent : suite->agents) agent.reset();
  suite->client.reset();
  suite->stores.reset();
  suite->services.reset();
  suite->manager.reset();
  // The path is still empty when the database failed to open, as prepare never ran then.
  if (!suite->sqlite_dir.empty()) std::filesystem::remove_all(suite->sqlite_dir);
  suite->db = nivaro_test::MigratedDatabase::Opened{};
}

void InventoryTest::SetUpTestSuite() {
  // GoogleTest calls this for every test suite derived from the fixture; the later ones reuse what
  // the first one built.
  if (suite) return;
  suite = new Suite;
  suite->db = nivaro_test::MigratedDatabase::open("vi_inventory");
  suite->setup_error = suite->db ? prepare() : suite->db.error();
}

// A failed assertion here keeps GoogleTest from running the test body, which would otherwise reach
// into services that were never created.
void InventoryTest::SetUp() {
  ASSERT_EQ(*suite->setup_error, "") << "suite set-up failed";
  // Rows of earlier tests are still there, so their VMs are put to status 1 and the pools back to
  // consuming; options and cluster answers are reset as well, for tests that changed them.
  exec("UPDATE vm.machine SET status = 1; UPDATE storage.pool SET consuming = true");
  services().cluster_options = {};
  cluster_up();
}

ndd::services::Services& InventoryTest::services() { return *suite->services; }
ndd::stores::RequestStores& InventoryTest::stores() { return *suite->stores; }

// Holds references into the suite, so it must not be used after drop_database. An empty publisher
// is replaced by broker_publish; a test passes its own to watch the publish or make it fail.
ndd::callbacks::ReplyAreaContext InventoryTest::context(ndd::callbacks::ClientReplyPublisher publisher) {
  return ndd::callbacks::ReplyAreaContext{.services = *suite->services,
                                          .stores = *suite->stores,
                                          .rpc_locks = suite->locks,
                                          .publish_client_reply = publisher ? std::move(publisher) : broker_publish};
}

std::int32_t InventoryTest::node(int i) { return suite->nodes[i]; }
std::string InventoryTest::pool(int i) { return i == 0 ? "p1" : "p2"; }
nivaro_test::AgentSim& InventoryTest::agent(int i) { return *suite->agents[i]; }
nivaro_test::AgentSim& InventoryTest::client() { return *suite->client; }

void InventoryTest::cluster_answers(std::optional<std::string> nodes, std::optional<std::string> services) {
  std::lock_guard lock(suite->cluster.mutex);
  suite->cluster.nodes = std::move(nodes);
  suite->cluster.services = std::move(services);
}

// The normal state: both nodes online and each pool's service up on its own node. With node 200000
// the first list begins [[200000,"a",true,"ONLINE"].
void InventoryTest::cluster_up() {
  cluster_answers(fmt::format(R"([[{0},"a",true,"ONLINE"],[{1},"b",true,"ONLINE"]])", node(0), node(1)),
                  fmt::format(R"([["zpool_p1",true,"up",{0}],["zpool_p2",true,"up",{1}]])", node(0), node(1)));
}

// Everything unique is derived from the VM id: VM 1000 gets root dataset 901000, named p1/vm-1000
// in pool 0, and console port 21000.
std::int32_t InventoryTest::create_vm(const VmSeed& seed) {
  const std::int32_t id = suite->next_vm++;
  const std::int32_t guid = 9101 + seed.pool;
  exec(fmt::format(R"(
    INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({1}, '{2}/vm-{0}', {3}, 1, 0);
    INSERT INTO vm.machine (id, vdc, name, status, os_type, os_profile, hw_version, memory_count, cpu_count, pool,
                            root_dataset, boot_media, create_completed, locked, nvme, rhost)
        VALUES ({0}, 1, 'vm-{0}', {4}, 2, '{5}', 4, {6}, 2, {3}, {1}, 0, true, false, {7}, {8});
    INSERT INTO vm.nvmf_console_port (vm_id, port) VALUES ({0}, {9});
  )", id, 900000 + id, pool(seed.pool), guid, seed.status, kProfileId, seed.memory, seed.nvme ? "true" : "false",
                   seed.rhost ? std::to_string(*seed.rhost) : "NULL", 20000 + id));
  // Without an observed status there is no status_map row at all, which is not the same as a row
  // with some default status.
  if (seed.observed)
    exec(fmt::format("INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({}, {}, 100, now())", id,
                     *seed.observed));
  return id;
}

std::string InventoryTest::open_request(const std::string& method, std::int32_t required, json params,
                                        std::optional<std::string> rpc_id) {
  const std::string id = rpc_id ? *rpc_id : ndd::core::Uuid::random_v4().to_string();
  // An rpc_id that is no UUID gets its store records but no journal row.
  if (ndd::core::Uuid::parse(id))
    exec("INSERT INTO management.api_request (id, ts, method, replied, sync_req, an_user) VALUES ('" + id +
         "', now(), '" + method + "', false, true, 1)");
  // The same count goes into the VM agent record and the job, so the two agree on how many replies
  // are due.
  auto vi = nivaro_test::run(stores().vi().upsert({.rpc_id = id,
                                                   .method = method,
                                                   .params = std::move(params),
                                                   .reply = json{{"data", json::object()}},
                                                   .jobs_required = required}));
  EXPECT_TRUE(vi) << vi.error().to_string();
  auto job = nivaro_test::run(stores().jobs().upsert(
      {.rpc_id = id, .method = method, .reply_to = client().queue(), .sync = true, .required = required}));
  EXPECT_TRUE(job) << job.error().to_string();
  return id;
}

// Goes through the same entry as a consumed message, with the body as raw bytes. The context and
// the bytes are locals, which works because run returns only when the handler is done.
Outcome InventoryTest::deliver(const std::string& rpc_id, const json& reply,
                               ndd::callbacks::ClientReplyPublisher publisher) {
  const auto ctx = context(std::move(publisher));
  const std::string body = reply.dump();
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  return nivaro_test::run(ndd::callbacks::handle_reply(kInventoryArea, ctx, rpc_id, bytes));
}

// The client queue is shared by all tests, so messages are picked by correlation id. A queue that
// cannot be settled fails the test and gives an empty list.
std::vector<json> InventoryTest::client_replies(const std::string& rpc_id) {
  auto settled = client().settle();
  EXPECT_TRUE(settled) << settled.error();
  std::vector<json> out;
  if (!settled) return out;
  for (const auto& m : *settled)
    if (m.properties.correlation_id == rpc_id) out.push_back(m.json);
  return out;
}

// Picks by method, not by request, so a test sees every command of that method that settling the
// node's queue returned.
std::vector<nivaro_test::AgentMessage> InventoryTest::commands(int i, const std::string& method) {
  auto settled = agent(i).settle();
  EXPECT_TRUE(settled) << settled.error();
  std::vector<nivaro_test::AgentMessage> out;
  if (!settled) return out;
  for (auto& m : *settled)
    if (m.method() == method) out.push_back(std::move(m));
  return out;
}

// A failed read is reported as a test failure and then counts as "does not exist".
bool InventoryTest::vi_exists(const std::string& rpc_id) {
  auto got = nivaro_test::run(stores().vi().get(rpc_id));
  EXPECT_TRUE(got);
  return got && got->has_value();
}

bool InventoryTest::job_exists(const std::string& rpc_id) {
  auto got = nivaro_test::run(stores().jobs().get(rpc_id));
  EXPECT_TRUE(got);
  return got && got->has_value();
}

void InventoryTest::exec(const std::string& sql) { suite->db.value()->exec(sql); }
std::string InventoryTest::scalar(const std::string& sql) { return suite->db.value()->scalar(sql); }

std::string InventoryTest::journal(const std::string& rpc_id, const std::string& column) {
  return scalar("SELECT " + column + " FROM management.api_request WHERE id = '" + rpc_id + "'");
}

}  // namespace inventory_test
