/*
 * Runs load_cluster_options, and the conversion of pqxx exceptions into DbError, against
 * PostgreSQL databases. One fixture fills a hand-made table with awkward keys and values; the
 * other uses a database built by the migrations. Both keep the database in a static member, set up
 * once for the suite, while each test gets a connection of its own. Option maps are compared whole
 * or by key, and constraint violations are provoked with plain SQL and then examined field by
 * field.
 */
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "db/entities/cluster_options.hpp"
#include "db/entities/target/auth_group.hpp"
#include "db/error.hpp"
#include "support/migrated_db.hpp"
#include "support/pg_test_db.hpp"

namespace {

using ndd::db::entities::load_cluster_options;
using Rows = std::map<std::string, std::string>;

class ClusterOptionsLoad : public ::testing::Test {
 protected:
  // With no test server this returns and leaves db_ null, which SetUp turns into a failure of each
  // test rather than a silent pass.
  static void SetUpTestSuite() {
    if (!nivaro_test::PgTestDatabase::available()) return;
    db_ = std::make_unique<nivaro_test::PgTestDatabase>("cluster_options");
    // No key constraint: the reader must cope with NULL and empty keys and repeated keys.
    db_->exec(R"(
      CREATE SCHEMA management;
      CREATE TABLE management.cluster_options (an_option text, value text);
      INSERT INTO management.cluster_options VALUES
        ('vcpu_max', '32'),
        ('version.hcp', NULL),
        ('', 'empty key'),
        (NULL, 'null key'),
        ('Edges_vDC', '12'),
        ('feature.edge', '1'),
        ('_private', 'x'),
        ('feature.mind_guard', E'two\nlines');
    )");
  }
  static void TearDownTestSuite() { db_.reset(); }

  void SetUp() override {
    // GTEST_FAIL returns from SetUp, so the null db_ is not used below, and the fatal failure
    // keeps the test body from dereferencing conn_.
    if (!db_) GTEST_FAIL() << "NIVARO_TEST_PG_ADMIN_URL is not set; run the suite via scripts/test";
    conn_ = std::make_unique<pqxx::connection>(db_->url());
  }

  static std::unique_ptr<nivaro_test::PgTestDatabase> db_;
  std::unique_ptr<pqxx::connection> conn_;
};

std::unique_ptr<nivaro_test::PgTestDatabase> ClusterOptionsLoad::db_;

TEST_F(ClusterOptionsLoad, AllRowsWithNullValueAsEmptyAndBlankKeysSkipped) {
  // Eight rows are stored and six come back: the empty and the NULL key drop out, while
  // version.hcp stays with an empty string for its NULL.
  const auto rows = load_cluster_options(*conn_, false);
  ASSERT_TRUE(rows.has_value()) << rows.error().display;
  const Rows expected = {{"Edges_vDC", "12"},  {"_private", "x"},
                         {"feature.edge", "1"}, {"feature.mind_guard", "two\nlines"},
                         {"vcpu_max", "32"},    {"version.hcp", ""}};
  EXPECT_EQ(*rows, expected);
}

TEST_F(ClusterOptionsLoad, LowercaseOnlyKeepsKeysStartingWithALowerCaseLetter) {
  const auto rows = load_cluster_options(*conn_, true);
  ASSERT_TRUE(rows.has_value()) << rows.error().display;
  // Only the first character counts: Edges_vDC and _private go, but feature.mind_guard keeps its
  // later underscore.
  const Rows expected = {{"feature.edge", "1"},
                         {"feature.mind_guard", "two\nlines"},
                         {"vcpu_max", "32"},
                         {"version.hcp", ""}};
  EXPECT_EQ(*rows, expected);
}

TEST_F(ClusterOptionsLoad, MissingTableIsTheDatabaseError) {
  // A second database, in which management.cluster_options was not created, makes the query itself
  // fail. The connection is declared after it and so is closed first.
  nivaro_test::PgTestDatabase empty("cluster_options_missing");
  pqxx::connection conn(empty.url());
  const auto rows = load_cluster_options(conn, false);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().sqlstate, "42P01");  // undefined table
  EXPECT_EQ(rows.error().display,
            "error returned from database: relation \"management.cluster_options\" does not exist");
}

