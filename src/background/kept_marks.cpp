/*
 * Parks reply marks in a local SQLite table and replays them into PostgreSQL at a later start.
 * keep_marks_for_next_start inserts the ids; write_kept_marks reads them all, marks the journal
 * rows, and only then deletes what it read. That order means a stop or failure in between repeats
 * a write instead of losing a mark, and repeating is harmless.
 */
#include "background/kept_marks.hpp"

#include <chrono>
#include <cstdint>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/entities/api_request/claim.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::background {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::dispatcher";

// The conflict clause lets the same id be kept twice without failing the batch; the first `ts`
// stays.
constexpr const char* kKeep = "INSERT INTO reply_mark_store (id, ts) VALUES (?, ?) ON CONFLICT (id) DO NOTHING";
constexpr const char* kKept = "SELECT id FROM reply_mark_store";
constexpr const char* kDrop = "DELETE FROM reply_mark_store WHERE id = ?";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

boost::asio::awaitable<void> keep_marks_for_next_start(db::sqlite::SqlitePool sqlite, std::vector<core::Uuid> ids) {
  const auto now = unix_now();
  auto kept = co_await sqlite.tx([&](SQLite::Database& db) -> Result<void, db::DbError> {
    SQLite::Statement q(db, kKeep);
    for (const auto& id : ids) {
      q.bind(1, id.to_string());
      q.bind(2, now);
      q.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so every
      // round ends with this.
      q.reset();
    }
    return {};
  });
  if (!kept) {
    NLOG_ERROR(kLogTarget, "replied marks: keeping {} mark(s) for the next start failed: {}", ids.size(),
               kept.error().text());
    co_return;
  }
  NLOG_WARN(kLogTarget, "replied marks: {} mark(s) kept for the next start", ids.size());
}

boost::asio::awaitable<std::size_t> write_kept_marks(db::PgPool pool, db::sqlite::SqlitePool sqlite) {
  using Texts = std::vector<std::string>;
  auto texts = co_await sqlite.with_connection([](SQLite::Database& db) -> Result<Texts, db::DbError> {
    SQLite::Statement q(db, kKept);
    Texts out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  });
  if (!texts) {
    NLOG_ERROR(kLogTarget, "replied marks: reading the marks kept by the previous run failed: {}",
               texts.error().text());
    co_return 0;
  }
  if (texts->empty()) co_return 0;
  std::vector<core::Uuid> ids;
  for (const auto& text : *texts) {
    if (auto id = core::Uuid::parse(text)) {
      ids.push_back(*id);
    } else {
      // It can never be written; it goes with the others.
      NLOG_WARN(kLogTarget, "replied marks: kept mark '{}' names no journal row, dropped", text);
    }
  }
  // When no text parses there is nothing to write, but the drop below still has to run.
  if (!ids.empty()) {
    auto written = co_await pool.with_connection(
        [&](db::Tx& tx) { return db::entities::api_request::mark_replied_all(tx, ids); });
    if (!written) {
      NLOG_ERROR(kLogTarget,
                 "replied marks: writing {} mark(s) kept by the previous run failed, kept for the next start: {}",
                 ids.size(), written.error().text());
      co_return 0;
    }
  }
  auto dropped = co_await sqlite.tx([&](SQLite::Database& db) -> Result<void, db::DbError> {
    SQLite::Statement q(db, kDrop);
    // Goes by the texts and not the ids, so unparsable entries leave too: of 3 texts with 1
    // unparsable, 2 are written, 3 deleted, and 2 returned.
    for (const auto& text : *texts) {
      q.bind(1, text);
      q.exec();
      q.reset();
    }
    return {};
  });
  // Left in the store they are written again at the next start, which changes nothing.
  if (!dropped)
    NLOG_WARN(kLogTarget, "replied marks: dropping {} written mark(s) from the store failed: {}", texts->size(),
              dropped.error().text());
  if (!ids.empty()) NLOG_INFO(kLogTarget, "replied marks: {} mark(s) kept by the previous run written", ids.size());
  // Counts the marks handed to PostgreSQL, even if dropping them from the store failed.
  co_return ids.size();
}

}  // namespace ndd::background
