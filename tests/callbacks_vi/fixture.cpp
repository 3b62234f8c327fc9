/*
 * Gives the reply tests one set of real resources for the whole process: a migrated PostgreSQL
 * database, a SQLite store, a broker pool and a queue that plays the client waiting for replies.
 * The suite set-up builds them once, and everything else relies on that having succeeded. A test
 * seeds the journal row and records of a request, delivers a reply body through the handler with a
 * context over the shared objects, and reads the effects back from the database, the stores and
 * the client's queue. As the state is shared, tests stay apart through random request ids and
 * counted VM ids. A global environment takes it all down after the last test.
 */
#include "fixture.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/sqlite/pool.hpp"
#include "init/migrate/runner.hpp"
#include "init/migrate/sets.hpp"
#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "publish/client/reply.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"

namespace vi_test {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;

namespace {

// Names both the login and the pool: prepare adds the pool under it and broker_publish takes its
// channels from there, so publishing works only once prepare has come that far.
constexpr const char* kMgmt = "mgmt_vhost";

// The handler contexts hold references into this object, so it has to stay in place for as long as
// a delivery runs.
struct Suite {
  std::filesystem::path sqlite_dir;
  std::unique_ptr<ndd::services::Services> services;
  std::unique_ptr<ndd::stores::RequestStores> stores;
  ndd::callbacks::RpcLocks locks;
  std::unique_ptr<nivaro_test::AgentSim> client;
};
Suite* suite = nullptr;

// Returns an empty string on success and otherwise the reason of the first step that failed. The
// suite is assigned before anything can fail, so TakeDown also finds and clears a half-built one.
std::string prepare(const std::string& pg_url) {
  suite = new Suite;
  nivaro_test::ScopedEnv env;
  env.set("SQLITE_MIGRATIONS_DIR", NIVARO_SQLITE_MIGRATIONS_DIR);
  const std::filesystem::path shm = "/dev/shm";
  // Prefers the memory-backed directory where the system has one and falls back to the temporary
  // directory. The unique name keeps parallel runs apart.
  suite->sqlite_dir = (std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path()) /
                      nivaro_test::unique_name("vi");
  std::filesystem::create_directories(suite->sqlite_dir);
  // The captures by reference hold because run returns only when the coroutine has finished.
  return nivaro_test::run([&]() -> asio::awaitable<std::string> {
    auto pg = co_await ndd::db::open_pg_pool({.url = pg_url, .max_connections = 8});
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
    // Has to precede deliver_waited, which takes the waiters from the stores and registers with
    // them.
    suite->stores->init_callback_waiters();
    // The services and the stores share one SQLite pool here, so both see the same records. Plain
    // new is used because make_unique cannot pass on designated initialisers.
    suite->services.reset(new ndd::services::Services{.config = {},
                                                      .cluster_options = {},
                                                      .postgres = *pg,
                                                      .security_postgres = ndd::db::PgPool(nullptr),
                                                      .sqlite = *sqlite,
                                                      .influx = ndd::db::influx::InfluxClient("http://127.0.0.1:9", "telegraf"),
                                                      .mailer = std::nullopt,
                                                      .amqp = {.mgmt = kMgmt},
                                                      .export_area = {},
                                                      .blocking = {},
                                                      .tasks = nullptr});
    auto login = nivaro_test::broker_login(kMgmt);
    if (!login) co_return login.error();
    auto added = co_await rmq::RabbitPools::add_pool(kMgmt, *login, 4);
    if (!added) co_return added.error();
    // The queue has a unique name, which seed writes into each job as its reply address; that is
    // how replies to clients come back to the test.
    auto client =
        nivaro_test::AgentSim::start({.login = *login, .queue = nivaro_test::unique_name("vi_client"), .declare = true});
    if (!client) co_return client.error();
    suite->client = std::move(*client);
    co_return std::string();
  });
}

// Stands in for the client publisher of the context. The strings are taken by value so that they
// live in the coroutine across its suspensions. A missing channel becomes an AmqpError, and the
// result returned is that of the publish, whatever closing the channel yields.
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
  void TearDown() override {
    // No suite exists when no test used the fixture or the database could not be opened.
    if (!suite) return;
    suite->client.reset();
    // Stores and services both hold the SQLite pool, so they go before its directory is removed.
    // The services also hold the PostgreSQL pool, and PostgreSQL refuses to drop a database that
    // still has connections, so the drop comes last.
    suite->stores.reset();
    suite->services.reset();
    std::filesystem::remove_all(suite->sqlite_dir);
    ViReplyTest::drop_database();
  }
};
// The variable exists only to make the registration run during static initialisation, before the
// tests start. GoogleTest takes ownership of the environment.
[[maybe_unused]] const auto* const kTakeDown = ::testing::AddGlobalTestEnvironment(new TakeDown);

// Shared by all tests because they share one database: the first caller gets 1000, the next 1001.
std::atomic<std::int32_t> vm_ids{1000};

}  // namespace