// A fresh cluster database, as the migrations leave it.
class MigratedSchema : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = nivaro_test::MigratedDatabase::open("db_entities"); }
  static void TearDownTestSuite() {
    // The arrow reaches the pointer inside the result: the pointer is reset, and db_ still counts
    // as a successful open.
    if (db_) db_->reset();
  }
  void SetUp() override {
    ASSERT_TRUE(db_) << db_.error();
    conn_ = std::make_unique<pqxx::connection>(db_.value()->url());
  }

  static inline nivaro_test::MigratedDatabase::Opened db_;
  std::unique_ptr<pqxx::connection> conn_;
};

TEST_F(MigratedSchema, StartUpReadsTheSeededOptions) {
  const auto all = load_cluster_options(*conn_, false);
  ASSERT_TRUE(all.has_value()) << all.error().display;
  const auto lower = load_cluster_options(*conn_, true);
  ASSERT_TRUE(lower.has_value()) << lower.error().display;
  for (const char* key : {"feature.edge", "feature.backup", "feature.unified_storage"}) {
    EXPECT_EQ(all->count(key), 1u) << key;
    EXPECT_EQ(lower->count(key), 1u) << key;
  }
  EXPECT_EQ(all->count("Edges_profile_id"), 1u);
  EXPECT_EQ(lower->count("Edges_profile_id"), 0u);
}

// What the server reports for a violation of the schema's own constraints, as the PostgreSQL
// layer hands it on.
TEST_F(MigratedSchema, ConstraintViolationsCarrySqlstateAndConstraintName) {
  db_.value()->exec("INSERT INTO san.auth_group (id, vdc, name) VALUES (1, 1, 'g')");
  // Each statement has its own transaction, which is rolled back as the exception unwinds, so
  // conn_ is fit for the next one. ADD_FAILURE is used because FAIL returns void and this lambda
  // must return a DbError.
  const auto failure = [&](const char* sql) {
    try {
      pqxx::work w(*conn_);
      w.exec(sql);
      w.commit();
    } catch (const std::exception& e) {
      return ndd::db::from_pqxx(e);
    }
    ADD_FAILURE() << "statement succeeded: " << sql;
    return ndd::db::DbError{};
  };

  // Id 2 is new, so the primary key is satisfied and only the repeated pair of vdc 1 and name g
  // can be refused.
  const auto dup = failure("INSERT INTO san.auth_group (id, vdc, name) VALUES (2, 1, 'g')");
  EXPECT_EQ(dup.sqlstate, "23505");
  EXPECT_EQ(dup.constraint, "auth_group_vdc_name_key");
  EXPECT_TRUE(dup.is_unique_violation());
  EXPECT_TRUE(ndd::db::entities::target::is_duplicate_key_error(dup));
  EXPECT_EQ(dup.display,
            "error returned from database: duplicate key value violates unique constraint "
            "\"auth_group_vdc_name_key\"");
  EXPECT_EQ(fmt::format("{}", dup), dup.display);

  // The reverse case: id 1 is repeated while vdc 2 and name h are new.
  const auto pkey = failure("INSERT INTO san.auth_group (id, vdc, name) VALUES (1, 2, 'h')");
  EXPECT_EQ(pkey.constraint, "auth_group_pkey");
  EXPECT_TRUE(pkey.is_unique_violation());

  // No group 99 exists. The SQLSTATE again starts with 23, yet it must not pass for a unique
  // violation.
  const auto fkey = failure("INSERT INTO san.auth_secret (auth_group, chap_user, chap_secret) VALUES (99, 'u', 's')");
  EXPECT_EQ(fkey.sqlstate, "23503");
  EXPECT_EQ(fkey.constraint, "auth_secret_auth_group_fkey");
  EXPECT_FALSE(fkey.is_unique_violation());
}

}  // namespace
