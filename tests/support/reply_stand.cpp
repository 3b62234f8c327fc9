/*
 * Builds one process-wide stand on which a test hands agents' replies to their handlers and then
 * reads the traces they leave. stand_up creates the global Stand and lets prepare fill it: store
 * database, request stores, services, agent port, broker pools and client queue. A test opens a
 * request with open_request or the store_ helpers, passes a reply to deliver_body, which wraps the
 * stand in a context, and then checks journal rows, stored records, client messages and the two
 * logs. TakeDown releases it all after the last test.
 */
#include "support/reply_stand.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "callbacks/shared/reply_area.hpp"
#include "core/uuid.hpp"
#include "db/pool.hpp"
#include "db/sqlite/pool.hpp"
#include "frame/agent_port.hpp"
#include "init/migrate/runner.hpp"
#include "init/migrate/sets.hpp"
#include "nivaro_rabbitmq/nivaro_rabbitmq.hpp"
#include "publish/client/reply.hpp"
#include "road/instance.hpp"
#include "services/services.hpp"
#include "stores/request_stores.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/migrated_db.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"

namespace nivaro_test {

namespace asio = boost::asio;
namespace rmq = nivaro_rabbitmq;
using nlohmann::json;

namespace {

// prepare opens pools just for options.vhosts, so a suite that replaces the default list and
// replies through broker_publish has to keep this name in it.
constexpr const char* kMgmt = "mgmt_vhost";

struct Stand {
  ReplyStandOptions options;
  MigratedDatabase::Opened db;
  std::filesystem::path sqlite_dir;
  std::unique_ptr<ndd::services::Services> services;
  std::unique_ptr<ndd::stores::RequestStores> stores;
  std::unique_ptr<ndd::frame::AgentPort> agents;
  std::unique_ptr<AgentSim> client;
  // shared_ptr<void> remembers the deleter of the real type, so things of different types can
  // share one list and still be destroyed correctly.
  std::vector<std::shared_ptr<void>> kept;
  // Empty means the stand is usable; otherwise it holds the first failure, which SetUp repeats to
  // each test.
  std::string setup_error;

