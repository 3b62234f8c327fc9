// The migration runner on both databases: bookkeeping, order, the one transaction per run, the
// report and warnings, the skip switch and every failure text.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <SQLiteCpp/SQLiteCpp.h>
#include <pqxx/pqxx>

#include "db/pool.hpp"
#include "db/sqlite/pool.hpp"
#include "init/migrate/runner.hpp"
#include "init/migrate/step.hpp"
#include "support/run.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/env.hpp"
#include "support/pg_test_db.hpp"

namespace {

using namespace ndd::init::migrate;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nivaro_test::run;
using boost::asio::awaitable;

// A step that runs one statement; a statement that fails makes the step fail.
class SqlStep final : public MigrationStep {
 public:
  SqlStep(std::string name, std::string sql) : name_(std::move(name)), sql_(std::move(sql)) {}
  std::string_view name() const noexcept override { return name_; }
  awaitable<ndd::Result<void, ndd::db::DbError>> up(SchemaManager& m) const override {
    co_return co_await m.execute(sql_);
  }
  // No test here rolls a step back through down, so it reports success without touching the
  // database.
  awaitable<ndd::Result<void, ndd::db::DbError>> down(SchemaManager&) const override {
    co_return ndd::Result<void, ndd::db::DbError>{};
  }

 private:
  std::string name_, sql_;
};

// Keeps the order of the braces and drops no duplicates, because the order tests rely on the list
// being exactly what they wrote. The returned list owns the steps.
MigrationList steps_of(std::initializer_list<std::pair<const char*, const char*>> defs) {
  MigrationList out;
  for (const auto& [name, sql] : defs) out.push_back(std::make_unique<SqlStep>(name, sql));
  return out;
}

// One database of either kind, fresh per test.
class Database {
 public:
  // The fixture deletes through a Database pointer, so without a virtual destructor the pool and
  // the temporary directory of the derived class would not be cleaned up.
  virtual ~Database() = default;
  // Tests build their expected log and error texts from this label, so it has to equal the one
  // each migrate() passes to run_migrations.
  virtual std::string label() const = 0;
  virtual awaitable<ndd::Result<void, ndd::error::DispatcherError>> migrate(const MigrationList& steps, bool skip) = 0;
  // Gives (version, applied_at) pairs sorted by version, which is not the order of application. It
  // throws when the bookkeeping table does not exist.
  virtual std::vector<std::pair<std::string, std::int64_t>> rows() = 0;
  virtual bool has_table(const std::string& name) = 0;
  // Changes the database without going through the runner, to set up a state that the runner then
  // has to deal with.
  virtual void exec(const std::string& sql) = 0;
};

class SqliteDatabase final : public Database {
 public:
  SqliteDatabase() {
    // The object owns the whole directory and not just store.db, so files that SQLite puts beside
    // the database go away with it.
    dir_ = std::filesystem::temp_directory_path() / nivaro_test::unique_name("mig");
    std::filesystem::create_directories(dir_);
    ndd::db::sqlite::SqlitePoolSettings s;
    s.url = "sqlite://" + (dir_ / "store.db").string() + "?mode=rwc";
    auto pool = run(ndd::db::sqlite::open_sqlite_pool(s));
    if (!pool) throw std::runtime_error(pool.error());
    pool_.emplace(std::move(*pool));
  }
  ~SqliteDatabase() override {
    // Close the pool before deleting its files. Left to the member destructors, it would close
    // only after remove_all had already run.
    pool_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string label() const override { return "SQLite"; }
  awaitable<ndd::Result<void, ndd::error::DispatcherError>> migrate(const MigrationList& steps, bool skip) override {
    co_return co_await run_migrations(*pool_, "SQLite", steps, skip);
  }
  std::vector<std::pair<std::string, std::int64_t>> rows() override {
    return query<std::vector<std::pair<std::string, std::int64_t>>>([](SQLite::Database& db) {
      std::vector<std::pair<std::string, std::int64_t>> out;
      SQLite::Statement st(db, "SELECT version, applied_at FROM seaql_migrations ORDER BY version");
      while (st.executeStep()) out.emplace_back(st.getColumn(0).getString(), st.getColumn(1).getInt64());
      return out;
    });
  }
  bool has_table(const std::string& name) override {
    return query<bool>([&](SQLite::Database& db) { return db.tableExists(name); });
  }
  void exec(const std::string& sql) override {
    auto r = run(pool_->execute(sql));
    // A failed setup statement becomes an exception, so the test fails at once instead of going on
    // with a wrong starting state.
    if (!r) throw std::runtime_error(r.error().display);
  }

 private:
  // T stands only in the return type and cannot be deduced, so callers name it, as in
  // query<bool>(...). Capturing fn by reference works because run() finishes before this method
  // returns.
  template <class T, class F>
  T query(F fn) {
    auto r = run(pool_->with_connection([&](SQLite::Database& db) -> ndd::Result<T, ndd::db::DbError> {
      return fn(db);
    }));
    if (!r) throw std::runtime_error(r.error().display);
    return *r;
  }
  std::filesystem::path dir_;
  std::optional<ndd::db::sqlite::SqlitePool> pool_;
};

class PgDatabase final : public Database {
 public:
  PgDatabase() : db_("mig") {
    ndd::db::PgPoolSettings s;
    s.url = db_.url();
    s.max_connections = 2;
    auto pool = run(ndd::db::open_pg_pool(s));
    if (!pool) throw std::runtime_error(pool.error());
    pool_.emplace(std::move(*pool));
  }
  std::string label() const override { return "PostgreSQL"; }
  awaitable<ndd::Result<void, ndd::error::DispatcherError>> migrate(const MigrationList& steps, bool skip) override {
    co_return co_await run_migrations(*pool_, "PostgreSQL", steps, skip);
  }
  std::vector<std::pair<std::string, std::int64_t>> rows() override {
    // A connection of its own, outside the pool, sees only what the runner has committed. Rows of
    // a run still open or rolled back do not show up here.
    pqxx::connection c(db_.url());
    pqxx::nontransaction n(c);
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& r : n.exec("SELECT version, applied_at FROM seaql_migrations ORDER BY version")) {
      out.emplace_back(r[0].c_str(), r[1].as<std::int64_t>());
    }
    return out;
  }
  bool has_table(const std::string& name) override {
    pqxx::connection c(db_.url());
    pqxx::nontransaction n(c);
    // to_regclass gives NULL for an unknown table instead of raising an error, so a missing table
    // comes back as false and not as an exception.
    return n.exec_params1("SELECT to_regclass($1) IS NOT NULL", name)[0].as<bool>();
  }
  void exec(const std::string& sql) override { db_.exec(sql); }

