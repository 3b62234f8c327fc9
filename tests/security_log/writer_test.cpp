// The writer of the hash-chained log: the hash input of stored rows, concurrent appends, the
// queue and its bounds, retries, the durable write's time-out, and the chain continued from the
// archive's anchor.
#include <thread>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "security_log/security_log.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/run.hpp"

namespace {

namespace sec = ndd::security_log;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nivaro_test::run;
using seclog_test::at;
using seclog_test::FakeClock;
using seclog_test::LogHarness;
using seclog_test::wait_until;
using namespace std::chrono_literals;

// Fields not set here keep their defaults. In the hash text an absent user or absent details leave
// an empty place between the separators, as in "auth|info||success|".
sec::SecurityEvent event(sec::SecurityEventType type, std::string result = "success") {
  sec::SecurityEvent e;
  e.event_type = type;
  e.result = std::move(result);
  return e;
}

// Holds an advisory lock of the log from a connection of its own until released.
class HeldLock {
 public:
  // Blocks until the lock is granted. The lock belongs to the transaction, so it lasts until work_
  // ends. A separate connection is needed because PostgreSQL lets one session take the same
  // advisory lock again without waiting.
  HeldLock(const std::string& url, const std::string& key) : conn_(url), work_(conn_) {
    work_.exec("SELECT pg_advisory_xact_lock(hashtext('" + key + "'))");
  }
  // May be called more than once: the flag keeps the commit to a single time, so a test can
  // release early and the destructor then does nothing.
  void release() {
    if (!released_) work_.commit();
    released_ = true;
  }
  ~HeldLock() { release(); }

 private:
  // Declared before work_, because the transaction is built on the connection and has to be
  // destroyed before it.
  pqxx::connection conn_;
  pqxx::work work_;
  bool released_ = false;
};

// For messages that end in the database's own error text, which a test cannot spell out; the
// others are matched whole with with_message.
std::size_t lines(const ScopedCapture& capture, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& e : capture.events())
    if (e.message.starts_with(prefix)) ++n;
  return n;
}

// Every test gets its own harness. Logs are locals of the test body and so are gone before
// TearDown drops the harness they were made from.
class Writer : public ::testing::Test {
 protected:
  void SetUp() override { h_ = std::make_unique<LogHarness>("seclog_writer"); }
  void TearDown() override { h_.reset(); }
  std::unique_ptr<LogHarness> h_;
};

// The stored hash is SHA-256 over exactly the nine values of the input text.
TEST_F(Writer, StoredRowsCarryTheHashOfTheirInputText) {
  FakeClock clock(at(2024, 5, 1, 10, 20, 30));
  auto log = h_->make({.clock = clock.fn()});

  ASSERT_TRUE(run(log->write_security_event_durably(event(sec::SecurityEventType::AuthLogout))));
  auto second = event(sec::SecurityEventType::VmStarted, "failure");
  second.user_id = 7;
  second.username = "alice";
  // The keys are given out of order on purpose. The expected text below has them sorted at both
  // levels, a before b and c before d, with é kept as plain UTF-8 and not escaped.
  second.details = nlohmann::json{{"b", 1}, {"a", nlohmann::json{{"d", true}, {"c", "é"}}}};
  second.remote_ip = "10.0.0.5";
  second.request_id = ndd::core::Uuid::random_v4();
  clock.advance(123ms);
  ASSERT_TRUE(run(log->write_security_event_durably(second)));
  auto third = event(sec::SecurityEventType::AuthLoginFailure);
  third.remote_ip = "::1";
  // Adds 789 ns below the microsecond, which the column cannot hold. Had the hash been taken over
  // the finer value, a verifier reading the row back could not reproduce it.
  clock.set(at(2024, 5, 1, 10, 20, 30, 123456) + 789ns);
  ASSERT_TRUE(run(log->write_security_event_durably(third)));

  const auto rows = h_->rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, 1);
  // A fixed literal pins the text format independently of the code that builds it. The text in the
  // message shows the nine places, with user and details empty here and no fraction in a time on
  // the full second.
  EXPECT_EQ(rows[0].record_hash, "154af47b3eb702bda4abb4ef898a08b0202a0b8c58c43322c8f33640170f084c")
      << "GENESIS|1|2024-05-01T10:20:30+00:00|auth.logout|auth|info||success|";
  EXPECT_EQ(rows[0].category_id, 1);
  EXPECT_EQ(rows[0].severity_id, 6);
  EXPECT_EQ(rows[0].event_uuid.version(), 4);
  // The first place is the previous row's stored hash, which is what links the rows. The username,
  // address and request id set on this event do not appear, so they are stored but not covered by
  // the hash.
  const auto text = fmt::format("{}|{}|2024-05-01T10:20:30.123+00:00|vm.started|vm|info|7|failure|{}",
                                *rows[0].record_hash, rows[1].id, R"({"a":{"c":"é","d":true},"b":1})");
  EXPECT_EQ(rows[1].record_hash, seclog_test::sha256_hex(text)) << text;
  EXPECT_EQ(rows[1].ts, sec::truncate_to_micros(at(2024, 5, 1, 10, 20, 30, 123000)));
  EXPECT_EQ(rows[1].username, "alice");
  EXPECT_EQ(rows[1].request_id, second.request_id);
  // An address given without a mask comes back with the full host prefix, 32 bits for IPv4 and 128
  // for IPv6.
  EXPECT_EQ(rows[1].remote_ip->to_string(), "10.0.0.5/32");
  EXPECT_EQ(rows[2].ts.time_since_epoch() % 1s, 123456us) << "stored to the microsecond, the rest dropped";
  EXPECT_EQ(rows[2].remote_ip->to_string(), "::1/128");
  EXPECT_TRUE(h_->chain_intact());
}

