// The PostgreSQL set against a real server: a fresh database reaches the build's schema, every
// step's rollback undoes exactly what its forward files did, and two instances migrating at
// once apply each step once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include <pqxx/pqxx>

#include "db/pool.hpp"
#include "init/migrate/file_step.hpp"
#include "init/migrate/pg_connection.hpp"
#include "init/migrate/runner.hpp"
#include "init/migrate/sets.hpp"
#include "support/run.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/pg_test_db.hpp"

namespace {

using namespace ndd::init::migrate;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nivaro_test::run;

// Each test gets its own database object and a pool on it. The helpers open separate connections
// from db_->url(), so they see only committed changes and take nothing from the pool.
class PostgresSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing server is a fatal failure, not a skip: SetUp returns here and GoogleTest does not
    // run the test body.
    if (!nivaro_test::PgTestDatabase::available()) GTEST_FAIL() << "no PostgreSQL test server";
    ::setenv("POSTGRES_MIGRATIONS_DIR", NIVARO_PG_MIGRATIONS_DIR, 1);
    db_ = std::make_unique<nivaro_test::PgTestDatabase>("migpg");
    ndd::db::PgPoolSettings s;
    s.url = db_->url();
    s.max_connections = 2;
    auto pool = run(ndd::db::open_pg_pool(s));
    ASSERT_TRUE(pool) << pool.error();
    // Reached only when the pool opened, since the assertion above returns on failure; the tests
    // can therefore dereference pool_ unchecked.
    pool_.emplace(std::move(*pool));
  }

  std::string scalar(const std::string& sql) {
    pqxx::connection c(db_->url());
    pqxx::nontransaction n(c);
    auto r = n.exec(sql);
    // No rows and SQL NULL both come back as an empty string. The emptiness test has to come
    // first, because r[0][0] needs a row.
    return r.empty() || r[0][0].is_null() ? "" : r[0][0].c_str();
  }

  // Everything a step may change: columns, constraints, indexes, sequences and the rows of the
  // dictionary and access-rights tables.
  std::map<std::string, std::string> snapshot() {
    pqxx::connection c(db_->url());
    pqxx::nontransaction n(c);
    // Joins the first column of every row, one row per line. The queries sort their output, so
    // equal contents give equal strings whatever order the server stores them in.
    auto text = [&](const std::string& sql) {
      std::string out;
      for (const auto& r : n.exec(sql)) out += std::string(r[0].c_str()) + "\n";
      return out;
    };
    const std::string schemas = "('management','auth_creds','vm','storage','network','san','node','security')";
    std::map<std::string, std::string> s;
    // concat_ws skips NULL arguments, so a column without a default simply ends after is_nullable.
    s["columns"] = text(
        "SELECT concat_ws(' ', table_schema, table_name, column_name, data_type, is_nullable, column_default) "
        "FROM information_schema.columns WHERE table_schema IN " + schemas + " ORDER BY 1");
    s["constraints"] = text(
        "SELECT concat_ws(' ', n.nspname, t.relname, c.conname, pg_get_constraintdef(c.oid)) FROM pg_constraint c "
        "JOIN pg_class t ON t.oid = c.conrelid JOIN pg_namespace n ON n.oid = t.relnamespace "
        "WHERE n.nspname IN " + schemas + " ORDER BY 1");
    s["indexes"] = text("SELECT concat_ws(' ', schemaname, indexname, indexdef) FROM pg_indexes WHERE schemaname IN " +
                        schemas + " ORDER BY 1");
    s["sequences"] = text("SELECT concat_ws(' ', sequence_schema, sequence_name, data_type) FROM "
                          "information_schema.sequences WHERE sequence_schema IN " + schemas + " ORDER BY 1");
    // Listed separately because an empty schema shows up in none of the queries above.
    s["schemas"] = text("SELECT nspname FROM pg_namespace WHERE nspname IN " + schemas + " ORDER BY 1");
    for (const auto* table : {"management.cluster_options", "management.category", "management.privilege",
                              "management.privilege_category", "management.method", "management.method_privilege",
                              "management.role_privilege", "management.privilege_scope", "management.a_role",
                              "vm.status", "network.network_type"}) {
      // to_regclass yields NULL for a table that does not exist, where a plain SELECT would fail.
      // A missing table gets no key, so even an empty table left behind by a rollback makes two
      // snapshots differ.
      if (n.exec(std::string("SELECT to_regclass('") + table + "')")[0][0].is_null()) continue;
      // Casting the whole row to text covers all its columns without naming them.
      s[table] = text(std::string("SELECT t::text FROM ") + table + " t ORDER BY 1");
    }
    if (!n.exec("SELECT to_regclass('security.security_event_type')")[0][0].is_null()) {
      s["event_types"] = text("SELECT code FROM security.security_event_type ORDER BY 1");
    }
    return s;
  }

  // Declared before pool_ because members are destroyed in reverse order: the pool goes before the
  // database object it connects to.
  std::unique_ptr<nivaro_test::PgTestDatabase> db_;
  std::optional<ndd::db::PgPool> pool_;
};

