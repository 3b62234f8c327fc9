// The whole start-up against the real local services, as an operator runs it: the process is
// started with a chosen environment, watched until it serves (or fails), then sent SIGTERM.

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <pqxx/pqxx>

#include "core/uuid.hpp"
#include "init/migrate/sets.hpp"
#include "support/env.hpp"
#include "support/local_broker_accounts.hpp"
#include "support/pg_test_db.hpp"
#include "support/process.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The line start-up logs last, just before the dispatcher core takes over.
constexpr std::string_view kServing = "security-archive ttl=0";

using Outcome = nivaro_test::ProcessOutcome;

// Runs the dispatcher binary until the `kServing` line shows up in its output, then ends it with
// SIGTERM. That line comes before the dispatcher core is up, so a test that needs the core itself
// at work has to wait for "Dispatcher initialized and running" instead, as the edge rights and
// lifecycle tests do.
Outcome run_until_serving(const fs::path& cwd, const std::map<std::string, std::string>& env) {
  return nivaro_test::run_until_marker_then_term(NIVARO_DISPATCHER_BINARY, cwd, env, kServing);
}

// Position of `line` in the output, or npos.
size_t at(const Outcome& o, std::string_view line) { return o.output.find(line); }

// GoogleTest builds a new fixture object for each test, so each one gets its own directory tree.
// Runs within a single test share that tree, and this is what lets a second start find the SQLite
// file and export directory left by the first.
class StartupTest : public ::testing::Test {
 protected:
  // Missing services fail the test rather than skip it, so a misconfigured run can't pass
  // unnoticed. GTEST_FAIL returns at once, the test body is then not run, and `dir_` stays empty.
  void SetUp() override {
    if (!nivaro_test::PgTestDatabase::available() || nivaro_test::env_or_empty("INFLUX_URL").empty() ||
        nivaro_test::env_or_empty("AMQP_PORT").empty())
      GTEST_FAIL() << "local services are not configured; run via scripts/test";
    dir_ = fs::temp_directory_path() / nivaro_test::unique_name("startup");
    // Only the working directory is made here. The log, sqlite and export directories named in
    // `env_for` are not created by the fixture, so the first start meets them absent.
    fs::create_directories(dir_ / "work");
  }
  void TearDown() override {
    // GoogleTest still calls TearDown after a fatal failure in SetUp. The check keeps `remove_all`
    // from being called with an empty path when SetUp stopped before naming the directory.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The services' variables (as scripts/test exported them) plus the start-up's own settings.
  std::map<std::string, std::string> env_for(const std::string& main_url, const std::string& security_url) {
    // Begins with a copy of the test's own environment so that the broker, InfluxDB and other
    // service settings reach the child process. The assignments below replace variables of the
    // same name, and callers may change the returned map further before a run.
    auto env = nivaro_test::current_environment();
    env["DATABASE_URL"] = main_url;
    env["SECURITY_DATABASE_URL"] = security_url;
    env["CLUSTER_NODE_QUANTITY"] = "1";
    env["CLUSTER_NODE_BASE"] = "1";
    env["TSC_FREQ"] = "2400000000";
    env["LOG_FORMAT"] = "compact";
    env["LOG_DIR"] = (dir_ / "log").string();
    env["SQLITE_DATABASE_URL"] = (dir_ / "sqlite" / "store.db").string();
    env["NIVARO_EXPORT_ROOT"] = (dir_ / "export").string();
    // The macro and the path are joined as adjacent string literals, so NIVARO_SOURCE_DIR has to
    // be defined as a quoted string for this to compile.
    env["POSTGRES_MIGRATIONS_DIR"] = NIVARO_SOURCE_DIR "/migration/postgres_db/sql";
    env["SQLITE_MIGRATIONS_DIR"] = NIVARO_SOURCE_DIR "/migration/sqlite_db/sql";
    env["CLUSTER_MANAGEMENT_IP"] = "127.0.0.1";
    return env;
  }

  // Root of everything the test writes to disk; empty until SetUp has found the services
  // configured.
  fs::path dir_;
};

// Uses two separate, newly made databases so that the main and the security migrations both have
// their full set to apply. The same environment is then started a second time to show that nothing
// is applied again.
TEST_F(StartupTest, FullStartServesAndStopsCleanlyOnSigterm) {
  nivaro_test::PgTestDatabase main_db("startup_main");
  nivaro_test::PgTestDatabase security_db("startup_sec");
  auto env = env_for(main_db.url(), security_db.url());

  Outcome first = run_until_serving(dir_ / "work", env);
  // Without the marker the later checks would only add noise, so the test stops here and prints
  // the whole process output as the explanation.
  ASSERT_TRUE(first.reached_marker) << first.output;
  EXPECT_EQ(first.status, 0) << first.output;
  // The steps in their order.
  const auto pg_steps = ndd::init::migrate::PostgresMigrator::migrations().size();
  // Each entry is a piece of text to find, not a complete line, so "SMTP initialized: host=" holds
  // whatever host follows. The migration count comes from the migrator's own list, so adding a
  // migration needs no change here. It is expected for both databases because both begin empty.
  const std::string kInOrder[] = {
      "Starting Nivaro Cluster Dispatcher",
      "Loading configuration",
      "Cluster ID: 127, Nodes: 1",
      "Connecting to PostgreSQL (max_connections: 20, min_connections: 5)",
      "PostgreSQL connection established (pool size: 5-20)",
      fmt::format("Applying {} pending PostgreSQL migrations", pg_steps),
      "PostgreSQL migrations applied successfully",
      "cluster options from database",
      "Connecting to PostgreSQL for security schema (max_connections: 5, min_connections: 1)",
      "Security PostgreSQL connection established (pool size: 1-5)",
      fmt::format("Applying {} pending PostgreSQL (security) migrations", pg_steps),
      "SMTP initialized: host=",
      "SQLite migrations applied successfully",
      "SQLite connection established",
      "InfluxDB 1.x client initialized",
      "AMQP connection pools initialized (8 pools total)",
      "Created directory with TTL xattr",
      "Shutdown signal received, stopping dispatcher",
  };
  size_t previous = 0;
  for (const auto& line : kInOrder) {
    // Searching from the previous match is what checks the order: a line that appears only earlier
    // in the output counts as missing. When a line isn't found, `previous` stays where it was, so
    // the remaining lines are still checked against the last good position.
    size_t pos = first.output.find(line, previous);
    EXPECT_NE(pos, std::string::npos) << "missing or out of order: " << line << "\n" << first.output;
    if (pos != std::string::npos) previous = pos;
  }
  EXPECT_EQ(at(first, "fatal:"), std::string::npos);
  // Masking with `perms::all` keeps the nine read, write and execute bits and drops set-user-ID,
  // set-group-ID and sticky, so the comparison is about 0750 alone.
  EXPECT_EQ(fs::status(dir_ / "export" / "tmp-export").permissions() & fs::perms::all, fs::perms(0750));

  // A second start finds everything in place.
  Outcome second = run_until_serving(dir_ / "work", env);
  ASSERT_TRUE(second.reached_marker) << second.output;
  EXPECT_EQ(second.status, 0) << second.output;
  // These texts show that the second start did reach each step and found nothing to do, which the
  // mere absence of "Applying" lines would not show.
  for (const char* line : {"No pending PostgreSQL migrations", "No pending PostgreSQL (security) migrations",
                           "No pending SQLite migrations", "Existing directory validated"})
    EXPECT_NE(at(second, line), std::string::npos) << line << "\n" << second.output;
}

TEST_F(StartupTest, SecurityDatabaseThatIsTheMainOneIsNotMigratedTwice) {
  nivaro_test::PgTestDatabase db("startup_same");
  // Another URL text for the same database: the decision comes from what the server reports.
  std::string other_text = db.url();
  other_text.replace(other_text.find("127.0.0.1"), 9, "localhost");
  Outcome run = run_until_serving(dir_ / "work", env_for(db.url(), other_text));
  ASSERT_TRUE(run.reached_marker) << run.output;
  EXPECT_EQ(run.status, 0);
  // The fragment matches both "Applying N pending PostgreSQL (security) migrations" and "No
  // pending PostgreSQL (security) migrations". Its absence therefore means that the security
  // migration step was left out, not that it ran and found nothing.
  EXPECT_EQ(at(run, "(security) migration"), std::string::npos) << run.output;
}

// A golden image removal left 'deleting' by a stopped instance (its mark names no instance, so no
// live one can be running it) is settled at the next start, before the service takes requests.
TEST_F(StartupTest, StartSettlesAnAbandonedImageRemoval) {
  nivaro_test::PgTestDatabase db("startup_rm");
  auto env = env_for(db.url(), db.url());
  // The first run creates the schema that the INSERT below needs. It also gives the baseline: with
  // no row in 'deleting', no recovery line may be logged.
  Outcome first = run_until_serving(dir_ / "work", env);
  ASSERT_TRUE(first.reached_marker) << first.output;
  EXPECT_EQ(at(first, "recover_deleting:"), std::string::npos) << "nothing to settle";
  db.exec("INSERT INTO vm.os_profile (id, name, type_id, state, is_cluster_shared, per_pool_status) VALUES "
          "('39400000-0000-4000-8000-000000000001', 'left', 2, 'deleting', true, '{\"_op\": {\"rpc_id\": \"r\"}}')");
  Outcome second = run_until_serving(dir_ / "work", env);
  ASSERT_TRUE(second.reached_marker) << second.output;
  const auto settled = at(second, "recover_deleting: id=39400000-0000-4000-8000-000000000001 not committed");
  EXPECT_NE(settled, std::string::npos) << second.output;
  // Both values are offsets into the same output, so the smaller one was logged earlier. The
  // settled line has to come before the background task is announced.
  EXPECT_LT(settled, at(second, "Security archive background task spawned")) << second.output;
  pqxx::connection c(db.url());
  pqxx::work w(c);
  // Joins the state and the reason into one value so that a single comparison covers both. In SQL
  // the result is NULL if the `_partial_reason` key is absent, and reading NULL as a string
  // throws, so a missing reason also fails the test.
  EXPECT_EQ(w.exec("SELECT state || ' ' || (per_pool_status->>'_partial_reason') FROM vm.os_profile "
                   "WHERE name = 'left'")[0][0].as<std::string>(),
            "partial_active recovery_interrupted");
}

// An edge's broker user made when edges still read ctrl (and bound their queues themselves, under
// any edge's id) holds today's rights once the service has started.
TEST_F(StartupTest, AStartGivesTheEdgesUsersTodaysRights) {
  nivaro_test::PgTestDatabase db("startup_edge");
  auto env = env_for(db.url(), db.url());
  // A unique prefix keeps this test's queue names apart from those of other runs on the same
  // broker.
  env["AMQP_QUEUE_PREFIX"] = nivaro_test::unique_name("edge") + "_";
  Outcome first = run_until_serving(dir_ / "work", env);
  ASSERT_TRUE(first.reached_marker) << first.output;
  const std::string edge = ndd::core::Uuid::random_v4().to_string();
  // The edge row is added after the first run has created the table and before the second start,
  // which is the one expected to count it in "1 of 1 edges".
  db.exec(fmt::format("INSERT INTO network.an_edge (id, vm_id, owner) VALUES ('{}', 1, 1)", edge));
  auto accounts = nivaro_test::local_broker_accounts();
  ASSERT_TRUE(nivaro_test::run(accounts->create_user(edge, std::string(64, 'e'), "Edge_vhost")).has_value());
  ASSERT_TRUE(nivaro_test::give_older_edge_rights(edge));
  // The rights as they stand before the second start. The polling below treats a difference from
  // this text as the sign that the renewal has happened.
  const std::string older = nivaro_test::edge_read_rights(edge);

  std::string seen = older;
  Outcome second = nivaro_test::run_while_serving(
      NIVARO_DISPATCHER_BINARY, dir_ / "work", env, "Dispatcher initialized and running", [&] {
        // Checks every 100 ms for at most 300 rounds, about 30 seconds plus the time of the
        // queries, and ends as soon as the rights differ. `seen` is captured by reference, so the
        // last value read is still there for the comparison after the run.
        for (int i = 0; i < 300 && seen == older; ++i) {
          std::this_thread::sleep_for(100ms);
          seen = nivaro_test::edge_read_rights(edge);
        }
      });
  ASSERT_TRUE(second.reached_marker) << second.output;
  std::string own = "^";
  // Builds the expected pattern by putting a backslash before each character that is not a letter
  // or digit: an id beginning "6f96-" gives "^6f96\-". The cast matters because `std::isalnum` is
  // undefined for negative `char` values.
  for (char c : edge) own += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : std::string("\\") + c;
  EXPECT_EQ(seen, own + "$") << second.output;
  EXPECT_NE(second.output.find("Edge routers' broker rights renewed: 1 of 1 edges"), std::string::npos)
      << second.output;
  // Broker accounts are not part of the test database or of `dir_`, so the user has to be removed
  // explicitly.
  EXPECT_TRUE(nivaro_test::run(accounts->remove_user(edge)).has_value());
  // The queue the service declared for the edge at its start.
  (void)nivaro_test::broker_api("DELETE", "/api/queues/Edge_vhost/" + edge);
}

// The lifecycle marker row, as "<state> <started_at>".
std::string marker_of(const fs::path& sqlite_file) {
  // Opening read-only makes a missing file an exception instead of silently creating an empty
  // database. A file whose table lacks row 1 gives "absent".
  SQLite::Database db(sqlite_file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT state || ' ' || started_at FROM service_state WHERE id = 1");
  return q.executeStep() ? q.getColumn(0).getString() : std::string("absent");
}

// The lifecycle events in the security log, oldest first, as "<event_type> <details>".
std::vector<std::string> lifecycle_events(const std::string& security_url) {
  pqxx::connection c(security_url);
  pqxx::work w(c);
  std::vector<std::string> out;
  // Ordering by id gives the sequence in which the events were numbered. The details are compared
  // as text, so spacing and key order inside the JSON count in the expectations below.
  for (const auto& row : w.exec("SELECT event_type || ' ' || details::text FROM security.security_event_log "
                                "WHERE event_type LIKE 'system.service_%' ORDER BY id"))
    out.push_back(row[0].as<std::string>());
  return out;
}

// Serving, a SIGTERM, and the orderly stop it starts; then the next start reads what the stop
// left, and a start after a crash (the marker still running) records the unclean end.
TEST_F(StartupTest, EachStopIsRecordedAndTheNextStartReadsTheMarker) {
  nivaro_test::PgTestDatabase db("core_run");
  auto env = env_for(db.url(), db.url());
  env["AMQP_QUEUE_PREFIX"] = nivaro_test::unique_name("run") + "_";
  const fs::path sqlite_file = dir_ / "sqlite" / "store.db";
  // Waits for the later marker, logged once the core is running, so the SIGTERM exercises the full
  // orderly stop and not just the end of start-up.
  auto serve_then_stop = [&] {
    return nivaro_test::run_until_marker_then_term(NIVARO_DISPATCHER_BINARY, dir_ / "work", env,
                                                   "Dispatcher initialized and running (cluster_id: 127, node_quantity: 1)");
  };
  // Same forward search as in the full start test: each line must appear at or after the previous
  // match, and a missing line doesn't move the position.
  auto expect_ordered = [](const Outcome& o, std::initializer_list<std::string_view> lines) {
    size_t previous = 0;
    for (auto line : lines) {
      size_t pos = o.output.find(line, previous);
      EXPECT_NE(pos, std::string::npos) << "missing or out of order: " << line << "\n" << o.output;
      if (pos != std::string::npos) previous = pos;
    }
  };
  const std::string started = R"(system.service_started {"reason":"process_start"})";
  const std::string stopped = R"(system.service_stopped {"reason":"shutdown_signal"})";

  Outcome first = serve_then_stop();
  ASSERT_TRUE(first.reached_marker) << first.output;
  EXPECT_EQ(first.status, 0) << first.output;
  expect_ordered(first, {"service lifecycle marker absent — first start on a clean system",
                         "Starting consumer for dispatch queue (prefetch_count: ",
                         "Dispatcher initialized and running", "Shutdown signal received, stopping dispatcher",
                         "Security event writer flushed and stopped"});
  EXPECT_EQ(first.output.find("Failed to"), std::string::npos) << first.output;
  const std::string after_first = marker_of(sqlite_file);
  EXPECT_TRUE(after_first.starts_with("stopped ")) << after_first;
  // Comparing the whole vector also rules out extra events. The main and security URLs are the
  // same here, so the security log is read from `db`.
  EXPECT_EQ(lifecycle_events(db.url()), (std::vector<std::string>{started, stopped}));

  Outcome second = serve_then_stop();
  ASSERT_TRUE(second.reached_marker) << second.output;
  EXPECT_EQ(second.status, 0) << second.output;
  expect_ordered(second, {"previous dispatcher instance stopped cleanly", "Dispatcher initialized and running"});
  // The log carries over between runs on the same database, so the second run adds its pair after
  // the first one's.
  EXPECT_EQ(lifecycle_events(db.url()), (std::vector<std::string>{started, stopped, started, stopped}));

  // A crash leaves the marker running: the next start records the unclean end with the time the
  // crashed instance started, and stops in order itself.
  {
    // The inner block closes this connection before the third start opens the same file.
    SQLite::Database marker(sqlite_file.string(), SQLite::OPEN_READWRITE);
    marker.exec("UPDATE service_state SET state = 'running', started_at = 1714558830 WHERE id = 1");
  }
  Outcome third = serve_then_stop();
  ASSERT_TRUE(third.reached_marker) << third.output;
  EXPECT_EQ(third.status, 0) << third.output;
  expect_ordered(third, {"previous dispatcher instance terminated uncleanly (started_at 1714558830)",
                         "Dispatcher initialized and running", "Shutdown signal received, stopping dispatcher"});
  auto events = lifecycle_events(db.url());
  // Four events from the two clean runs, then the unclean end, the new start and its stop make
  // seven. The assertion also guards the indexing below.
  ASSERT_EQ(events.size(), 7u);
  // 1714558830 is 2024-05-01 10:20:30 UTC, so the timestamp must be the one planted in the marker
  // and not the time at which the crash was noticed.
  EXPECT_EQ(events[4],
            R"(system.service_stopped_unclean {"previous_start_ts":"2024-05-01T10:20:30+00:00","reason":"unclean_shutdown"})");
  EXPECT_EQ(events[5], started);
  EXPECT_EQ(events[6], stopped);
  const std::string after_third = marker_of(sqlite_file);
  EXPECT_TRUE(after_third.starts_with("stopped ")) << after_third;
  EXPECT_NE(after_third, "stopped 1714558830") << "the third start marked its own start time";
}

// One way to make start-up fail. `set` is laid over the normal environment, and `logged` and
// `not_run` bracket the step at which the failure must occur.
struct FailureCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> set;
  bool security_unreachable;
  std::string fatal;                 // the fatal line's beginning
  std::vector<std::string> logged;   // steps that ran before the failure
  std::vector<std::string> not_run;  // steps that must not have run
};

TEST_F(StartupTest, FailuresEndStartupWithOneFatalLine) {
  // The cases share one database, so only the first of them to reach the migrations finds any
  // pending; for that reason the lists name no migration lines. An empty value, as for
  // AMQP_MGMT2NODESIDE_USER, replaces the one inherited from the test's environment.
  const FailureCase kCases[] = {
      {"InfluxDB refusing connections",
       {{"INFLUX_URL", "http://127.0.0.1:1"}, {"INFLUX_TIMEOUT", "3"}},
       false,
       "fatal: InfluxDB error: InfluxDB connection failed: ",
       {"SQLite connection established"},
       {"AMQP connection pools initialized"}},
      {"security database unreachable",
       {},
       true,
       "fatal: Database error: Security PostgreSQL connection failed: ",
       {"PostgreSQL connection established", "cluster options from database"},
       {"SMTP", "SQLite"}},
      {"missing node-side credentials",
       {{"AMQP_MGMT2NODESIDE_USER", ""}},
       false,
       "fatal: Config error: nodeside_vhost credentials (AMQP_MGMT2NODESIDE_USER/PASS) are required",
       {"InfluxDB 1.x client initialized"},
       {"Created directory"}},
      {"bad configuration",
       {{"LM_PORT_MIN", "0"}},
       false,
       "fatal: Config error: Config validation failed: LM_PORT_MIN must be in range (0, 65536)",
       {"Loading configuration"},
       {"Connecting to PostgreSQL"}},
  };
  nivaro_test::PgTestDatabase db("startup_fail");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Port 1 on the loopback address stands for a server that can't be reached. In the other cases
    // both URLs name the same working database.
    auto env = env_for(db.url(), c.security_unreachable ? "postgres://u:p@127.0.0.1:1/none" : db.url());
    for (const auto& [k, v] : c.set) env[k] = v;
    Outcome run = run_until_serving(dir_ / "work", env);
    EXPECT_FALSE(run.reached_marker);
    // Exit status 1 together with the absent marker shows that the process gave up by itself
    // during start-up.
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(at(run, c.fatal), std::string::npos) << run.output;
    for (const auto& line : c.logged) EXPECT_NE(at(run, line), std::string::npos) << line << "\n" << run.output;
    for (const auto& line : c.not_run) EXPECT_EQ(at(run, line), std::string::npos) << line << "\n" << run.output;
  }
}

}  // namespace
