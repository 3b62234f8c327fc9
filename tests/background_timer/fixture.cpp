/*
 * Prepares the databases, folder and settings of a timer test and plays the cluster manager for
 * it. One fake server and its state serve the whole suite, while the databases, folder and
 * configuration are made anew for each test. The server answers with the texts last set through
 * answer_cluster() or break_cluster(), and a mutex guards them because requests and test code may
 * touch them at the same time. SetUp() resets the request count and the answers, so no test sees
 * what an earlier one left.
 */
#include "fixture.hpp"

#include <fstream>
#include <sstream>

#include "init/migrate/runner.hpp"
#include "init/migrate/sets.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace timer_test {

namespace {

// Holds the replies as ready-made text, so that a reply which is not valid JSON can be set too.
struct Cluster {
  std::mutex mutex;
  std::string nodes;
  std::string services;
  std::size_t requests = 0;
};
Cluster* cluster = nullptr;
zmq_test::Peer* peer = nullptr;

zmq_test::Answer answer(const zmq_test::Received& request) {
  std::lock_guard lock(cluster->mutex);
  ++cluster->requests;
  // Parsing without exceptions turns bad input into a discarded value, which is no object. Such a
  // request, like one without frames, gets the node list.
  const auto body = request.frames.empty() ? json() : json::parse(request.frames[0], nullptr, false);
  const bool services = body.is_object() && body.value("call", "") == "service";
  return zmq_test::Answer::text(services ? cluster->services : cluster->nodes);
}

}  // namespace

void TimerStand::SetUpTestSuite() {
  // The state must exist before the peer, whose answers read it, and for the same reason it is
  // deleted after the peer.
  cluster = new Cluster;
  peer = new zmq_test::Peer(&answer, zmq_test::Peer::Socket::Rep);
}

void TimerStand::TearDownTestSuite() {
  delete peer;
  peer = nullptr;
  delete cluster;
  cluster = nullptr;
}

void TimerStand::SetUp() {
  ASSERT_EQ(nivaro_test::agent_exchange_ready(kStorageVhost, "ctrl"), "");
  try {
    db_ = std::make_unique<nivaro_test::MigratedDatabase>("timer");
  } catch (const std::exception& e) {
    GTEST_FAIL() << "no migrated database: " << e.what();
  }
  auto pg = nivaro_test::run(ndd::db::open_pg_pool({.url = db_->url(), .max_connections = 4}));
  ASSERT_TRUE(pg) << pg.error();
  pool_.emplace(std::move(*pg));

  work_dir_ = nivaro_test::scratch_dir("timer");
  status_dir_ = work_dir_ / "run";
  // Has to be set before the SQLite migrations are looked up below.
  env_.set("SQLITE_MIGRATIONS_DIR", NIVARO_SQLITE_MIGRATIONS_DIR);
  ndd::db::sqlite::SqlitePoolSettings s;
  s.url = "sqlite://" + (work_dir_ / "store.db").string() + "?mode=rwc";
  s.max_connections = 2;
  auto store = nivaro_test::run(ndd::db::sqlite::open_sqlite_pool(s));
  ASSERT_TRUE(store) << store.error();
  auto migrated = nivaro_test::run(
      ndd::init::migrate::run_migrations(*store, "SQLite", ndd::init::migrate::SqliteMigrator::migrations(), false));
  ASSERT_TRUE(migrated) << migrated.error().to_string();
  sqlite_.emplace(*store);

  config_ = {};
  config_.cluster_management_ip = "127.0.0.1";
  config_.cluster_management_port = static_cast<std::uint16_t>(peer->port());
  config_.zmq_receive_timeout = 5000;
  config_.status_map_dir = status_dir_.string();
  files_ = ndd::core::runtime::make_blocking_pool(1);
  {
    std::lock_guard lock(cluster->mutex);
    cluster->requests = 0;
  }
  // Starts with two empty lists, which are valid answers, in place of whatever the previous test
  // set.
  answer_cluster(json::array(), json::array());
}

void TimerStand::TearDown() {
  // The pools are closed before the database and the folder they use are removed.
  sqlite_.reset();
  pool_.reset();
  db_.reset();
  if (!work_dir_.empty()) std::filesystem::remove_all(work_dir_);
}

ndd::background::TimerDeps TimerStand::deps() {
  return ndd::background::TimerDeps{
      .postgres = [this]() -> ndd::Result<ndd::db::PgPool, ndd::error::DispatcherError> { return *pool_; },
      .sqlite = *sqlite_,
      .config = &config_,
      .storage_pool_key = kStorageVhost,
      .files = files_,
  };
}

void TimerStand::answer_cluster(json nodes, json services) {
  std::lock_guard lock(cluster->mutex);
  cluster->nodes = json{{"response", std::move(nodes)}}.dump();
  cluster->services = json{{"response", std::move(services)}}.dump();
}

void TimerStand::break_cluster() {
  std::lock_guard lock(cluster->mutex);
  cluster->nodes = cluster->services = "not json";
}

std::size_t TimerStand::cluster_requests() {
  std::lock_guard lock(cluster->mutex);
  return cluster->requests;
}

void TimerStand::store_exec(const std::string& sql) {
  auto done = nivaro_test::run(sqlite_->execute(sql));
  ASSERT_TRUE(done) << sql << ": " << done.error().text();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace timer_test
