// The migrated-database fixture: copies of one complete template, built once however many
// suites ask at once, never from a failed or half-built run.
#include <atomic>
#include <chrono>
#include <ctime>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "init/migrate/sets.hpp"
#include "support/env.hpp"
#include "support/migrated_db.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;
namespace templates = nivaro_test::templates;

// Tests the database fixture on two levels. MigratedDatabaseTest opens databases as a suite does,
// each a copy of the template named after the migrations' key. TemplateTest drives the template
// functions underneath, with keys of its own and a recipe that creates a single table. Both work
// on the server of NIVARO_TEST_PG_ADMIN_URL and look at the outcome through plain connections. A
// template goes through ensure, copy and drop in that order; the copies made by hand are dropped
// in the test, the templates in TearDown.
std::string admin_url() { return nivaro_test::env_or_empty("NIVARO_TEST_PG_ADMIN_URL"); }

std::string url_of(const std::string& name) {
  const auto admin = admin_url();
  return admin.substr(0, admin.rfind('/') + 1) + name;
}

std::string admin_scalar(const std::string& sql) {
  pqxx::connection c(admin_url());
  // No transaction block is opened, because callers also pass CREATE DATABASE, which PostgreSQL
  // refuses inside one.
  pqxx::nontransaction tx(c);
  auto r = tx.exec(sql);
  // No row and a NULL both give an empty string. The text is copied into the returned string
  // before the result that owns it goes away.
  return r.empty() || r[0][0].is_null() ? "" : r[0][0].c_str();
}

bool database_exists(const std::string& name) {
  return admin_scalar("SELECT count(*) FROM pg_database WHERE datname = '" + name + "'") == "1";
}

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (admin_url().empty()) GTEST_FAIL() << "NIVARO_TEST_PG_ADMIN_URL is not set; run the suite via scripts/test";
  }
};

using MigratedDatabaseTest = Fixture;

TEST_F(MigratedDatabaseTest, CopiesHoldEveryStepAndAreIndependent) {
  // Outlives the block below, so that the name can be looked up once the database object is gone.
  std::string first_name;
  {
    nivaro_test::MigratedDatabase a("selftest_a");
    nivaro_test::MigratedDatabase b("selftest_b");
    first_name = a.name();
    EXPECT_NE(a.name(), b.name());
    EXPECT_EQ(a.template_name(), templates::template_name(nivaro_test::migrations_key()));
    EXPECT_TRUE(templates::is_complete(admin_url(), a.template_name()));

    std::set<std::string> steps, applied;
    for (const auto& s : ndd::init::migrate::PostgresMigrator::migrations()) steps.emplace(s->name());
    {
      pqxx::connection c(a.url());
      pqxx::nontransaction tx(c);
      for (const auto& row : tx.exec("SELECT version FROM seaql_migrations")) applied.emplace(row[0].c_str());
    }
    // Compared as sets, so a step that was not applied fails the test, and so does an applied one
    // the migrator does not know.
    EXPECT_EQ(applied, steps);
    EXPECT_EQ(a.scalar("SELECT count(*) FROM management.cluster_options WHERE an_option = 'Edges_profile_id'"), "1");

    a.exec("INSERT INTO management.cluster_options VALUES ('selftest', 'a')");
    EXPECT_EQ(a.scalar("SELECT value FROM management.cluster_options WHERE an_option = 'selftest'"), "a");
    EXPECT_EQ(b.scalar("SELECT count(*) FROM management.cluster_options WHERE an_option = 'selftest'"), "0");

    // Nobody may connect to the template: a session there would make every copy wait and fail.
    try {
      pqxx::connection c(url_of(a.template_name()));
      ADD_FAILURE() << "connected to the template";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("is not currently accepting connections"), std::string::npos) << e.what();
    }
  }
  // Leaving the block destroyed the object, and its database must have gone with it.
  EXPECT_FALSE(database_exists(first_name));
}

