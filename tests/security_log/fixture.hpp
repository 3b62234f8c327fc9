// What the security log suites share: a migrated database that serves as the security database,
// threads for the log's own tasks, a settable clock, and small waits.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "security_log/security_log.hpp"
#include "db/pool.hpp"
#include "support/migrated_db.hpp"

namespace seclog_test {

using Clock = std::chrono::system_clock;

// A wall clock the test sets; readable from any thread.
class FakeClock {
 public:
  explicit FakeClock(Clock::time_point t) : ns_(t.time_since_epoch().count()) {}
  void set(Clock::time_point t) { ns_.store(t.time_since_epoch().count()); }
  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }
  Clock::time_point now() const { return Clock::time_point(Clock::duration(ns_.load())); }
  ndd::security_log::SystemClock fn() {
    return [this] { return now(); };
  }

 private:
  std::atomic<Clock::rep> ns_;
};

// 2024-05-01T10:20:30Z plus `micros`.
Clock::time_point at(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0,
                     std::int64_t micros = 0);

class LogHarness {
 public:
  explicit LogHarness(const std::string& prefix, std::uint32_t connections = 24);
  // Shuts every log it made down, then closes its pool before the database goes.
  ~LogHarness();
  LogHarness(const LogHarness&) = delete;
  LogHarness& operator=(const LogHarness&) = delete;

  // A log on this database and these threads; `tweak` may change its dependencies.
  std::shared_ptr<ndd::security_log::SecurityLog> make(ndd::security_log::SecurityLogOptions options = {},
                                                        const std::function<void(ndd::security_log::SecurityLogDeps&)>& tweak = {});
  ndd::security_log::SecurityLogDeps deps();
  // Shuts a log down now (bounded) and forgets it.
  void stop(const std::shared_ptr<ndd::security_log::SecurityLog>& log);

  const std::string& url() const { return db_.url(); }
  void exec(const std::string& sql) const { db_.exec(sql); }
  std::string scalar(const std::string& sql) const { return db_.scalar(sql); }
  ndd::db::PgPool& pool() { return *pool_; }
  boost::asio::any_io_executor executor() { return threads_.get_executor(); }

  // Every stored row, by id.
  std::vector<ndd::db::entities::security::SecuritySecurityEventLogRow> rows();
  std::int64_t count(const std::string& where = "true");
  // Whether every stored row carries the hash of its predecessor, starting from `first_prev`.
  ::testing::AssertionResult chain_intact(const std::string& first_prev = "GENESIS");

 private:
  nivaro_test::MigratedDatabase db_;
  std::optional<ndd::db::PgPool> pool_;
  boost::asio::thread_pool threads_{4};
  std::vector<std::shared_ptr<ndd::security_log::SecurityLog>> logs_;
};

// Polls `ready` every 20 ms until it holds or `timeout` passes; its last answer.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout = std::chrono::seconds(15));

std::string sha256_hex(std::string_view bytes);

}  // namespace seclog_test
