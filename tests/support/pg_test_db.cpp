#include "support/pg_test_db.hpp"

#include <chrono>
#include <thread>

#include <pqxx/pqxx>

#include "support/env.hpp"

namespace nivaro_test {

bool PgTestDatabase::available() { return !env_or_empty("NIVARO_TEST_PG_ADMIN_URL").empty(); }

PgTestDatabase::PgTestDatabase(const std::string& prefix)
    : admin_url_(env_or_empty("NIVARO_TEST_PG_ADMIN_URL")), name_(unique_name(prefix)) {
  pqxx::connection c(admin_url_);
  pqxx::nontransaction tx(c);
  tx.exec("CREATE DATABASE " + tx.quote_name(name_));
  auto slash = admin_url_.rfind('/');
  url_ = admin_url_.substr(0, slash + 1) + name_;
}

void drop_database(const std::string& admin_url, const std::string& name) {
  pqxx::connection c(admin_url);
  pqxx::nontransaction tx(c);
  try {
    tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(name) + " WITH (FORCE)");
    return;
  } catch (const pqxx::insufficient_privilege&) {
    // An autovacuum worker is in the fresh database, and only a superuser may end it with
    // FORCE; a plain DROP asks it to stop and waits for it. (libpqxx 6 leaves this
    // exception's sqlstate() empty, hence its own catch.)
  }
  for (int attempt = 1;; ++attempt) {
    try {
      tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(name));
      return;
    } catch (const pqxx::sql_error& e) {
      // 55006: a session (ours or the worker's) is still there.
      if (e.sqlstate() != "55006" || attempt == 10) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

PgTestDatabase::~PgTestDatabase() {
  try {
    drop_database(admin_url_, name_);
  } catch (...) {
    // A leftover test database is harmless; the next scripts/test run does not depend on it.
  }
}

void PgTestDatabase::exec(const std::string& sql) const {
  pqxx::connection c(url_);
  pqxx::work tx(c);
  tx.exec(sql);
  tx.commit();
}

}  // namespace nivaro_test