// GoogleTest calls this once for every suite derived from the fixture. After the first attempt
// setup_error_ holds a value, an empty string on success, so later suites neither repeat the
// set-up nor retry a failed one.
void ViReplyTest::SetUpTestSuite() {
  if (setup_error_) return;
  db_ = nivaro_test::MigratedDatabase::open("vi_reply");
  setup_error_ = db_ ? prepare(db_.value()->url()) : db_.error();
}

// Built per delivery, so each test can supply its own way to start a service VM while the rest
// refers to the shared suite.
ndd::callbacks::ReplyAreaContext ViReplyTest::context(ndd::callbacks::ServiceVmStarter starter) {
  return ndd::callbacks::ReplyAreaContext{.services = *suite->services,
                                          .stores = *suite->stores,
                                          .rpc_locks = suite->locks,
                                          .publish_client_reply = broker_publish,
                                          .start_service_vm = std::move(starter)};
}

ndd::stores::RequestStores& ViReplyTest::stores() { return *suite->stores; }

void ViReplyTest::store_job(const ndd::stores::JobRecord& job) {
  auto stored = nivaro_test::run(suite->stores->jobs().upsert(job));
  ASSERT_TRUE(stored) << stored.error().to_string();
}

// Leaves the request with its journal row and job but without a VM agent record, for tests that
// store their own or need it absent.
std::string ViReplyTest::open_request(const std::string& method) {
  return seed({.vi_method = method, .store_vi = false});
}

// Writes only the parts that Pending asks for, under a fresh id, so a test can also create
// incomplete states such as a record without its job.
std::string ViReplyTest::seed(const Pending& p) {
  const std::string rpc_id = ndd::core::Uuid::random_v4().to_string();
  if (p.journal_row)
    exec("INSERT INTO management.api_request (id, ts, method, replied, sync_req, an_user) VALUES ('" + rpc_id +
         "', now(), '" + p.vi_method + "', false, true, 1)");
  if (p.store_job) {
    ndd::stores::JobRecord job{.rpc_id = rpc_id, .method = p.vi_method};
    // Without a journal row there is no client to answer, so the job then gets neither a reply
    // address nor the sync flag.
    if (p.journal_row) {
      job.reply_to = suite->client->queue();
      job.sync = p.sync;
    }
    job.internal = p.internal;
    job.parent = p.parent;
    job.service_id = p.service_id;
    job.vm_id = p.vm_id;
    job.edge_id = p.edge_id;
    job.cm_role = p.cm_role;
    job.uid = 1;
    store_job(job);
  }
  if (p.store_vi) {
    ndd::stores::ViRecord record{.rpc_id = rpc_id, .method = p.vi_method, .vm_id = p.vm_id};
    record.jobs_required = p.jobs_required;
    // Stays an object when no node is given: node 61 yields {"node_id": 61}, no node yields {} and
    // not null.
    record.params = p.node_id ? json{{"node_id", *p.node_id}} : json::object();
    auto stored = nivaro_test::run(suite->stores->vi().upsert(record));
    EXPECT_TRUE(stored) << stored.error().to_string();
  }
  return rpc_id;
}