 private:
  // Declared before pool_ on purpose: the test database exists before the pool connects to it and
  // is destroyed only after the pool is gone.
  nivaro_test::PgTestDatabase db_;
  std::optional<ndd::db::PgPool> pool_;
};

// The parameter names the backend, so each TEST_P body runs once per database and must hold for
// both.
class RunnerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "PostgreSQL") {
      // A missing server is a failure and not a skip, so PostgreSQL coverage cannot vanish
      // unnoticed. The fatal failure also keeps the test body from running with a null db_.
      if (!nivaro_test::PgTestDatabase::available()) GTEST_FAIL() << "no PostgreSQL test server";
      db_ = std::make_unique<PgDatabase>();
    } else {
      db_ = std::make_unique<SqliteDatabase>();
    }
  }
  std::unique_ptr<Database> db_;
};

// Keeps the messages of one log target in the order they were captured. Comparing whole lists
// therefore also checks that the runner logs nothing else under that target.
std::vector<std::string> messages(const ScopedCapture& cap, std::string_view target = kLogTarget) {
  std::vector<std::string> out;
  for (const auto& e : cap.events()) {
    if (e.target == target) out.push_back(e.message);
  }
  return out;
}

TEST_P(RunnerTest, AppliesInListOrderThenFindsNothingPending) {
  const auto label = db_->label();
  // List order, not name order: "b" first.
  auto steps = steps_of({{"b_second_name", "CREATE TABLE mig_b (id integer)"},
                         {"a_first_name", "CREATE TABLE mig_a (id integer)"}});
  {
    // The inner block ends this capture before the second run, so each expected list covers
    // exactly one run.
    ScopedCapture cap(Level::Info);
    ASSERT_TRUE(run(db_->migrate(steps, false)));
    // The status block names every step before the first one is applied. After it come the count,
    // here 2, and two lines for each step.
    const std::vector<std::string> expected = {
        "--- " + label + " migration status ---",
        "  b_second_name : pending",
        "  a_first_name : pending",
        "--- end " + label + " migration status ---",
        "Applying 2 pending " + label + " migrations",
        "Applying " + label + " migration 'b_second_name'",
        label + " migration 'b_second_name' has been applied",
        "Applying " + label + " migration 'a_first_name'",
        label + " migration 'a_first_name' has been applied",
        label + " migrations applied successfully",
    };
    EXPECT_EQ(messages(cap), expected);
  }
  auto rows = db_->rows();
  ASSERT_EQ(rows.size(), 2u);
  // Equal stamps show that the time is taken once for the run and not once for each step.
  EXPECT_EQ(rows[0].second, rows[1].second) << "one time stamp per run";
  EXPECT_GT(rows[0].second, 1'600'000'000);
  EXPECT_TRUE(db_->has_table("mig_a"));

  ScopedCapture cap(Level::Info);
  // The same list against the same database: both names are now recorded, so no "Applying" line
  // may appear.
  ASSERT_TRUE(run(db_->migrate(steps, false)));
  const std::vector<std::string> expected = {
      "--- " + label + " migration status ---",
      "  b_second_name : applied",
      "  a_first_name : applied",
      "--- end " + label + " migration status ---",
      "No pending " + label + " migrations",
  };
  EXPECT_EQ(messages(cap), expected);
}

// s3 creates mig_one a second time and fails after s1 and s2 have succeeded. Their tables and
// their bookkeeping rows must disappear together, because the whole run is one transaction.
TEST_P(RunnerTest, FailingStepRollsBackTheWholeRun) {
  const auto label = db_->label();
  auto steps = steps_of({{"s1", "CREATE TABLE mig_one (id integer)"},
                         {"s2", "CREATE TABLE mig_two (id integer)"},
                         {"s3", "CREATE TABLE mig_one (id integer)"},  // exists already: fails
                         {"s4", "CREATE TABLE mig_four (id integer)"},
                         {"s5", "CREATE TABLE mig_five (id integer)"}});
  ScopedCapture cap(Level::Info);
  auto r = run(db_->migrate(steps, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ndd::error::DispatcherError::Kind::MigrationError);
  const auto text = r.error().to_string();
  // Only the prefix is compared, since the rest is the database's own error text and differs
  // between backends.
  EXPECT_TRUE(text.starts_with("Migration error: " + label + ": migration 's3' failed: ")) << text;
  // rows() would throw without the bookkeeping table, so this also shows that the table itself
  // survives the rollback.
  EXPECT_TRUE(db_->rows().empty());
  EXPECT_FALSE(db_->has_table("mig_one"));
  EXPECT_FALSE(db_->has_table("mig_two"));
  // The quotes matter: the status block lists s4 as pending without quotes, while the "Applying"
  // and "applied" lines quote the name.
  for (const auto& m : messages(cap)) EXPECT_EQ(m.find("'s4'"), std::string::npos) << m;
  auto errors = cap.events();
  std::erase_if(errors, [](const auto& e) { return e.level != Level::Error; });
  ASSERT_EQ(errors.size(), 1u);
  // The logged text is the returned one without the "Migration error: " that to_string() puts in
  // front, and it is logged once only.
  EXPECT_EQ("Migration error: " + errors[0].message, text);
}

TEST_P(RunnerTest, UnrecordableStepRollsBackTheRun) {
  // The step records its own name first, so the runner's insert hits the key.
  auto steps = steps_of({{"self_recorded", "INSERT INTO seaql_migrations (version, applied_at) VALUES ('self_recorded', 1)"},
                         {"later", "CREATE TABLE mig_later (id integer)"}});
  auto r = run(db_->migrate(steps, false));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Migration error: " + db_->label() +
                                                ": could not record migration 'self_recorded': "))
      << r.error().to_string();
  // The row the step inserted itself is gone too, as it was written inside the same transaction.
  EXPECT_TRUE(db_->rows().empty());
}

