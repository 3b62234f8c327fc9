// The statements a pooled connection has prepared on its server, so that a statement the service
// runs again and again is parsed and planned once per connection instead of on every call. Kept
// per connection, least recently used first out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <pqxx/connection>

namespace ndd::db {

class StatementCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;
  explicit StatementCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Whether `sql` is worth a prepared statement: a single query or data change (SELECT, INSERT,
  // UPDATE, DELETE, WITH, VALUES). Utility statements (DDL, SET, locks) run as they are.
  static bool cacheable(std::string_view sql) noexcept;

  // The name under which `sql` is prepared on `connection`, defining it when new (the server
  // prepares it on its first run). When full, the least recently used one is dropped first.
  // Names are never reused on one connection.
  const std::string& name_for(pqxx::connection_base& connection, std::string_view sql);

  // Forgets `sql` (its prepared form no longer fits the tables): the next run defines it anew.
  void forget(std::string_view sql) noexcept;

  std::size_t size() const noexcept { return index_.size(); }

 private:
  struct Entry {
    std::string sql;
    std::string name;
  };
  std::size_t capacity_;
  std::uint64_t next_ = 0;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace ndd::db