// Takes raw text so that a test can also deliver a body that is not valid JSON. The context and
// the bytes are locals that outlive the handler, since run waits for it.
Outcome ViReplyTest::deliver_body(const std::string& rpc_id, const std::string& body,
                                  ndd::callbacks::ServiceVmStarter starter) {
  const auto ctx = context(std::move(starter));
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  return nivaro_test::run(ndd::callbacks::vi::handle_vi_reply(ctx, rpc_id, bytes));
}

ndd::stores::CallbackOutcome ViReplyTest::deliver_waited(const std::string& rpc_id, const json& reply) {
  auto waiters = stores().callback_waiters();
  EXPECT_TRUE(waiters);
  // Registered before the delivery, because the outcome is signalled while the reply is being
  // handled.
  auto receiver = (*waiters)->register_waiter(rpc_id);
  EXPECT_TRUE(receiver);
  EXPECT_TRUE(deliver(rpc_id, reply));
  // With a wait of zero seconds, only an outcome signalled before deliver returned can be picked
  // up; one that came later fails the expectation below.
  auto got = nivaro_test::run(ndd::stores::CallbackWaiters::wait(*receiver, std::chrono::seconds(0)));
  (*waiters)->release(rpc_id);
  EXPECT_TRUE(got) << "the frame signalled before it returned";
  return got ? *got : ndd::stores::CallbackOutcome{};
}

// The queue collects the replies of many tests, so they are picked by correlation id. If settling
// fails, the expectation has already failed, and a test that expects no reply cannot pass on the
// empty list.
std::vector<json> ViReplyTest::client_replies(const std::string& rpc_id) {
  auto settled = suite->client->settle();
  EXPECT_TRUE(settled) << settled.error();
  std::vector<json> out;
  if (!settled) return out;
  for (const auto& m : *settled)
    if (m.properties.correlation_id == rpc_id) out.push_back(m.json);
  return out;
}

// A failed read counts as absent but also fails the expectation, so a check that the job is gone
// does not pass because of a store error.
bool ViReplyTest::job_exists(const std::string& rpc_id) {
  auto job = nivaro_test::run(suite->stores->jobs().get(rpc_id));
  EXPECT_TRUE(job) << job.error().to_string();
  return job && job->has_value();
}

bool ViReplyTest::vi_exists(const std::string& rpc_id) {
  auto record = nivaro_test::run(suite->stores->vi().get(rpc_id));
  EXPECT_TRUE(record) << record.error().to_string();
  return record && record->has_value();
}

namespace {
// Writes an absent value as the bare SQL keyword, so make_vm stores a real null.
std::string sql_int(const std::optional<std::int32_t>& v) { return v ? std::to_string(*v) : "NULL"; }
}  // namespace

// The given status goes to the machine row only. The observed status always starts at 6 with
// progress 50, so a test can see whether a reply changed it.
void ViReplyTest::make_vm(std::int32_t id, std::int32_t status, std::optional<std::int32_t> rhost,
                          std::optional<std::int32_t> last_node) {
  exec("INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, rhost, last_node) "
       "VALUES (" + std::to_string(id) + ", 1, 'vm" + std::to_string(id) + "', " + std::to_string(status) +
       ", 1, 1073741824, 1, 1, " + sql_int(rhost) + ", " + sql_int(last_node) + ")");
  exec("INSERT INTO vm.status_map (vm_id, status_id, progress) VALUES (" + std::to_string(id) + ", 6, 50)");
}

// Packs three columns into one string to compare: status 1 on host 61 without a last node reads "1
// 61 -". The coalesce is needed because joining a null would make the whole string null.
std::string ViReplyTest::vm_state(std::int32_t id) {
  return scalar("SELECT status || ' ' || coalesce(rhost::text, '-') || ' ' || coalesce(last_node::text, '-') "
                "FROM vm.machine WHERE id = " + std::to_string(id));
}

std::int32_t ViReplyTest::next_vm_id() { return vm_ids++; }

// The column is spliced in as SQL, so the value comes back as PostgreSQL prints it, a boolean as t
// or f.
std::string ViReplyTest::journal(const std::string& rpc_id, const std::string& column) {
  return scalar("SELECT " + column + " FROM management.api_request WHERE id = '" + rpc_id + "'");
}

}  // namespace vi_test
