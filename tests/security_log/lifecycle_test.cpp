// The log's life in the dispatcher: start-up in one call (writer, archive task, verification
// token, stale runs), the archive task's passes, and a shutdown that ends every task in bounds.
#include <filesystem>

#include <gtest/gtest.h>

#include "security_log/security_log.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
namespace sec = ndd::security_log;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nivaro_test::run;
using seclog_test::at;
using seclog_test::FakeClock;
using seclog_test::LogHarness;
using seclog_test::wait_until;
using namespace std::chrono_literals;

TEST(SecurityLogLifecycle, StartRunsTheTasksAndShutdownEndsThemInBounds) {
  LogHarness h("seclog_life");
  const auto dir = fs::temp_directory_path() / nivaro_test::unique_name("seclog_life");
  h.exec("INSERT INTO security.archive_settings (key, value) VALUES ('security_log_archive_path', '" + dir.string() +
         "'), ('security_log_archive_target_size', '-1')");
  h.exec("INSERT INTO security.chain_verification (status, total_records, num_workers, chunk_size) VALUES (2, 1, 1, 1)");
  FakeClock clock(at(2024, 1, 10));
  auto log = h.make({.archive_initial_delay = 0s, .archive_period = 1s, .clock = clock.fn()});
  sec::SecurityEvent january;
  january.event_type = sec::SecurityEventType::SystemServiceStarted;
  ASSERT_TRUE(run(log->write_security_event_durably(january)));
  clock.set(at(2024, 2, 10));

  ScopedCapture capture(Level::Info);
  run(log->start());
  EXPECT_EQ(h.scalar("SELECT status FROM security.chain_verification"), "4") << "the stale run is failed";
  EXPECT_EQ(capture.with_message("Security archive task started, initial delay 0s").size(), 1u);
  // The archive task's first pass takes January away; the writer records that it did.
  ASSERT_TRUE(wait_until([&] { return h.count("event_type = 'system.service_started'") == 0; }));
  ASSERT_TRUE(wait_until([&] { return h.count("event_type = 'system.archive_completed'") == 1; }));
  log->emit_security_event(january);
  ASSERT_TRUE(wait_until([&] { return h.count("event_type = 'system.service_started'") == 1; }));

  const auto begun = std::chrono::steady_clock::now();
  run(log->shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 15s);
  EXPECT_EQ(capture.with_message("Security event writer task finished (channel closed)").size(), 1u);
  // The writer's end is reported as a step of the dispatcher's stop.
  const auto stopped = capture.with_message("Security event writer flushed and stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, Level::Info);
  EXPECT_EQ(stopped[0].target, "nivaro_dedezu_dispatcher::dispatcher");
  log->emit_security_event(january);
  EXPECT_EQ(log->dropped_events(), 1u) << "after shutdown nothing is taken";
  fs::remove_all(dir);
}

}  // namespace