TEST_P(RunnerTest, UnknownAppliedStepIsWarnedAboutAndKept) {
  const auto label = db_->label();
  auto steps = steps_of({{"known", "CREATE TABLE mig_known (id integer)"}});
  ASSERT_TRUE(run(db_->migrate(steps, false)));
  // 'Known' differs from the listed 'known' only in case, so it must count as a different, unknown
  // step.
  db_->exec("INSERT INTO seaql_migrations (version, applied_at) VALUES ('Known', 7), ('z_newer', 7)");
  ScopedCapture cap(Level::Info);
  ASSERT_TRUE(run(db_->migrate(steps, false)));
  std::vector<std::string> warns;
  for (const auto& e : cap.events()) {
    if (e.level == Level::Warn) warns.push_back(e.message);
  }
  // The order of the warnings is not part of the contract. Sorting puts 'Known' before 'z_newer',
  // as capitals sort first.
  std::sort(warns.begin(), warns.end());
  const std::vector<std::string> expected = {
      label + " migration 'Known' is applied in the database but has no module in this build (rolled back release "
              "or newer database?) — ignoring it",
      label + " migration 'z_newer' is applied in the database but has no module in this build (rolled back release "
              "or newer database?) — ignoring it",
  };
  EXPECT_EQ(warns, expected);
  // Unknown rows do not stop the run: it still reaches its normal end, with nothing pending.
  EXPECT_EQ(messages(cap).back(), "No pending " + label + " migrations");
  // One row from the first run plus the two inserted by hand: the runner deletes no row it does
  // not know.
  EXPECT_EQ(db_->rows().size(), 3u);
}

