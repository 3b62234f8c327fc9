/*
 * Gives the suites a migrated database with a pool and threads on it, creates logs that run on
 * them, and reads back what those logs stored. A harness hands its pool and executor to each log
 * through deps() and remembers the log until stop() or the destructor shuts it down. Logs have to
 * end before the threads and the pool they use, which fixes the order of the teardown.
 * chain_intact() takes the rows in id order and recomputes every hash from the one stored before
 * it.
 */
#include "fixture.hpp"

#include <thread>

#include <openssl/evp.h>

#include "security_log/security_verify.hpp"
#include "db/entities/security/events.hpp"
#include "db/tx.hpp"
#include "support/run.hpp"

namespace seclog_test {

namespace sec = ndd::security_log;
namespace ent = ndd::db::entities::security;

// sys_days makes the result UTC whatever the local zone. The parts are simply added, so an hour of
// 25 means 01:00 on the next day.
Clock::time_point at(int year, unsigned month, unsigned day, int hour, int minute, int second, std::int64_t micros) {
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  return std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second) + std::chrono::microseconds(micros);
}

// A failed open throws, so no harness exists with an empty pool_; deps(), rows() and pool()
// dereference it unchecked.
LogHarness::LogHarness(const std::string& prefix, std::uint32_t connections) : db_(prefix) {
  auto pool = nivaro_test::run(ndd::db::open_pg_pool({.url = db_.url(), .max_connections = connections}));
  if (!pool) throw std::runtime_error(pool.error());
  pool_.emplace(std::move(*pool));
}

LogHarness::~LogHarness() {
  // The shutdowns need running threads, so they come before join(), which waits for outstanding
  // work. db_ is a member and goes after this body, when the pool is already closed.
  for (auto& log : logs_) nivaro_test::run(log->shutdown());
  logs_.clear();
  threads_.join();
  pool_.reset();
}

sec::SecurityLogDeps LogHarness::deps() {
  sec::SecurityLogDeps d;
  d.executor = threads_.get_executor();
  d.pool = *pool_;
  // Each call makes new blocking pools, so logs made by make() do not share mail or file threads
  // unless `tweak` arranges it.
  d.mail_pool = ndd::core::runtime::make_blocking_pool(2);
  d.file_pool = ndd::core::runtime::make_blocking_pool(2);
  return d;
}

std::shared_ptr<sec::SecurityLog> LogHarness::make(sec::SecurityLogOptions options,
                                                   const std::function<void(sec::SecurityLogDeps&)>& tweak) {
  auto d = deps();
  if (tweak) tweak(d);
  auto log = sec::SecurityLog::create(std::move(d), std::move(options));
  logs_.push_back(log);
  return log;
}

void LogHarness::stop(const std::shared_ptr<sec::SecurityLog>& log) {
  nivaro_test::run(log->shutdown());
  // Forgetting the log keeps the destructor from shutting it down a second time; the caller's own
  // pointer stays valid.
  std::erase(logs_, log);
}

std::vector<ent::SecuritySecurityEventLogRow> LogHarness::rows() {
  auto out = nivaro_test::run(pool_->tx([](ndd::db::Tx& tx) -> ndd::Result<std::vector<ent::SecuritySecurityEventLogRow>, ndd::db::DbError> {
    auto rows = tx.query("SELECT * FROM security.security_event_log ORDER BY id");
    if (!rows) return std::unexpected(rows.error());
    std::vector<ent::SecuritySecurityEventLogRow> list;
    for (const auto& r : *rows) {
      auto row = ent::SecuritySecurityEventLogRow::decode(r);
      // One row that does not decode fails the whole read, which ends as an exception in the test.
      if (!row) return std::unexpected(row.error());
      list.push_back(std::move(*row));
    }
    return list;
  }));
  if (!out) throw std::runtime_error(out.error().text());
  return std::move(*out);
}

std::int64_t LogHarness::count(const std::string& where) {
  return std::stoll(db_.scalar("SELECT count(*) FROM security.security_event_log WHERE " + where));
}

::testing::AssertionResult LogHarness::chain_intact(const std::string& first_prev) {
  // Rows hold category and severity ids, but the hash is taken over their codes, so both
  // dictionaries are read first.
  sec::VerificationDictionaries dict;
  auto cats = nivaro_test::run(pool_->tx([](ndd::db::Tx& tx) { return ent::fetch_event_categories(tx); }));
  auto sevs = nivaro_test::run(pool_->tx([](ndd::db::Tx& tx) { return ent::fetch_event_severities(tx); }));
  if (!cats || !sevs) return ::testing::AssertionFailure() << "dictionaries not read";
  for (const auto& c : *cats) dict.categories[c.id] = c.code;
  for (const auto& s : *sevs) dict.severities[s.id] = s.code;
  std::string prev = first_prev;
  for (const auto& row : rows()) {
    // A row without a user is hashed with an empty text, not with "0".
    const auto user = row.user_id ? std::to_string(*row.user_id) : std::string();
    const auto expected = sec::compute_record_hash(
        prev, row.id, sec::format_rfc3339_utc(row.ts), row.event_type, sec::dictionary_code(dict.categories, row.category_id),
        sec::dictionary_code(dict.severities, row.severity_id), user, row.result, sec::details_hash_text(row.details));
    if (!row.record_hash || *row.record_hash != expected)
      return ::testing::AssertionFailure() << "row " << row.id << " does not chain to " << prev;
    prev = *row.record_hash;
  }
  return ::testing::AssertionSuccess();
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline catches a condition that came true during the final sleep,
  // and asks at least once when the timeout is zero.
  return ready();
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0x4a gives '4' and then 'a'.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace seclog_test
