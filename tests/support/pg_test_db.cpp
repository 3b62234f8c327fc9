#include "support/pg_test_db.hpp"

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

PgTestDatabase::~PgTestDatabase() {
  try {
    pqxx::connection c(admin_url_);
    pqxx::nontransaction tx(c);
    tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(name_) + " WITH (FORCE)");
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
