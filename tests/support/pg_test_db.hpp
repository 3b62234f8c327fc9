// A fresh PostgreSQL database for one suite, dropped when the object goes.
#pragma once

#include <string>

namespace nivaro_test {

class PgTestDatabase {
 public:
  // Creates a database with a unique name through NIVARO_TEST_PG_ADMIN_URL. Throws when the
  // server cannot be reached; check available() first to fail the suite with a clear message.
  explicit PgTestDatabase(const std::string& prefix = "t");
  ~PgTestDatabase();
  PgTestDatabase(const PgTestDatabase&) = delete;
  PgTestDatabase& operator=(const PgTestDatabase&) = delete;

  static bool available();
  const std::string& name() const { return name_; }
  // postgres://user:password@host:port/<name>
  const std::string& url() const { return url_; }
  // Runs SQL (several statements allowed) in the database; throws on failure.
  void exec(const std::string& sql) const;

 private:
  std::string admin_url_;
  std::string name_;
  std::string url_;
};

// Drops a test database and ends the sessions left in it; nothing when it does not exist.
// Throws the server's error when it cannot.
void drop_database(const std::string& admin_url, const std::string& name);

}  // namespace nivaro_test
