// The two migration sets, their SQL file loaders, the SQLite statement splitter and the shape
// of up/down, without a database where none is needed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "init/migrate/file_step.hpp"
#include "init/migrate/sets.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"
#include "nivaro_observability/testing.hpp"
#include "postgres_db/src/lib/postgres_migrator.hpp"
#include "sqlite_db/src/lib/sqlite_migrator.hpp"
#include "support/env.hpp"

namespace {

using namespace ndd::init::migrate;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nivaro_test::run;
namespace pg = ndd::migration::postgres_db;
namespace lite = ndd::migration::sqlite_db;

// Copies each name into a string, because callers pass a temporary list and string_views into its
// steps would dangle once the list is gone.
std::vector<std::string> names(const MigrationList& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.emplace_back(s->name());
  return out;
}

// The order is fixed by hand and not sorted: v1_0_59 comes before v1_0_57, and
// z20261217_security_log before z20261217_access. The StepShape tests pick v1_0_59 by its index 6,
// so a step inserted ahead of it breaks them too.
TEST(MigrationSets, NamesInApplicationOrder) {
  const std::vector<std::string> pg_names = {
      "m00_0000_initial", "v1_0_48_auth_security_settings", "v1_0_49_password_validation", "v1_0_50_user_lock",
      "v1_0_51_temp_token", "v1_0_56_vm_last_node", "v1_0_59_rbac_object_layer", "v1_0_57_vm_nvme",
      "v1_0_58_edge_profile", "v1_0_60_rbac_custom_roles", "v1_0_63_security_event_log", "v1_0_64_qinq_networks",
      "v1_0_65_placement_and_rbac", "v1_0_68_san_target_rbac", "v1_0_69_vm_check_configuration", "v3_0_4", "v3_0_5",
      "z20260804_bug_fixes", "z20260804_nvme_disk_inventory", "z20260805_live_migration",
      "z20260806_stuck_reserve_reconcile", "z20260812_cluster_network_privilege", "z20260812_rbac_scope_consistency",
      "z20260813_storage_teardown_state", "z20260824_api_request_claim", "z20261217_security_log", "z20261217_access",
      "z20261217_request_claim_purge", "z20261218_request_claim_owner", "z20261218_reservation_request",
      "z20261218_vm_create_space_hold", "z20261218_wt_grp_pending_groups", "z20261219_teardown_request", "z20261219_teardown_portal_groups", "z20261219_pending_lun_mappings",
      "z20261220_vm_migration_owner", "z20261220_grants_generation", "z20261220_image_import_run"};
  // Names are the keys stored in the database. A renamed step would be pending again on a database
  // that already has it, and its old name would be reported as unknown.
  EXPECT_EQ(names(PostgresMigrator::migrations()), pg_names);
  EXPECT_EQ(names(SqliteMigrator::migrations()),
            (std::vector<std::string>{"m00_0000_initial", "v3_0_5", "z20261217_request_stores",
                                      "z20261218_job_vm_lock", "z20261219_reply_mark_store"}));
}

// One variable set (or, with nullptr, unset) for the span of a scope.
struct EnvGuard {
  // Must be a named local, since an unnamed temporary would end with its own statement. A null
  // value unsets the variable, which is not the same as setting it to an empty string.
  EnvGuard(const char* name, const char* value) {
    if (value) env.set(name, value); else env.unset(name);
  }
  nivaro_test::ScopedEnv env;
};

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / nivaro_test::unique_name("migsql");
    std::filesystem::create_directories(dir_ / "v1_0_58");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before any loader reads it.
    std::ofstream(dir_ / "v1_0_58/v1_0_58_000001_edge_profile.sql") << "SELECT 1;\n";
    // The bytes 0xFF and 0xFE never occur in valid UTF-8, so this file can be opened and read but
    // must be refused as text.
    std::ofstream(dir_ / "v1_0_58/bad.sql") << "SELECT '\xff\xfe';";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// The second case adds a slash to the directory and expects the same path as the first, so the
// loader has to join directory and file without doubling the separator.
TEST_F(LoaderTest, PostgresLoaderJoinsReadsAndFails) {
  struct Case {
    std::string dir;  // "" = unset
    const char* file;
    std::string error;  // empty: success
    bool logs;
  };
  const std::string d = dir_.string();
  const Case cases[] = {
      {d, "v1_0_58/v1_0_58_000001_edge_profile.sql", "", true},
      {d + "/", "v1_0_58/v1_0_58_000001_edge_profile.sql", "", true},
      {"", "v1_0_58/v1_0_58_000001_edge_profile.sql", "POSTGRES_MIGRATIONS_DIR environment variable is not set", false},
      {d, "v1_0_58/missing.sql",
       "Failed to read migration file " + d + "/v1_0_58/missing.sql: No such file or directory", true},
      {d, "v1_0_58/bad.sql", "Failed to read migration file " + d + "/v1_0_58/bad.sql: stream did not contain valid UTF-8",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.file);
    // Set anew for each case and undone at the end of the loop body, so the unset case does not
    // inherit the directory of the one before.
    EnvGuard env("POSTGRES_MIGRATIONS_DIR", c.dir.empty() ? nullptr : c.dir.c_str());
    ScopedCapture cap(Level::Info);
    auto text = pg::lib::load_postgres_migration_sql("lbl (PostgreSQL)", c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, "SELECT 1;\n");
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().display, c.error);
    }
    // Built from d and not from c.dir, so the case with the trailing slash must also log a path
    // with a single separator.
    const auto lines = cap.with_message("lbl (PostgreSQL): loading SQL from " + d + "/" + c.file);
    // The path is logged before the file is read, so a missing or invalid file still leaves its
    // line. With the variable unset there is no path to log and the loader fails earlier.
    EXPECT_EQ(lines.size(), c.logs ? 1u : 0u);
    if (!lines.empty()) EXPECT_EQ(lines[0].target, "postgres_migrator");
  }
}

