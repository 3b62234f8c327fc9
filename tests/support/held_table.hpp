// Holds a table in ACCESS EXCLUSIVE mode from a connection of its own until released: work that
// reads the table meanwhile waits at its first read of it.
#pragma once

#include <string>

#include <pqxx/pqxx>

namespace nivaro_test {

class HeldTable {
 public:
  HeldTable(const std::string& url, const std::string& table) : conn_(url), work_(conn_) {
    work_.exec("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");
  }
  void release() {
    if (!released_) work_.commit();
    released_ = true;
  }
  ~HeldTable() { release(); }

 private:
  pqxx::connection conn_;
  pqxx::work work_;
  bool released_ = false;
};

}  // namespace nivaro_test
