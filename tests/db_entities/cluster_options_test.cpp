#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "db/entities/cluster_options.hpp"
#include "db/error.hpp"
#include "request/helpers.hpp"
#include "support/pg_test_db.hpp"

namespace {

using ndd::db::entities::load_cluster_options;
using Rows = std::map<std::string, std::string>;

class ClusterOptionsLoad : public ::testing::Test {
 protected:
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
    if (!db_) GTEST_FAIL() << "NIVARO_TEST_PG_ADMIN_URL is not set; run the suite via scripts/test";
    conn_ = std::make_unique<pqxx::connection>(db_->url());
  }

  static std::unique_ptr<nivaro_test::PgTestDatabase> db_;
  std::unique_ptr<pqxx::connection> conn_;
};

std::unique_ptr<nivaro_test::PgTestDatabase> ClusterOptionsLoad::db_;

TEST_F(ClusterOptionsLoad, AllRowsWithNullValueAsEmptyAndBlankKeysSkipped) {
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
  const Rows expected = {{"feature.edge", "1"},
                         {"feature.mind_guard", "two\nlines"},
                         {"vcpu_max", "32"},
                         {"version.hcp", ""}};
  EXPECT_EQ(*rows, expected);
}

TEST_F(ClusterOptionsLoad, MissingTableIsTheDatabaseError) {
  nivaro_test::PgTestDatabase empty("cluster_options_missing");
  pqxx::connection conn(empty.url());
  const auto rows = load_cluster_options(conn, false);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().sqlstate, "42P01");  // undefined table
  EXPECT_EQ(rows.error().display,
            "error returned from database: relation \"management.cluster_options\" does not exist");
}

// What the server reports for a constraint violation, as the PostgreSQL layer hands it on.
TEST_F(ClusterOptionsLoad, ConstraintViolationsCarrySqlstateAndConstraintName) {
  db_->exec(R"(
    CREATE TABLE auth_group_t (id int PRIMARY KEY, vdc int, name text,
                               CONSTRAINT auth_group_vdc_name_key UNIQUE (vdc, name));
    CREATE TABLE member_t (group_id int CONSTRAINT member_group_fkey REFERENCES auth_group_t (id));
    INSERT INTO auth_group_t VALUES (1, 1, 'g');
  )");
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

  const auto dup = failure("INSERT INTO auth_group_t VALUES (2, 1, 'g')");
  EXPECT_EQ(dup.sqlstate, "23505");
  EXPECT_EQ(dup.constraint, "auth_group_vdc_name_key");
  EXPECT_TRUE(dup.is_unique_violation());
  EXPECT_TRUE(ndd::request::is_duplicate_key_error(dup));
  EXPECT_EQ(dup.display,
            "error returned from database: duplicate key value violates unique constraint "
            "\"auth_group_vdc_name_key\"");
  EXPECT_EQ(fmt::format("{}", dup), dup.display);

  const auto pkey = failure("INSERT INTO auth_group_t VALUES (1, 2, 'h')");
  EXPECT_EQ(pkey.constraint, "auth_group_t_pkey");
  EXPECT_TRUE(ndd::request::is_duplicate_key_error(pkey));

  const auto fkey = failure("INSERT INTO member_t VALUES (99)");
  EXPECT_EQ(fkey.sqlstate, "23503");
  EXPECT_EQ(fkey.constraint, "member_group_fkey");
  EXPECT_FALSE(ndd::request::is_duplicate_key_error(fkey));
}

}  // namespace