TEST_F(MigratedDatabaseTest, ManyAtOnceAllGetTheirOwnCopy) {
  constexpr int kSuites = 8;
  // Sized before the threads start and not resized after; each thread writes only to its own
  // index, so no lock is needed.
  std::vector<std::string> names(kSuites), errors(kSuites);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSuites; ++i) {
    threads.emplace_back([&, i] {
      // open() returns its error as a value, which the thread can store; an exception leaving a
      // thread would end the process.
      auto db = nivaro_test::MigratedDatabase::open("selftest_many");
      if (!db) {
        errors[i] = db.error();
        return;
      }
      names[i] = (*db)->name();
      if ((*db)->scalar("SELECT count(*) FROM seaql_migrations") == "0") errors[i] = "empty copy";
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // Eight different names are needed to reach the size of 8; a repeated name would shrink the set.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), static_cast<std::size_t>(kSuites));
}

TEST_F(MigratedDatabaseTest, MissingAdminUrlIsAClearFailure) {
  nivaro_test::ScopedEnv env;
  env.unset("NIVARO_TEST_PG_ADMIN_URL");
  auto db = nivaro_test::MigratedDatabase::open("selftest_noenv");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "NIVARO_TEST_PG_ADMIN_URL is not set; run the suite via scripts/test");
  // The same failure through the constructor, which has no return value to carry it and throws.
  EXPECT_THROW(nivaro_test::MigratedDatabase("selftest_noenv"), std::runtime_error);
}

// Templates of keys of their own, built by a cheap recipe, so that building itself is exercised.
class TemplateTest : public Fixture {
 protected:
  void TearDown() override {
    // Covers each key handed out, including those whose template was never built or has already
    // been swept, so drop has to accept a name without a database.
    for (const auto& name : made_) templates::drop(admin_url(), name);
  }
  std::string fresh_key() {
    const std::string key = nivaro_test::unique_name("selftest");
    // Noted before anything is built, so that a test failing halfway is still cleaned up.
    made_.push_back(templates::template_name(key));
    return key;
  }
  // A recipe that creates one table, counting its builds.
  templates::Recipe counting(const std::string& key, std::atomic<int>& builds, std::chrono::milliseconds slow = 0ms) {
    // The counter is captured by reference and has to outlive the recipe; the delay is copied.
    return templates::Recipe{key, [&builds, slow](const std::string& url) {
                               ++builds;
                               std::this_thread::sleep_for(slow);
                               pqxx::connection c(url);
                               pqxx::work tx(c);
                               tx.exec("CREATE TABLE built (n int)");
                               // Without the commit the table would be rolled back, and the
                               // template would be empty.
                               tx.commit();
                             }};
  }
  std::vector<std::string> made_;
};

TEST_F(TemplateTest, ManyAskingAtOnceBuildItOnce) {
  const auto key = fresh_key();
  std::atomic<int> builds = 0;
  // The slow build keeps the template unfinished for 300 ms, time for the other threads to ask for
  // it too.
  const auto recipe = counting(key, builds, 300ms);
  constexpr int kAsking = 6;
  std::vector<std::string> got(kAsking);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAsking; ++i) {
    threads.emplace_back([&, i] {
      try {
        got[i] = templates::ensure(admin_url(), recipe);
      } catch (const std::exception& e) {
        // The message takes the place of the name, so the comparison after the join fails and
        // shows it.
        got[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, templates::template_name(key));
  EXPECT_TRUE(templates::is_complete(admin_url(), templates::template_name(key)));

  const auto copy = nivaro_test::unique_name("selftest_copy");
  templates::copy(admin_url(), copy, templates::template_name(key));
  {
    pqxx::connection c(url_of(copy));
    pqxx::nontransaction tx(c);
    // to_regclass gives NULL for a table that does not exist, where naming the table directly
    // would raise an error.
    EXPECT_EQ(tx.exec("SELECT to_regclass('built') IS NOT NULL")[0][0].as<bool>(), true);
  }
  // The block above has closed its connection by now; PostgreSQL refuses a plain DROP DATABASE
  // while a session is open.
  templates::drop(admin_url(), copy);
}

TEST_F(TemplateTest, FailedOrHalfBuiltTemplatesAreNeverUsed) {
  const auto key = fresh_key();
  const auto name = templates::template_name(key);
  std::atomic<int> builds = 0;

  // A build that fails leaves nothing behind and is retried by the next caller.
  templates::Recipe failing{key, [](const std::string&) { throw std::runtime_error("migration 7 failed"); }};
  try {
    // The recipe's exception has to reach the caller with its message unchanged.
    templates::ensure(admin_url(), failing);
    ADD_FAILURE() << "a failed build was taken as a template";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "migration 7 failed");
  }
  EXPECT_FALSE(database_exists(name));

  // A leftover of a crashed build (no complete marker) is dropped and built again. It is made
  // under the builders' lock, as a build would, so that no parallel build sweeps it half-made.
  {
    pqxx::connection admin(admin_url());
    pqxx::nontransaction lock(admin);
    // A session lock: it is held until this connection closes at the end of the block. The
    // ensure() further down runs on another session and would wait for it forever if it were still
    // held.
    lock.exec(fmt::format("SELECT pg_advisory_lock({})", templates::kLockKey));
    lock.exec("CREATE DATABASE " + name);
    pqxx::connection c(url_of(name));
    pqxx::work tx(c);
    tx.exec("CREATE TABLE half (n int)");
    tx.commit();
  }
  EXPECT_FALSE(templates::is_complete(admin_url(), name));
  // The count starts at 0 because the failing recipe did not touch it, so the 1 expected next is
  // this rebuild.
  EXPECT_EQ(templates::ensure(admin_url(), counting(key, builds)), name);
  EXPECT_EQ(builds.load(), 1);

  const auto copy = nivaro_test::unique_name("selftest_copy");
  templates::copy(admin_url(), copy, name);
  {
    pqxx::connection c(url_of(copy));
    pqxx::nontransaction tx(c);
    // The missing `half` shows that the leftover was dropped and not completed in place.
    EXPECT_EQ(tx.exec("SELECT to_regclass('half') IS NULL AND to_regclass('built') IS NOT NULL")[0][0].as<bool>(), true);
  }
  templates::drop(admin_url(), copy);
}

TEST_F(TemplateTest, BuildingSweepsStaleAndIncompleteTemplatesOfOtherKeys) {
  std::atomic<int> builds = 0;
  const auto stale = fresh_key(), recent = fresh_key(), broken = fresh_key(), next = fresh_key();
  templates::ensure(admin_url(), counting(stale, builds));
  templates::ensure(admin_url(), counting(recent, builds));
  // Completed two days ago.
  admin_scalar("COMMENT ON DATABASE " + templates::template_name(stale) + " IS 'nivaro test template " + stale +
               " complete " + std::to_string(std::time(nullptr) - 2 * 86400) + "'");
  // Created bare, with no comment on it, so it counts as incomplete.
  admin_scalar("CREATE DATABASE " + templates::template_name(broken));

  // With a limit of 24 hours, the marker set back by 172800 seconds is too old, while that of
  // `recent` is only moments old. The sweep is part of building, so it takes a key that has no
  // template yet to set it off.
  templates::ensure(admin_url(), counting(next, builds), std::chrono::hours(24));
  EXPECT_FALSE(database_exists(templates::template_name(stale)));
  EXPECT_FALSE(database_exists(templates::template_name(broken)));
  EXPECT_TRUE(templates::is_complete(admin_url(), templates::template_name(recent)));
  EXPECT_TRUE(templates::is_complete(admin_url(), templates::template_name(next)));
}

}  // namespace