// An unknown type is stored with the fallback ids, and hashed with the codes of those ids, as
// any verifier reads them back: no false break.
TEST_F(Writer, FallbackClassificationVerifies) {
  // Takes the type's row away so that its lookup finds nothing; the event itself must still be
  // stored.
  h_->exec("DELETE FROM security.security_event_type WHERE code = 'disk.led'");
  auto log = h_->make();
  ScopedCapture capture(Level::Warn);
  ASSERT_TRUE(run(log->write_security_event_durably(event(sec::SecurityEventType::DiskLed))));
  // A known type follows, so the check also covers a row that is chained onto the one with
  // fallback ids.
  ASSERT_TRUE(run(log->write_security_event_durably(event(sec::SecurityEventType::DiskUsed))));
  EXPECT_EQ(capture.with_message("Unknown security event type 'disk.led', using defaults").size(), 1u);
  const auto rows = h_->rows();
  EXPECT_EQ(rows[0].category_id, 3);
  EXPECT_EQ(rows[0].severity_id, 6);
  EXPECT_TRUE(h_->chain_intact());
}

// Emitted events and durable writes from several threads at once form one chain: every row is
// chained to the row before it, none shares a predecessor.
TEST_F(Writer, ConcurrentWritersBuildOneChain) {
  // Both ways into the log run at once, the queue's single writer and the durable calls made
  // directly by the threads. They have to take turns at the chain's end, or two rows would be
  // hashed over the same predecessor.
  auto log = h_->make();
  ASSERT_TRUE(log->set_security_event_sender(log->spawn_security_event_writer()));
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  std::atomic<int> durable_ok{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads already run. The rest is
    // captured by reference and outlives them thanks to the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto e = event(sec::SecurityEventType::VmStarted);
        e.user_id = t * 100 + i;
        // The emit gets its copy first; the durable write then moves the event away, so the two
        // calls cannot be swapped as they stand.
        log->emit_security_event(e);
        if (run(log->write_security_event_durably(std::move(e)))) ++durable_ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(durable_ok.load(), kThreads * kEach);
  // Four threads times ten rounds give 40 durable rows plus 40 emitted ones, 80 in all. The
  // durable ones are stored when the threads end, but the emitted ones may still be queued.
  ASSERT_TRUE(wait_until([&] { return h_->count() == 2 * kThreads * kEach; }));
  EXPECT_TRUE(h_->chain_intact());
  EXPECT_EQ(h_->scalar("SELECT count(DISTINCT record_hash) FROM security.security_event_log"),
            std::to_string(2 * kThreads * kEach));
  EXPECT_EQ(log->dropped_events(), 0u);
}

TEST_F(Writer, EventsWithoutAWriterAreCountedAndLogged) {
  auto log = h_->make();
  ScopedCapture capture(Level::Error);
  log->emit_security_event(event(sec::SecurityEventType::AuthLogout));
  EXPECT_EQ(capture.with_message("Security event sender not initialized or already closed").size(), 1u);
  EXPECT_EQ(log->dropped_events(), 1u);

  auto sender = log->spawn_security_event_writer();
  ASSERT_TRUE(sender);
  // A second spawn returns an empty sender instead of starting a rival writer.
  EXPECT_FALSE(log->spawn_security_event_writer()) << "one writer per log";
  ASSERT_TRUE(log->set_security_event_sender(sender));
  auto again = log->set_security_event_sender(sender);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Security event sender already set");
  // Gives up the test's own copy, leaving the one installed in the log.
  sender = {};
  log->emit_security_event(event(sec::SecurityEventType::AuthLogout));
  EXPECT_TRUE(run(log->flush_writer(10s)));
  EXPECT_EQ(h_->count(), 1);
  // The flush has closed the slot for good, so a later event meets the same refusal as one emitted
  // before any writer existed: logged, and counted as the second drop.
  log->emit_security_event(event(sec::SecurityEventType::AuthLogout));
  EXPECT_EQ(capture.with_message("Security event sender not initialized or already closed").size(), 2u);
  EXPECT_EQ(log->dropped_events(), 2u);
}

// The writer keeps what was queued when the slot closes and ends once it is written.
TEST_F(Writer, ClosingTheSlotDrainsTheQueue) {
  auto log = h_->make();
  ASSERT_TRUE(log->set_security_event_sender(log->spawn_security_event_writer()));
  ScopedCapture capture(Level::Info);
  // Appends wait for this lock, so the events are certain to be unwritten when the slot closes.
  HeldLock chain(h_->url(), "security_event_chain");
  for (int i = 0; i < 5; ++i) log->emit_security_event(event(sec::SecurityEventType::AuthLogout));
  log->close_security_event_sender();
  // Gives the writer time to act, so that a count of 0 shows it is really held up and has not
  // merely been slow to start.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h_->count(), 0) << "the chain lock holds the writer";
  chain.release();
  EXPECT_TRUE(run(log->wait_for_writer(15s)));
  EXPECT_EQ(h_->count(), 5);
  EXPECT_EQ(capture.with_message("Security event writer task finished (channel closed)").size(), 1u);
  EXPECT_TRUE(h_->chain_intact());
}

// A full queue refuses the event: counted and logged, never silently lost.
TEST_F(Writer, FullQueueDropsLoudly) {
  auto log = h_->make({.queue_capacity = 2});
  ASSERT_TRUE(log->set_security_event_sender(log->spawn_security_event_writer()));
  ScopedCapture capture(Level::Error);
  HeldLock chain(h_->url(), "security_event_chain");
  log->emit_security_event(event(sec::SecurityEventType::AuthLogout));
  // The first event has to leave the queue before more are sent. If it still took one of the two
  // places, two of the next three events would be refused instead of one.
  ASSERT_TRUE(wait_until([&] { return log->queued_events() == 0; })) << "the writer holds the first event";
  // Two events fill the queue and the third is refused. With the one already in the writer's
  // hands, three rows are stored after the release.
  for (int i = 0; i < 3; ++i) log->emit_security_event(event(sec::SecurityEventType::AuthLogout));
  EXPECT_EQ(log->dropped_events(), 1u);
  EXPECT_EQ(capture.with_message("Security event queue full (2 events waiting), event auth.logout dropped (1 dropped in total)")
                .size(),
            1u);
  chain.release();
  ASSERT_TRUE(wait_until([&] { return h_->count() == 3; }));
}

// A failed append is tried again after a pause; only after the last try is the event given up,
// counted and logged.
TEST_F(Writer, FailedAppendsAreRetriedThenCounted) {
  auto log = h_->make({.append_attempts = 3, .retry_backoff = 200ms});
  ASSERT_TRUE(log->set_security_event_sender(log->spawn_security_event_writer()));
  ScopedCapture capture(Level::Warn);
  h_->exec("ALTER TABLE security.security_event_log RENAME TO event_log_away");
  log->emit_security_event(event(sec::SecurityEventType::AuthLogout));
  // The table may come back only after the first try has failed, or no retry would be tested. The
  // 200 ms pause and the two tries left give the rename time to take effect.
  ASSERT_TRUE(wait_until([&] { return lines(capture, "Security event write attempt 1 of 3 failed: ") == 1; }));
  h_->exec("ALTER TABLE security.event_log_away RENAME TO security_event_log");
  ASSERT_TRUE(wait_until([&] { return h_->count() == 1; }));
  EXPECT_EQ(log->dropped_events(), 0u);

  h_->exec("ALTER TABLE security.security_event_log RENAME TO event_log_away");
  log->emit_security_event(event(sec::SecurityEventType::AuthLogout));
  // The counter moves before the line is logged: wait for both.
  const std::string dropped = "Security event auth.logout dropped after 3 attempts (1 dropped in total)";
  ASSERT_TRUE(wait_until([&] { return log->dropped_events() == 1 && !capture.with_message(dropped).empty(); }));
  // Exactly one such line although two events met errors: the first event recovered, so its failed
  // try is logged as an attempt and not as a failed write. Reading the previous hash is where the
  // append first meets the missing table.
  EXPECT_EQ(lines(capture, "Failed to write security event: Security log DB error: read prev_hash: "), 1u);
  EXPECT_EQ(capture.with_message(dropped).size(), 1u);
  h_->exec("ALTER TABLE security.event_log_away RENAME TO security_event_log");
}

TEST_F(Writer, DurableWriteBounds) {
  struct Case {
    const char* name;
    std::uint64_t timeout_secs;
    bool hold_chain;
    bool no_pool;
    std::optional<std::string> error;
  };
  // A bound too large for the clock means waiting without a limit, not a wrapped deadline in the
  // past. Zero is a real bound and expires at once. The last three cases differ in cause but share
  // one message prefix and one error code, so a caller can treat them alike.
  const Case cases[] = {
      {"written in time", 2, false, false, std::nullopt},
      {"no time-out when the bound does not fit the clock", std::numeric_limits<std::uint64_t>::max(), false, false,
       std::nullopt},
      {"zero seconds", 0, false, false, "intent audit not recorded: durable write timed out after 0s"},
      {"chain lock held", 1, true, false, "intent audit not recorded: durable write timed out after 1s"},
      {"no security pool", 2, false, true,
       "intent audit not recorded: Security log DB error: Database error: Security PostgreSQL pool not initialized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument edits the dependencies before the log is built. Resetting the pool there
    // affects this log alone; the harness can still count rows.
    auto log = h_->make({}, [&](sec::SecurityLogDeps& d) {
      d.intent_write_timeout_secs = c.timeout_secs;
      if (c.no_pool) d.pool.reset();
    });
    // The cases share one database and the successful ones add rows, so the counts are compared
    // with the number found here and not with fixed values.
    const auto before = h_->count();
    std::optional<HeldLock> chain;
    if (c.hold_chain) chain.emplace(h_->url(), "security_event_chain");
    const auto started = std::chrono::steady_clock::now();
    auto written = run(log->write_security_event_durably(event(sec::SecurityEventType::AuthLogout)));
    const auto took = std::chrono::steady_clock::now() - started;
    // Released before the rows are counted, because a write reported as timed out must not slip
    // its row in once the lock is free.
    if (chain) chain->release();
    if (!c.error) {
      ASSERT_TRUE(written) << written.error().message();
      EXPECT_EQ(h_->count(), before + 1);
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), *c.error);
    EXPECT_EQ(written.error().code(), -503);
    EXPECT_LT(took, std::chrono::seconds(c.timeout_secs) + 3s) << "bounded";
    EXPECT_EQ(h_->count(), before) << "nothing written";
  }
}

// After the archive has removed every row, the next row continues from the anchor it stored.
TEST_F(Writer, EmptyLogContinuesFromTheAnchor) {
  const std::string anchor(64, 'a');
  // Stored before the first write, since the anchor is what an append into an empty log takes as
  // its previous hash.
  h_->exec("INSERT INTO security.archive_settings (key, value) VALUES "
           "('security_log_chain_anchor_id', '41'), ('security_log_chain_anchor_hash', '" + anchor + "')");
  auto log = h_->make();
  ASSERT_TRUE(run(log->write_security_event_durably(event(sec::SecurityEventType::AuthLogout))));
  ASSERT_TRUE(run(log->write_security_event_durably(event(sec::SecurityEventType::AuthLogout))));
  EXPECT_TRUE(h_->chain_intact(anchor));
  // Without this check the test would not show that the anchor was used: the same rows must fail
  // when verified from GENESIS.
  EXPECT_FALSE(h_->chain_intact("GENESIS"));
}

// The flush at shutdown is bounded; what it could not write is counted and logged.
TEST_F(Writer, FlushGivesUpWithinItsBound) {
  auto log = h_->make();
  ASSERT_TRUE(log->set_security_event_sender(log->spawn_security_event_writer()));
  ScopedCapture capture(Level::Warn);
  // Keeps the writer stuck on its first event, so the flush cannot succeed however fast the
  // machine is.
  HeldLock chain(h_->url(), "security_event_chain");
  for (int i = 0; i < 3; ++i) log->emit_security_event(event(sec::SecurityEventType::AuthLogout));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(log->flush_writer(1s)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  const auto timed_out = capture.with_message("Security event writer flush timed out after 1s");
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0].target, "nivaro_dedezu_dispatcher::dispatcher");
  // All three count as lost, including the one the writer had already taken from the queue and was
  // waiting to append.
  EXPECT_EQ(capture.with_message("3 security events were not written before shutdown (3 dropped in total)").size(), 1u);
  EXPECT_EQ(log->dropped_events(), 3u);
  chain.release();
}

}  // namespace
