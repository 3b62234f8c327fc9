/*
 * Sets up one PostgreSQL database, one SQLite store, the services and a broker client for the
 * whole executable, and offers the helpers with which storage reply tests open a request, deliver
 * a reply and look at what came of it. The reply runs through the real handler with a context
 * built here, which publishes over the broker unless told otherwise and writes audits, and by
 * default orphans, to lists in memory. State is not cleared between tests, so the readers filter
 * by rpc_id. The helpers need a successful SetUpTestSuite first, as they reach through the shared
 * `suite` pointer.
 */
#include "fixture.hpp"

#include <filesystem>
#include <mutex>

#include "publish/client/reply.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/sqlite/pool.hpp"
#include "stores/request_stores.hpp"
#include "init/migrate/runner.hpp"
#include "init/migrate/sets.hpp"
#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "services/services.hpp"
#include "support/env.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"

namespace stor_test {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;
namespace storage = ndd::callbacks::storage;

namespace {

// The broker pool is registered under this key in `prepare` and looked up by it in
// `broker_publish`, so both have to use the same one.
constexpr const char* kMgmt = "mgmt_vhost";

struct Suite {
  std::filesystem::path sqlite_dir;
  std::unique_ptr<ndd::services::Services> services;
  std::unique_ptr<ndd::stores::RequestStores> stores;
  ndd::callbacks::RpcLocks locks;
  std::unique_ptr<nivaro_test::AgentSim> client;
};
// Null until `prepare` starts, which is how TakeDown tells whether there is anything to take down.
Suite* suite = nullptr;

// Returns an empty string on success and otherwise the text of the first step that failed; the
// later steps are then not run.
std::string prepare(const std::string& pg_url) {
  // Assigned before any step that can fail, so that TakeDown also clears up after a set-up that
  // stopped halfway.
  suite = new Suite;
  // Lives until the end of this function, so the variable stays set while the blocking `run` below
  // carries out the migrations.
  nivaro_test::ScopedEnv env;
  env.set("SQLITE_MIGRATIONS_DIR", NIVARO_SQLITE_MIGRATIONS_DIR);
  const std::filesystem::path shm = "/dev/shm";
  // Prefers shared memory, which keeps the database file off the disk, and falls back to the
  // temporary directory. The unique name keeps parallel runs apart.
  suite->sqlite_dir =
      (std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path()) / nivaro_test::unique_name("stor");
  std::filesystem::create_directories(suite->sqlite_dir);
  return nivaro_test::run([&]() -> asio::awaitable<std::string> {
    auto pg = co_await ndd::db::open_pg_pool({.url = pg_url, .max_connections = 8});
    if (!pg) co_return "postgres: " + pg.error();
    ndd::db::sqlite::SqlitePoolSettings s;
    // The mode rwc lets SQLite create the file, which does not exist yet in the new directory.
    s.url = "sqlite://" + (suite->sqlite_dir / "store.db").string() + "?mode=rwc";
    s.max_connections = 8;
    auto sqlite = co_await ndd::db::sqlite::open_sqlite_pool(s);
    if (!sqlite) co_return "sqlite: " + sqlite.error();
    // The tables have to exist before the request stores are given this pool.
    auto migrated = co_await ndd::init::migrate::run_migrations(*sqlite, "SQLite",
                                                                ndd::init::migrate::SqliteMigrator::migrations(), false);
    if (!migrated) co_return migrated.error().to_string();
    suite->stores = std::make_unique<ndd::stores::RequestStores>();
    if (auto set = suite->stores->set_sqlite_connection(*sqlite); !set) co_return set.error().to_string();
    // `deliver_waited` depends on the waiters made here.
    suite->stores->init_callback_waiters();
    // The security pool and the task handle are null and there is no mailer. A test of a path that
    // uses one of them has to fill it in here first.
    suite->services.reset(new ndd::services::Services{
        .config = {},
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
    // The client declares a queue of its own with a unique name; the jobs stored by the helpers
    // name it as `reply_to`, so that the answers arrive there.
    auto client =
        nivaro_test::AgentSim::start({.login = *login, .queue = nivaro_test::unique_name("stor_client"), .declare = true});
    if (!client) co_return client.error();
    suite->client = std::move(*client);
    co_return std::string();
  });
}

// The default publisher. With the empty exchange name AMQP routes straight to the queue named by
// `reply_to`. The channel is closed before the outcome is returned, also when publishing failed.
asio::awaitable<Outcome> broker_publish(std::string reply_to, std::string correlation_id, std::string body) {
  auto channel = co_await rmq::RabbitPools::get_channel(kMgmt);
  if (!channel) co_return ndd::unexpected(ndd::error::DispatcherError::AmqpError(channel.error().to_string()));
  auto sent = co_await ndd::publish::client::publish_reply(*channel, "", std::move(reply_to), std::move(correlation_id),
                                                        std::move(body));
  (void)co_await channel->close();
  co_return sent;
}

}  // namespace

// Both suites of the executable share the databases, the pool and the client queue: the broker
// pools are process-wide, so they are set up once and taken down after the last test.
void StorageReplyTest::SetUpTestSuite() {
  // Set after the first attempt, whether it went well (an empty text) or not, so the second suite
  // neither repeats the set-up nor retries a failed one.
  if (setup_error_) return;
  db_ = nivaro_test::MigratedDatabase::open("stor_reply");
  setup_error_ = db_ ? prepare(db_.value()->url()) : db_.error();
}

// Empty on purpose: GoogleTest calls this after each suite, when the other one may still need the
// shared state.
void StorageReplyTest::TearDownTestSuite() {}

namespace {
class TakeDown : public ::testing::Environment {
 public:
  // The client, the stores and the services go first, as they hold the connections; only then are
  // the SQLite files removed and the database dropped.
  void TearDown() override {
    if (!suite) return;
    suite->client.reset();
    suite->stores.reset();
    suite->services.reset();
    std::filesystem::remove_all(suite->sqlite_dir);
    StorageReplyTest::drop_database();
  }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so it must not be deleted here.
[[maybe_unused]] const auto* const kTakeDown = ::testing::AddGlobalTestEnvironment(new TakeDown);
}  // namespace

namespace {
std::mutex audit_mutex;
// Grows over the whole run and is guarded by `audit_mutex`; `audited` picks out the entries of one
// request.
std::vector<StorageReplyTest::Audited> audit_log;
}  // namespace

namespace {
std::mutex orphan_mutex;
// Pairs of rpc_id and context, in the order they were recorded.
std::vector<std::pair<std::string, std::string>> orphan_log;
}  // namespace

// An empty `publisher` means the real broker. With `real_orphans` the recorder is left empty, so
// nothing reaches `orphan_log` and `orphans` finds no entry for that delivery.
ndd::callbacks::ReplyAreaContext StorageReplyTest::context(ndd::callbacks::ClientReplyPublisher publisher,
                                                           bool real_orphans) {
  ndd::callbacks::OrphanRecorder recorder;
  if (!real_orphans)
    recorder = [](std::string rpc_id, json, std::string context) -> asio::awaitable<void> {
      std::lock_guard lock(orphan_mutex);
      orphan_log.emplace_back(std::move(rpc_id), std::move(context));
      co_return;
    };
  return ndd::callbacks::ReplyAreaContext{
      .services = *suite->services,
      .stores = *suite->stores,
      .rpc_locks = suite->locks,
      .publish_client_reply = publisher ? std::move(publisher) : broker_publish,
      .record_orphan = std::move(recorder),
      .audit_completion = [](ndd::db::entities::api_request::AuditSubject subject, bool success) -> asio::awaitable<void> {
        std::lock_guard lock(audit_mutex);
        audit_log.push_back({std::move(subject), success});
        co_return;
      }};
}

// Returns copies made under the lock, so the caller can look at them while further completions are
// added.
std::vector<StorageReplyTest::Audited> StorageReplyTest::audited(const std::string& rpc_id) {
  std::lock_guard lock(audit_mutex);
  std::vector<Audited> out;
  for (const auto& a : audit_log)
    if (a.subject.id.to_string() == rpc_id) out.push_back(a);
  return out;
}

ndd::stores::RequestStores& StorageReplyTest::stores() { return *suite->stores; }

// Leaves a request as a reply expects to find it: an unanswered journal row and a job under the
// same new id.
std::string StorageReplyTest::open_request(const std::string& method, std::optional<std::string> internal, bool sync) {
  const std::string rpc_id = ndd::core::Uuid::random_v4().to_string();
  exec("INSERT INTO management.api_request (id, ts, method, replied, sync_req, an_user) VALUES ('" + rpc_id +
       "', now(), '" + method + "', false, true, 1)");
  ndd::stores::JobRecord job;
  job.rpc_id = rpc_id;
  job.method = method;
  job.reply_to = suite->client->queue();
  job.sync = sync;
  job.internal = std::move(internal);
  auto stored = nivaro_test::run(suite->stores->jobs().upsert(job));
  // EXPECT and not ASSERT, since ASSERT can be used only in functions returning void. The streamed
  // text is evaluated only on failure, when there is an error to read.
  EXPECT_TRUE(stored) << stored.error().to_string();
  return rpc_id;
}

// Takes raw text instead of JSON, so a test can also deliver a body that does not parse.
Outcome StorageReplyTest::deliver_body(const std::string& rpc_id, const std::string& body,
                                       ndd::callbacks::ClientReplyPublisher publisher, bool real_orphans) {
  const auto ctx = context(std::move(publisher), real_orphans);
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  return nivaro_test::run(storage::handle_storage_reply(ctx, rpc_id, bytes));
}

ndd::stores::CallbackOutcome StorageReplyTest::deliver_waited(const std::string& rpc_id, const json& reply) {
  auto waiters = stores().callback_waiters();
  EXPECT_TRUE(waiters);
  // Registered before the delivery, as the reply needs a waiter to signal.
  auto receiver = (*waiters)->register_waiter(rpc_id);
  EXPECT_TRUE(receiver);
  EXPECT_TRUE(deliver(rpc_id, reply));
  // Waits zero seconds, so the outcome must already be there when the delivery returns; a late
  // signal fails the test instead of being waited for.
  auto got = nivaro_test::run(ndd::stores::CallbackWaiters::wait(*receiver, std::chrono::seconds(0)));
  (*waiters)->release(rpc_id);
  EXPECT_TRUE(got) << "the frame signalled before it returned";
  return got ? *got : ndd::stores::CallbackOutcome{};
}

std::vector<std::string> StorageReplyTest::orphans(const std::string& rpc_id) {
  std::lock_guard lock(orphan_mutex);
  std::vector<std::string> out;
  for (const auto& [id, context] : orphan_log)
    if (id == rpc_id) out.push_back(context);
  return out;
}

// A failed read fails the test and gives false, so the result alone does not tell it from a
// missing record.
bool StorageReplyTest::vi_exists(const std::string& rpc_id) {
  auto got = nivaro_test::run(suite->stores->vi().get(rpc_id));
  EXPECT_TRUE(got) << got.error().to_string();
  return got && got->has_value();
}

void StorageReplyTest::store_vi(const std::string& rpc_id, const std::string& method) {
  auto stored = nivaro_test::run(suite->stores->vi().upsert({.rpc_id = rpc_id, .method = method, .jobs_required = 1}));
  // On failure this leaves only the helper; the calling test goes on, though it is marked as
  // failed.
  ASSERT_TRUE(stored) << stored.error().to_string();
}

// Stores a job alone, without the journal row that `open_request` adds, for an id the caller has
// chosen.
void StorageReplyTest::store_job(const std::string& rpc_id, const std::string& method,
                                 std::optional<std::string> internal) {
  ndd::stores::JobRecord job{.rpc_id = rpc_id, .method = method, .reply_to = suite->client->queue(), .sync = true,
                             .required = 1, .internal = std::move(internal)};
  auto stored = nivaro_test::run(suite->stores->jobs().upsert(job));
  ASSERT_TRUE(stored) << stored.error().to_string();
}

std::vector<json> StorageReplyTest::client_replies(const std::string& rpc_id) {
  auto settled = suite->client->settle();
  EXPECT_TRUE(settled) << settled.error();
  std::vector<json> out;
  if (!settled) return out;
  // The queue is shared by all tests of the executable, so the correlation id decides which
  // messages belong to this request.
  for (const auto& m : *settled)
    if (m.properties.correlation_id == rpc_id) out.push_back(m.json);
  return out;
}

// Also true when the queue could not be read, but `client_replies` has then already failed the
// test.
bool StorageReplyTest::no_client_reply(const std::string& rpc_id) { return client_replies(rpc_id).empty(); }

bool StorageReplyTest::job_exists(const std::string& rpc_id) {
  auto job = nivaro_test::run(suite->stores->jobs().get(rpc_id));
  EXPECT_TRUE(job) << job.error().to_string();
  return job && job->has_value();
}

// The column is pasted into the query as it stands, so it may also be an SQL expression; the value
// comes back as text.
std::string StorageReplyTest::journal(const std::string& rpc_id, const std::string& column) {
  return scalar("SELECT " + column + " FROM management.api_request WHERE id = '" + rpc_id + "'");
}

}  // namespace stor_test