// This loader is told which variable to read, and the error must repeat that name. The inner block
// ends the unset state before the second half sets the variable and loads the real initial
// migration.
TEST_F(LoaderTest, SqliteLoaderNamesItsVariable) {
  {
    EnvGuard env("SQLITE_MIGRATIONS_DIR", nullptr);
    auto text = lite::lib::load_sqlite_migration_sql("SQLITE_MIGRATIONS_DIR", "initial/0000_initial_migration.sql");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display, "SQLITE_MIGRATIONS_DIR environment variable is not set");
  }
  EnvGuard env("SQLITE_MIGRATIONS_DIR", NIVARO_SQLITE_MIGRATIONS_DIR);
  ScopedCapture cap(Level::Info);
  auto text = lite::lib::load_sqlite_migration_sql("SQLITE_MIGRATIONS_DIR", "initial/0000_initial_migration.sql");
  ASSERT_TRUE(text);
  EXPECT_EQ(cap.with_message(std::string("loading SQLite migration SQL from ") + NIVARO_SQLITE_MIGRATIONS_DIR +
                             "/initial/0000_initial_migration.sql")
                .size(),
            1u);
}

// A statement ends where a line ends in a semicolon, so "SELECT 1; -- c" runs on into the next
// line. Lines holding only a comment or nothing are dropped. After CREATE TRIGGER, in either case,
// the cut waits for END;. CREATE TEMP TRIGGER is not recognised, so its body is cut at the first
// semicolon and END; is left over as a statement of its own.
TEST(SplitSqlStatements, CutsAsTheFilesExpect) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"two tables, comments and blank lines vanish",
       "-- head\nCREATE TABLE a (\n    x INTEGER\n);\n\n  -- between\nCREATE TABLE b (\n  y TEXT\n);\n",
       {"CREATE TABLE a (\n    x INTEGER\n);", "CREATE TABLE b (\n  y TEXT\n);"}},
      {"trigger body keeps its statements",
       "CREATE TRIGGER t AFTER INSERT ON a\nBEGIN\n  UPDATE a SET x = 1;\n  DELETE FROM b;\nEND;\nSELECT 1;",
       {"CREATE TRIGGER t AFTER INSERT ON a\nBEGIN\n  UPDATE a SET x = 1;\n  DELETE FROM b;\nEND;", "SELECT 1;"}},
      {"one-line lower-case trigger",
       "create trigger t after insert on a begin delete from b; end;\n",
       {"create trigger t after insert on a begin delete from b; end;"}},
      {"temporary trigger is not a trigger start",
       "CREATE TEMP TRIGGER t AFTER INSERT ON a BEGIN\nDELETE FROM b;\nEND;\n",
       {"CREATE TEMP TRIGGER t AFTER INSERT ON a BEGIN\nDELETE FROM b;", "END;"}},
      {"last statement without semicolon", "SELECT 1;\nSELECT 2", {"SELECT 1;", "SELECT 2"}},
      {"comments only", "-- one\n   -- two\n\n", {}},
      {"CRLF line ends", "SELECT 1;\r\nSELECT\r\n 2;\r\n", {"SELECT 1;", "SELECT\n 2;"}},
      {"trailing comment after code does not end the statement", "SELECT 1; -- c\nSELECT 2;\n",
       {"SELECT 1; -- c\nSELECT 2;"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_sql_statements(c.text), c.out);
  }
}

