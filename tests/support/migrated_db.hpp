// A fresh PostgreSQL database already at the build's schema, for suites that need the real tables.
//
// The PostgreSQL migrations run once per set of migration files into a template database
// ("nivaro_tpl_<key>", the key a digest of the migration SQL files, the step sources and the
// step list); every MigratedDatabase is then a copy (CREATE DATABASE ... TEMPLATE), which takes
// milliseconds instead of a migration run. Suites running in parallel (ctest -j), in this or in
// another checkout, share the template safely: it is built under an advisory lock, marked
// complete only after the migrations succeeded, and never opened for connections afterwards.
// Library: nivaro_test_migrated_db (links the migration code; other suites need not).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace nivaro_test {

class MigratedDatabase {
 public:
  // Copies the template (building it first when this key has none yet) into a database with a
  // unique name. Throws std::runtime_error with a readable text when NIVARO_TEST_PG_ADMIN_URL is
  // unset, the server cannot be reached or the migrations fail.
  explicit MigratedDatabase(const std::string& prefix = "m");
  // Drops the database.
  ~MigratedDatabase();
  MigratedDatabase(const MigratedDatabase&) = delete;
  MigratedDatabase& operator=(const MigratedDatabase&) = delete;

  // The same without throwing, for a database a suite shares (made in SetUpTestSuite, the error
  // reported by every test):
  //   static void SetUpTestSuite() { db_ = nivaro_test::MigratedDatabase::open("seed"); }
  //   void SetUp() override { ASSERT_TRUE(db_) << db_.error(); }
  using Opened = std::expected<std::unique_ptr<MigratedDatabase>, std::string>;
  static Opened open(const std::string& prefix = "m");

  const std::string& name() const { return name_; }
  // postgres://user:password@host:port/<name>
  const std::string& url() const { return url_; }
  // The template the database was copied from.
  const std::string& template_name() const { return template_; }
  // Runs SQL (several statements allowed) in one transaction; throws on failure.
  void exec(const std::string& sql) const;
  // The first column of the first row as text ("" for no row or NULL); throws on failure.
  std::string scalar(const std::string& sql) const;

 private:
  std::string admin_url_;
  std::string name_;
  std::string url_;
  std::string template_;
};

// The key of the current PostgreSQL migrations (hex digest); it names their template.
std::string migrations_key();

// The machinery under MigratedDatabase, open for its own tests.
namespace templates {

// The session advisory lock every build and sweep holds, on any database of the server.
inline constexpr std::int64_t kLockKey = 0x4E495654544D504CLL;  // "NIVTTMPL"

// What a template holds. `build` fills the new, empty database at `url` and throws on failure.
struct Recipe {
  std::string key;
  std::function<void(const std::string& url)> build;
};

// "nivaro_tpl_<key>"
std::string template_name(const std::string& key);

// The name of the complete template of `recipe`, built first when there is none: under a
// session advisory lock on the admin connection, re-checked once the lock is held, a half-built
// leftover dropped and rebuilt. While the lock is held, complete templates of other keys older
// than `keep` and incomplete ones are dropped (a copy in progress holds its template until done).
std::string ensure(const std::string& admin_url, const Recipe& recipe,
                   std::chrono::seconds keep = std::chrono::hours(24));

// CREATE DATABASE `name` TEMPLATE `template_name`, retried while some session still holds the
// template. Throws the server's error otherwise.
void copy(const std::string& admin_url, const std::string& name, const std::string& template_name);

// Whether `template_name` exists and is marked complete.
bool is_complete(const std::string& admin_url, const std::string& template_name);

// Drops a template (complete or not); nothing when it does not exist.
void drop(const std::string& admin_url, const std::string& template_name);

}  // namespace templates

}  // namespace nivaro_test
