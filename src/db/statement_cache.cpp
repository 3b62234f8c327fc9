/*
 * Maps SQL text to the name it is prepared under on one connection. cacheable filters statements
 * by their first word; name_for finds or prepares an entry and moves it to the front of order_, so
 * the back is the next to be dropped. The index keys are views of strings held in the list, so
 * both must change together.
 */
#include "db/statement_cache.hpp"

#include <array>
#include <cctype>

#include <pqxx/pqxx>

namespace ndd::db {

namespace {

// The first word of the statement, past blanks and `--` comments, lower-cased.
std::string_view first_word(std::string_view sql, std::array<char, 8>& buffer) noexcept {
  std::size_t i = 0;
  for (;;) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (sql.substr(i, 2) != "--") break;
    while (i < sql.size() && sql[i] != '\n') ++i;
  }
  std::size_t n = 0;
  while (i < sql.size() && n < buffer.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    buffer[n++] = static_cast<char>(std::tolower(static_cast<unsigned char>(sql[i++])));
  // A letter left over means the word is longer than the buffer, as savepoint is, and cannot
  // match.
  if (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) return {};
  return {buffer.data(), n};
}

}  // namespace

bool StatementCache::cacheable(std::string_view sql) noexcept {
  std::array<char, 8> buffer{};
  const auto word = first_word(sql, buffer);
  return word == "select" || word == "insert" || word == "update" || word == "delete" || word == "with" ||
         word == "values";
}

const std::string& StatementCache::name_for(pqxx::connection_base& connection, std::string_view sql) {
  if (auto it = index_.find(sql); it != index_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    return it->second->name;
  }
  if (capacity_ == 0) throw std::logic_error("statement cache without room");
  while (index_.size() >= capacity_) {
    auto& oldest = order_.back();
    try {
      connection.unprepare(oldest.name);
    } catch (const std::exception&) {
      // The server keeps it until the connection closes; its name is never used again.
    }
    // Must precede the pop, because the key views this entry's sql.
    index_.erase(oldest.sql);
    order_.pop_back();
  }
  order_.push_front(Entry{std::string(sql), "ndd_" + std::to_string(++next_)});
  auto& entry = order_.front();
  try {
    connection.prepare(entry.name, entry.sql);
  } catch (...) {
    // The index has not seen the entry yet, so removing it here restores the cache as it was.
    order_.pop_front();
    throw;
  }
  index_.emplace(entry.sql, order_.begin());
  return entry.name;
}

void StatementCache::forget(std::string_view sql) noexcept {
  auto it = index_.find(sql);
  if (it == index_.end()) return;
  auto entry = it->second;
  index_.erase(it);
  order_.erase(entry);
}

}  // namespace ndd::db