TEST_F(PostgresSetTest, FreshDatabaseReachesTheSchemaAndStaysThere) {
  auto steps = PostgresMigrator::migrations();
  {
    // The scope ends this capture before the second run, which is checked with a capture of its
    // own.
    ScopedCapture cap(Level::Info);
    auto r = run(run_migrations(*pool_, "PostgreSQL", steps, false));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(cap.with_message(fmt::format("Applying {} pending PostgreSQL migrations", steps.size())).size(), 1u);
    // Every line of the initial step, its file loads included, carries the step's own target.
    std::size_t initial_lines = 0;
    for (const auto& e : cap.events()) {
      if (!e.message.starts_with("m00_0000_initial (PostgreSQL): ")) continue;
      ++initial_lines;
      EXPECT_EQ(e.target, "postgres_migrator::initial") << e.message;
    }
    EXPECT_EQ(initial_lines, 8u) << "starting, three loads, three steps, completed";
    // v1_0_59 is applied before v1_0_57.
    std::vector<std::string> applied;
    for (const auto& e : cap.events()) {
      if (e.message.starts_with("Applying PostgreSQL migration '")) applied.push_back(e.message);
    }
    ASSERT_EQ(applied.size(), steps.size());
    // The index is zero-based, so these are the seventh and eighth steps: the list's order
    // decides, not the version number.
    EXPECT_EQ(applied[6], "Applying PostgreSQL migration 'v1_0_59_rbac_object_layer'");
    EXPECT_EQ(applied[7], "Applying PostgreSQL migration 'v1_0_57_vm_nvme'");
  }
  // All rows carry the same applied_at, so the value belongs to the run and not to the single
  // step.
  EXPECT_EQ(scalar("SELECT count(DISTINCT applied_at) FROM seaql_migrations"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM seaql_migrations"), std::to_string(steps.size()));
  EXPECT_EQ(scalar("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                   "WHERE attrelid = 'seaql_migrations'::regclass AND attname = 'applied_at'"),
            "bigint");
  // What start-up reads.
  EXPECT_EQ(scalar("SELECT count(*) FROM management.cluster_options WHERE an_option = 'Edges_profile_id'"), "1");
  EXPECT_EQ(scalar("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                   "WHERE attrelid = 'network.an_edge'::regclass AND attname = 'id'"),
            "uuid");
  // Selecting last_value reads the sequence without advancing it, as nextval would.
  EXPECT_EQ(scalar("SELECT last_value FROM vm.machine_id_seq"), "1000");

  ScopedCapture cap(Level::Info);
  ASSERT_TRUE(run(run_migrations(*pool_, "PostgreSQL", steps, false)));
  EXPECT_EQ(cap.with_message("No pending PostgreSQL migrations").size(), 1u);
}

// Forward, rollback, forward again, step by step in list order: each rollback must leave the
// database as it was before the step (the event types of v1_0_69's second file stay by design).
TEST_F(PostgresSetTest, EveryRollbackUndoesItsStepExactly) {
  auto conn = run(open_pg_migration_connection(*pool_));
  ASSERT_TRUE(conn);
  // The steps are driven directly on one connection, without run_migrations. The first dereference
  // unwraps the result, the second the pointer it holds; conn must outlive m.
  auto& m = **conn;
  for (const auto& step : PostgresMigrator::migrations()) {
    SCOPED_TRACE(std::string(step->name()));
    // Earlier steps are still applied at this point, so the third step is compared with the state
    // left by the first two.
    const auto before = snapshot();
    auto up = run(step->up(m));
    ASSERT_TRUE(up) << up.error().display;
    const auto* file_step = dynamic_cast<const FileStep*>(step.get());
    // Capturing starts after the forward run, so only warnings from the rollback count as
    // declining.
    ScopedCapture cap(Level::Warn);
    auto down = run(step->down(m));
    ASSERT_TRUE(down) << down.error().display;
    if (!cap.events().empty()) {
      // A step without rollback declines with one warning and changes nothing.
      EXPECT_EQ(cap.events().size(), 1u);
      // The step stays applied, which is the base the next one builds on.
      continue;
    }
    ASSERT_NE(file_step, nullptr);
    auto after = snapshot();
    if (step->name() == "v1_0_69_vm_check_configuration") {
      // at() throws on a missing key, so the event type table must already exist before this step
      // runs.
      EXPECT_NE(after["event_types"], before.at("event_types"));
      after.erase("event_types");
      auto b = before;
      b.erase("event_types");
      EXPECT_EQ(after, b);
    } else {
      EXPECT_EQ(after, before);
    }
    // Applying again shows that the rollback left nothing that blocks the step, and restores the
    // base for the next one.
    auto again = run(step->up(m));
    ASSERT_TRUE(again) << again.error().display;
  }
}

TEST_F(PostgresSetTest, TwoInstancesMigratingAtOnceApplyEachStepOnce) {
  auto steps = PostgresMigrator::migrations();
  ScopedCapture cap(Level::Info);
  std::optional<ndd::Result<void, ndd::error::DispatcherError>> a, b;
  // The thread writes only b and the main thread only a; b is read after the join.
  std::thread other([&] { b = run(run_migrations(*pool_, "PostgreSQL", steps, false)); });
  a = run(run_migrations(*pool_, "PostgreSQL", steps, false));
  // The join comes before the assertions, because a failed one returns and destroying a joinable
  // std::thread terminates the program.
  other.join();
  ASSERT_TRUE(*a) << a->error().to_string();
  ASSERT_TRUE(*b) << b->error().to_string();
  EXPECT_EQ(scalar("SELECT count(*) FROM seaql_migrations"), std::to_string(steps.size()));
  std::size_t applied = 0;
  for (const auto& e : cap.events()) {
    // Counts completions from both runs together: with 10 steps, 10 is right and 20 would mean
    // each instance applied them all.
    if (e.message.ends_with("' has been applied")) ++applied;
  }
  EXPECT_EQ(applied, steps.size());
}

}  // namespace