// Stands in for a database: it records the SQL and reports success, so a step can run without a
// server.
class RecordingManager final : public SchemaManager {
 public:
  // Answers Postgres even when the steps under test come from the SQLite set.
  Backend backend() const noexcept override { return Backend::Postgres; }
  boost::asio::awaitable<ndd::Result<void, ndd::db::DbError>> execute_unprepared(std::string sql) override {
    // Both execute methods append to the same list, so texts keeps the overall order whichever one
    // a step uses.
    texts.push_back(std::move(sql));
    co_return ndd::Result<void, ndd::db::DbError>{};
  }
  boost::asio::awaitable<ndd::Result<void, ndd::db::DbError>> execute(std::string sql) override {
    texts.push_back(std::move(sql));
    co_return ndd::Result<void, ndd::db::DbError>{};
  }
  // Always answers that there is no row, so a step that looks something up takes its not-found
  // path.
  boost::asio::awaitable<ndd::Result<std::optional<MigrationRow>, ndd::db::DbError>> query_one(std::string) override {
    co_return std::optional<MigrationRow>{};
  }
  std::vector<std::string> texts;
};

TEST(StepShape, DownWithoutRollbackWarnsOnceAndRunsNothing) {
  // The unary plus turns each lambda into a plain function pointer. Two lambdas have different
  // types, and without it the braced list would have no common element type to loop over.
  for (auto* set : {+[] { return PostgresMigrator::migrations(); }, +[] { return SqliteMigrator::migrations(); }}) {
    for (const auto& step : set()) {
      RecordingManager m;
      ScopedCapture cap(Level::Info);
      ASSERT_TRUE(run(step->down(m)));
      // Two shapes are allowed: a down that runs SQL stays silent, and one that runs nothing must
      // say so in exactly one warning.
      if (m.texts.empty()) {
        ASSERT_EQ(cap.events().size(), 1u) << step->name();
        EXPECT_EQ(cap.events()[0].level, Level::Warn);
      } else {
        EXPECT_TRUE(cap.events().empty()) << step->name();
      }
    }
  }
  RecordingManager m;
  ScopedCapture cap(Level::Warn);
  // Index 6 is v1_0_59_rbac_object_layer. The temporary list lives until the end of the full
  // expression, and run() finishes inside it, so the step outlives its coroutine.
  ASSERT_TRUE(run(PostgresMigrator::migrations()[6]->down(m)));
  ASSERT_EQ(cap.events().size(), 1u);
  EXPECT_EQ(cap.events()[0].message,
            "v1_0_59_rbac_object_layer (PostgreSQL): rollback is not supported for RBAC object layer migration");
  EXPECT_EQ(cap.events()[0].target, "postgres_migrator::v1_0_59");
}

// Only the first two of the step's files are created, so the third read has to fail. That shows
// the step loads and runs its files one by one and does not read them all up front.
TEST(StepShape, UpLogsAroundEachFileAndStopsAtTheFirstMissingOne) {
  const auto dir = std::filesystem::temp_directory_path() / nivaro_test::unique_name("migv59");
  std::filesystem::create_directories(dir / "v1_0_59");
  std::ofstream(dir / "v1_0_59/v1_0_59_000001_rbac_schema.sql") << "A;";
  std::ofstream(dir / "v1_0_59/v1_0_59_000002_rbac_dicts.sql") << "B;";
  EnvGuard env("POSTGRES_MIGRATIONS_DIR", dir.c_str());
  RecordingManager m;
  ScopedCapture cap(Level::Info);
  auto r = run(PostgresMigrator::migrations()[6]->up(m));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display.starts_with("Failed to read migration file ")) << r.error().display;
  // The first two texts were already executed when the third file turned out to be missing. The
  // step does not undo them itself.
  EXPECT_EQ(m.texts, (std::vector<std::string>{"A;", "B;"}));
  std::vector<std::string> msgs;
  for (const auto& e : cap.events()) msgs.push_back(e.message);
  const std::string l = "v1_0_59_rbac_object_layer (PostgreSQL)";
  // Ends in the middle of the file number: adding "1_rbac_schema.sql" completes it to
  // v1_0_59_000001_rbac_schema.sql.
  const std::string p = dir.string() + "/v1_0_59/v1_0_59_00000";
  // The list stops at the loading line of the third file with no "applied" line after it, so the
  // last message names the file that stopped the step.
  EXPECT_EQ(msgs, (std::vector<std::string>{l + ": starting", l + ": loading SQL from " + p + "1_rbac_schema.sql",
                                            l + ": schema applied", l + ": loading SQL from " + p + "2_rbac_dicts.sql",
                                            l + ": dicts applied",
                                            l + ": loading SQL from " + p + "3_rbac_new_roles.sql"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