  // Guards both logs below: the recorders made in context append under it, audited and orphans
  // read under it.
  std::mutex log_mutex;
  std::vector<ReplyStand::Audited> audit_log;
  std::vector<std::pair<std::string, std::string>> orphan_log;
};
// Null until the first stand_up and not replaced afterwards, which is how a later stand_up knows
// to do nothing.
Stand* stand = nullptr;

// Returns an empty string on success and the failing step's text otherwise. An early return leaves
// the later members null, which TakeDown copes with because resetting a null unique_ptr does
// nothing.
std::string prepare() {
  ScopedEnv env;
  env.set("SQLITE_MIGRATIONS_DIR", NIVARO_SQLITE_MIGRATIONS_DIR);
  // Assigned before the coroutine starts, so TakeDown removes the folder even when a later step
  // fails.
  stand->sqlite_dir = scratch_dir(stand->options.name);
  return run([]() -> asio::awaitable<std::string> {
    const ReplyStandOptions& options = stand->options;
    auto pg = co_await ndd::db::open_pg_pool({.url = stand->db.value()->url(), .max_connections = 8});
    if (!pg) co_return "postgres: " + pg.error();
    ndd::db::sqlite::SqlitePoolSettings s;
    s.url = "sqlite://" + (stand->sqlite_dir / "store.db").string() + "?mode=rwc";
    s.max_connections = 8;
    auto sqlite = co_await ndd::db::sqlite::open_sqlite_pool(s);
    if (!sqlite) co_return "sqlite: " + sqlite.error();
    // The migrations come before the stores are given the same pool, so the stores start on a file
    // that already has its tables.
    auto migrated = co_await ndd::init::migrate::run_migrations(*sqlite, "SQLite",
                                                                ndd::init::migrate::SqliteMigrator::migrations(), false);
    if (!migrated) co_return migrated.error().to_string();
    stand->stores = std::make_unique<ndd::stores::RequestStores>();
    if (auto set = stand->stores->set_sqlite_connection(*sqlite); !set) co_return set.error().to_string();
    if (options.callback_waiters) stand->stores->init_callback_waiters();
    stand->services.reset(new ndd::services::Services{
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
    // A reply's bound, short enough that a test whose broker never takes a client reply ends soon.
    stand->services->config.request_deadline_secs = 3;
    // Built from the services and the stores, so both must exist by now, and TakeDown drops it
    // before them.
    stand->agents = std::make_unique<ndd::frame::AgentPort>(*stand->services, *stand->stores);
    for (const auto& vhost : options.vhosts) {
      auto login = broker_login(vhost);
      if (!login) co_return login.error();
      if (auto added = co_await rmq::RabbitPools::add_pool(vhost, *login, 4); !added) co_return added.error();
    }
    // The client listens on kMgmt because broker_publish sends there; a job whose reply_to is this
    // queue is answered where the client reads.
    if (options.client_queue) {
      auto login = broker_login(kMgmt);
      if (!login) co_return login.error();
      auto client = AgentSim::start({.login = *login, .queue = unique_name(options.name + "_client"), .declare = true});
      if (!client) co_return client.error();
      stand->client = std::move(*client);
    }
    co_return std::string();
  });
}

// The default publisher of client replies. It takes a channel for each reply and closes it whether
// or not the publish succeeded; the result of the close is dropped, so the caller sees the outcome
// of the publish alone.
asio::awaitable<ReplyOutcome> broker_publish(std::string reply_to, std::string correlation_id, std::string body) {
  auto channel = co_await rmq::RabbitPools::get_channel(kMgmt);
  if (!channel) co_return ndd::unexpected(ndd::error::DispatcherError::AmqpError(channel.error().to_string()));
  auto sent = co_await ndd::publish::client::publish_reply(*channel, "", std::move(reply_to), std::move(correlation_id),
                                                           std::move(body));
  (void)co_await channel->close();
  co_return sent;
}

// Takes the stand down while the process is whole: a static destructor would run after the TLS
// library has been torn down at exit.
class TakeDown : public ::testing::Environment {
 public:
  // Users go before what they use. The kept things are popped from the back because destroying a
  // vector in one go promises no such order, and the stores and services let go of their pools
  // before the store folder and the cluster database disappear.
  void TearDown() override {
    if (!stand) return;
    while (!stand->kept.empty()) stand->kept.pop_back();
    stand->client.reset();
    stand->agents.reset();
    stand->stores.reset();
    stand->services.reset();
    if (!stand->sqlite_dir.empty()) std::filesystem::remove_all(stand->sqlite_dir);
    stand->db = MigratedDatabase::Opened{};
  }
};
// Registered during static initialization, before the tests run. GoogleTest owns the environment
// and deletes it, so nothing here does.
[[maybe_unused]] const auto* const kTakeDown = ::testing::AddGlobalTestEnvironment(new TakeDown);

}  // namespace

// The first call decides for the whole process: a later one, even after a failed set-up, returns
// at once and its options and `then` are ignored. Nothing is asserted here; a failure is stored
// for SetUp to report.
void ReplyStand::stand_up(const ReplyStandOptions& options, const std::function<std::string()>& then) {
  if (stand) return;
  stand = new Stand;
  stand->options = options;
  stand->db = MigratedDatabase::open(options.name);
  // prepare reads the database URL through stand->db.value(), so it runs only when the database
  // opened; `then` in turn runs only on a complete stand.
  stand->setup_error = stand->db ? prepare() : stand->db.error();
  if (stand->setup_error.empty() && then) stand->setup_error = then();
}

// A fatal failure in SetUp keeps GoogleTest from running the test body, which is why the accessors
// below dereference the stand without checks.
void ReplyStand::SetUp() {
  ASSERT_NE(stand, nullptr) << "the suite did not set up its stand";
  ASSERT_EQ(stand->setup_error, "") << "suite set-up failed";
}

ndd::services::Services& ReplyStand::services() { return *stand->services; }
ndd::stores::RequestStores& ReplyStand::stores() { return *stand->stores; }
// Needs options.client_queue; without it the pointer stays null, which also rules out open_request
// and the store_job overload that fills in reply_to.
AgentSim& ReplyStand::client() { return *stand->client; }
std::string ReplyStand::store_file() { return (stand->sqlite_dir / "store.db").string(); }
void ReplyStand::keep_erased(std::shared_ptr<void> thing) { stand->kept.push_back(std::move(thing)); }

nivaro_rabbitmq::Properties ReplyStand::command_properties(const std::string& correlation_id,
                                                       const std::string& reply_to) {
  nivaro_rabbitmq::Properties p;
  p.content_type = "application/json";
  p.delivery_mode = 2;
  p.correlation_id = correlation_id;
  p.reply_to = reply_to;
  return p;
}

std::string ReplyStand::declare_exchange(const std::string& vhost, const std::string& exchange) {
  return nivaro_test::declare_exchange(vhost, exchange);
}

// Takes `how` by value because its members are moved into the context. The context also refers to
// parts of the stand, so it must not outlive the stand.
ndd::callbacks::ReplyAreaContext ReplyStand::context(Delivery how) {
  // Left empty unless orphans are captured. The recorder lambdas here capture nothing and reach
  // the logs through the global pointer, so their coroutines do not depend on the lambda object
  // staying alive.
  ndd::callbacks::OrphanRecorder orphans;
  if (stand->options.capture_orphans && !how.real_orphans)
    orphans = [](std::string rpc_id, json, std::string context) -> asio::awaitable<void> {
      // No co_await happens while the lock is held, so the coroutine cannot suspend with the mutex
      // taken.
      std::lock_guard lock(stand->log_mutex);
      stand->orphan_log.emplace_back(std::move(rpc_id), std::move(context));
      co_return;
    };
  ndd::callbacks::CompletionAuditor audit;
  if (stand->options.capture_audit)
    audit = [](ndd::db::entities::api_request::AuditSubject subject, bool success) -> asio::awaitable<void> {
      std::lock_guard lock(stand->log_mutex);
      stand->audit_log.push_back({std::move(subject), success});
      co_return;
    };
  const ndd::services::Services& services = *stand->services;
  return ndd::callbacks::ReplyAreaContext{
      .postgres = services.postgres,
      .stores = *stand->stores,
      .config = services.config,
      .cluster_options = services.cluster_options,
      .agents = *stand->agents,
      .publish_client_reply = how.publisher ? std::move(how.publisher) : broker_publish,
      .record_orphan = std::move(orphans),
      .audit_completion = std::move(audit),
      .security_log = services.security_log,
      .recovery = services.recovery,
      .tasks = how.tasks ? std::move(how.tasks) : services.tasks,
      .relay = std::move(how.relay),
      .reply_marks = std::move(how.reply_marks),
      .count_reply_failure = std::move(how.count_reply_failure),
      .request_deadline = std::chrono::seconds(stand->services->config.request_deadline_secs),
      .import_events = how.import_events,
      .broker_accounts = services.broker_accounts};
}

ReplyOutcome ReplyStand::deliver_body(const std::string& rpc_id, const std::string& body, Delivery how) {
  // Both are copied out first, since moving `how` into context below leaves its members unusable.
  const ndd::callbacks::ReplyArea* area = how.area;
  const std::optional<std::string> user_id = how.user_id;
  const auto ctx = context(std::move(how));
  // The handlers receive a span over these bytes; run blocks until the handler is done, so the
  // vector outlives its use.
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  if (user_id) {
    EXPECT_NE(area, nullptr) << "a reply with a user_id names its area";
    if (!area) return ndd::unexpected(ndd::error::DispatcherError::InternalError("no area"));
    return run(ndd::callbacks::handle_reply(*area, ctx, {.rpc_id = rpc_id, .body = bytes, .user_id = user_id}));
  }
  // A named area wins over the suite's handler. Without one, options.handler is called, and as its
  // default is null the suite must have set it.
  if (area) return run(ndd::callbacks::handle_reply(*area, ctx, rpc_id, bytes));
  return run(stand->options.handler(ctx, rpc_id, bytes));
}

ndd::stores::CallbackOutcome ReplyStand::deliver_waited(const std::string& rpc_id, const json& reply, Delivery how) {
  auto waiters = stores().callback_waiters();
  EXPECT_TRUE(waiters);
  // Registered before the delivery, so that the reply finds a waiter to signal.
  auto receiver = (*waiters)->register_waiter(rpc_id);
  EXPECT_TRUE(receiver);
  EXPECT_TRUE(deliver(rpc_id, reply, std::move(how)));
  // With a wait of zero the outcome must already be there when deliver returns; a signal sent
  // later fails the check below instead of being waited for.
  auto got = run(ndd::stores::CallbackWaiters::wait(*receiver, std::chrono::seconds(0)));
  (*waiters)->release(rpc_id);
  EXPECT_TRUE(got) << "the frame signalled before it returned";
  return got ? *got : ndd::stores::CallbackOutcome{};
}

void ReplyStand::journal_row(const std::string& rpc_id, const std::string& method) {
  exec("INSERT INTO management.api_request (id, ts, method, replied, sync_req, an_user) VALUES ('" + rpc_id +
       "', now(), '" + method + "', false, true, 1)");
  claim(rpc_id);
}

// The instance name is read from the live config at each call, so a suite that changes it in
// `then` must do so before it claims requests.
void ReplyStand::claim(const std::string& rpc_id) {
  exec(fmt::format("INSERT INTO management.api_request_claim (id, ts, instance, nonce) VALUES ('{}', now(), '{}', "
                   "gen_random_uuid())",
                   rpc_id, ndd::road::instance_name(services().config)));
}

// Writes the journal row and its claim first and the job last, all under one new id. `required`
// keeps the JobRecord default here, while the short store_job sets it to 1.
std::string ReplyStand::open_request(const std::string& method, std::optional<std::string> internal, bool sync) {
  const std::string rpc_id = ndd::core::Uuid::random_v4().to_string();
  journal_row(rpc_id, method);
  ndd::stores::JobRecord job;
  job.rpc_id = rpc_id;
  job.method = method;
  job.reply_to = stand->client->queue();
  job.sync = sync;
  job.internal = std::move(internal);
  auto stored = run(stand->stores->jobs().upsert(job));
  // The streamed error is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(stored) << stored.error().to_string();
  return rpc_id;
}

void ReplyStand::store_job(const ndd::stores::JobRecord& job) {
  auto stored = run(stand->stores->jobs().upsert(job));
  // ASSERT_TRUE returns from this helper only; the calling test is marked failed but goes on.
  ASSERT_TRUE(stored) << stored.error().to_string();
}

void ReplyStand::store_job(const std::string& rpc_id, const std::string& method, std::optional<std::string> internal) {
  store_job({.rpc_id = rpc_id, .method = method, .reply_to = stand->client->queue(), .sync = true, .required = 1,
             .internal = std::move(internal)});
}

void ReplyStand::store_vi(const ndd::stores::ViRecord& record) {
  auto stored = run(stand->stores->vi().upsert(record));
  ASSERT_TRUE(stored) << stored.error().to_string();
}

void ReplyStand::store_vi(const std::string& rpc_id, const std::string& method) {
  store_vi({.rpc_id = rpc_id, .method = method, .jobs_required = 1});
}

bool ReplyStand::job_exists(const std::string& rpc_id) {
  auto job = run(stand->stores->jobs().get(rpc_id));
  EXPECT_TRUE(job) << job.error().to_string();
  // Two layers: the result tells whether the read worked, the optional inside whether a record was
  // found. A failed read also gives false, but the check above has then failed the test.
  return job && job->has_value();
}

bool ReplyStand::vi_exists(const std::string& rpc_id) {
  auto record = run(stand->stores->vi().get(rpc_id));
  EXPECT_TRUE(record) << record.error().to_string();
  return record && record->has_value();
}

// Filters the settled messages by correlation id and keeps their order. If settling fails the list
// is empty, so no_client_reply would be true, but the test has already failed.
std::vector<json> ReplyStand::client_replies(const std::string& rpc_id) {
  auto settled = stand->client->settle();
  EXPECT_TRUE(settled) << settled.error();
  std::vector<json> out;
  if (!settled) return out;
  for (const auto& m : *settled)
    if (m.properties.correlation_id == rpc_id) out.push_back(m.json);
  return out;
}

void ReplyStand::exec(const std::string& sql) { stand->db.value()->exec(sql); }
std::string ReplyStand::db_url() { return stand->db.value()->url(); }
std::string ReplyStand::scalar(const std::string& sql) { return stand->db.value()->scalar(sql); }

// The trigger raises on any UPDATE of a listed row, whatever the column, so that statement fails,
// while inserts such as journal_row pass. The schema part can be repeated, so several ids can be
// refused in turn; the same id twice breaks the primary key unless accept_outcomes came between.
void ReplyStand::refuse_outcome_of(const std::string& rpc_id) {
  exec("CREATE TABLE IF NOT EXISTS refused_outcome (id uuid PRIMARY KEY);"
       "CREATE OR REPLACE FUNCTION refuse_outcome() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "IF EXISTS (SELECT 1 FROM refused_outcome WHERE id = NEW.id) THEN RAISE EXCEPTION 'outcome refused'; END IF; "
       "RETURN NEW; END $$;"
       "DROP TRIGGER IF EXISTS refuse_outcome ON management.api_request;"
       "CREATE TRIGGER refuse_outcome BEFORE UPDATE ON management.api_request FOR EACH ROW "
       "EXECUTE FUNCTION refuse_outcome();"
       "INSERT INTO refused_outcome (id) VALUES ('" + rpc_id + "')");
}

// Empties the list and leaves the trigger in place, which then lets updates through. The table
// exists only after a first refuse_outcome_of.
void ReplyStand::accept_outcomes() { exec("DELETE FROM refused_outcome"); }

// `column` is pasted into the SELECT, so an SQL expression over the row works as well as a plain
// column name.
std::string ReplyStand::journal(const std::string& rpc_id, const std::string& column) {
  return scalar("SELECT " + column + " FROM management.api_request WHERE id = '" + rpc_id + "'");
}

std::vector<ReplyStand::Audited> ReplyStand::audited(const std::string& rpc_id) {
  std::lock_guard lock(stand->log_mutex);
  std::vector<Audited> out;
  // Ids are compared as text, so rpc_id must be spelled the way to_string prints it.
  for (const auto& a : stand->audit_log)
    if (a.subject.id.to_string() == rpc_id) out.push_back(a);
  return out;
}

// Returns copies made under the lock. The recorder drops the reply's JSON, so only the context
// text can be checked.
std::vector<std::string> ReplyStand::orphans(const std::string& rpc_id) {
  std::lock_guard lock(stand->log_mutex);
  std::vector<std::string> out;
  for (const auto& [id, context] : stand->orphan_log)
    if (id == rpc_id) out.push_back(context);
  return out;
}

}  // namespace nivaro_test