TEST_P(RunnerTest, SkipSwitchReportsButAppliesNothing) {
  const auto label = db_->label();
  auto steps = steps_of({{"skipped", "CREATE TABLE mig_skipped (id integer)"}});
  ScopedCapture cap(Level::Info);
  // Skipping counts as success, so a caller cannot tell it from a normal run by the result alone.
  ASSERT_TRUE(run(db_->migrate(steps, true)));
  const std::vector<std::string> expected = {
      "--- " + label + " migration status ---",
      "  skipped : pending",
      "--- end " + label + " migration status ---",
      label + " migrations skipped by configuration",
  };
  EXPECT_EQ(messages(cap), expected);
  // The bookkeeping table is created even when skipping, while the step's own table is not.
  EXPECT_TRUE(db_->has_table("seaql_migrations"));
  EXPECT_FALSE(db_->has_table("mig_skipped"));
}

// The last argument turns the parameter into the test name suffix, giving names such as
// Backends/RunnerTest.SkipSwitchReportsButAppliesNothing/SQLite. Suffixes must be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, RunnerTest, ::testing::Values("SQLite", "PostgreSQL"),
                         [](const auto& info) { return info.param; });

// Of the four steps only v10 is applied. "V1" differs from "v1" in case and "v3" from "v3 " by the
// trailing space, so v2, v1 and "v3 " stay pending, in list order and with no sorting by number.
TEST(MigrationHelpers, PendingKeepsListOrderAndComparesNamesExactly) {
  auto steps = steps_of({{"v2", ""}, {"v10", ""}, {"v1", ""}, {"v3 ", ""}});
  const std::set<std::string, std::less<>> applied = {"v10", "V1", "v3"};
  std::vector<std::string> pending;
  // The pending entries are pointers to steps, so the list has to stay alive while they are read.
  for (const auto* s : collect_pending_migrations(steps, applied)) pending.emplace_back(s->name());
  EXPECT_EQ(pending, (std::vector<std::string>{"v2", "v1", "v3 "}));
  EXPECT_EQ(collect_migration_names(steps).size(), 4u);
  EXPECT_GE(migration_timestamp(), 0);
}

}  // namespace
