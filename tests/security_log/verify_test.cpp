// Verification of the hash chain: clean chains pass, every kind of damage is reported at the
// right row, several workers share the ranges, one run at a time, and a shutdown stops a run
// within its bound.
#include <thread>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "security_log/security_log.hpp"
#include "db/entities/security/settings.hpp"
#include "db/tx.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/held_table.hpp"
#include "support/run.hpp"

namespace {

namespace sec = ndd::security_log;
namespace ent = ndd::db::entities::security;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nivaro_test::run;
using seclog_test::LogHarness;
using seclog_test::wait_until;
using namespace std::chrono_literals;

using nivaro_test::HeldTable;

// Appends one event after another, so on a fresh log event i lands in row i + 1. The damage cases
// rely on that: row 10 holds user_id 9 and details n = 9, which is why setting 1000 or 99 there is
// a real change. A failed ASSERT_TRUE only leaves this helper, not the calling test.
void write_events(sec::SecurityLog& log, int n) {
  for (int i = 0; i < n; ++i) {
    sec::SecurityEvent e;
    e.event_type = i % 2 ? sec::SecurityEventType::VmStarted : sec::SecurityEventType::AuthLoginSuccess;
    e.user_id = i;
    e.details = nlohmann::json{{"n", i}, {"text", "x"}};
    auto written = run(log.write_security_event_durably(std::move(e)));
    ASSERT_TRUE(written) << written.error().message();
  }
}

// Reads the row in a transaction of its own. The result has two layers, a failed transaction and a
// missing row, and both throw, so callers can use the returned row without checking it.
ent::SecurityChainVerificationRow run_row(LogHarness& h, std::int64_t id) {
  auto row = run(h.pool().tx([&](ndd::db::Tx& tx) { return ent::fetch_chain_verification(tx, id); }));
  if (!row || !*row) throw std::runtime_error("no verification row");
  return **row;
}

// Starts a run and waits for it to end; the run's row.
ent::SecurityChainVerificationRow verify(LogHarness& h, sec::SecurityLog& log) {
  auto started = run(log.start_verification(1, std::string("admin")));
  // The outer layer is a failed start, the inner one a start that planned nothing because the log
  // is empty. Callers must therefore write events first.
  if (!started || !*started) throw std::runtime_error("no run started");
  if (!run(log.wait_for_verification(60s))) throw std::runtime_error("run did not end");
  // The row returned by the start is a snapshot with status Running, so the final status and
  // counters have to be read again by id.
  return run_row(h, (*started)->id);
}

TEST(Verification, CleanChainCompletes) {
  LogHarness h("seclog_verify_ok");
  auto log = h.make();
  write_events(*log, 30);
  // Opened before the run starts, because the completion line is logged by the background run and
  // may come at any moment after that.
  ScopedCapture capture(Level::Info);
  auto started = run(log->start_verification(1, std::string("admin")));
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(*started);
  EXPECT_EQ((*started)->status, ent::kVerificationRunning);
  EXPECT_EQ((*started)->total_records, 30);
  // Thirty rows fit into one worker's share under the default settings, so the single chunk is as
  // large as the whole log.
  EXPECT_EQ((*started)->num_workers, 1);
  EXPECT_EQ((*started)->chunk_size, 30);
  EXPECT_EQ((*started)->initiator, 1);
  EXPECT_EQ((*started)->started_by_name, "admin");
  ASSERT_TRUE(run(log->wait_for_verification(60s)));
  const auto row = run_row(h, (*started)->id);
  EXPECT_EQ(row.status, ent::kVerificationCompleted);
  EXPECT_EQ(row.checked_records, 30);
  EXPECT_TRUE(row.completed_at);
  EXPECT_FALSE(row.broken_id);
  // An ended run gives up its place as the current one, which is what lets another run start. The
  // stop further down then finds nothing left to cancel and still reports a clean stop.
  EXPECT_EQ(log->current_verification(), nullptr);
  EXPECT_EQ(capture.with_message(fmt::format("Verification {} completed successfully: 30 records checked", row.id)).size(), 1u);
  run(log->stop_verification_task());
  EXPECT_EQ(capture.with_message("Verification task stopped cleanly").size(), 1u);
}

// Each kind of damage is a break at the row it shows in; the rows before it are counted, and the
// break is itself recorded as a security event.
TEST(Verification, DamageIsReportedAtItsRow) {
  // broken_id is the row the break must be reported at, and checked is the number of rows that
  // verified before it.
  struct Case {
    const char* name;
    const char* sql;
    std::int64_t broken_id;
    std::int64_t checked;
  };
  // A changed column breaks its own row, because the recomputed hash no longer matches the stored
  // one. A deleted row shows one row later: row 11 was hashed over row 10's hash but is now
  // checked against row 9's, so the break is at 11 while the count stays at 9. Damage to row 1
  // leaves nothing verified, hence 0.
  const Case cases[] = {
      {"changed details", "UPDATE security.security_event_log SET details = '{\"n\":99,\"text\":\"x\"}' WHERE id = 10", 10, 9},
      {"changed user", "UPDATE security.security_event_log SET user_id = 1000 WHERE id = 10", 10, 9},
      {"changed time", "UPDATE security.security_event_log SET ts = ts + interval '1 microsecond' WHERE id = 10", 10, 9},
      {"changed severity", "UPDATE security.security_event_log SET severity_id = 1 WHERE id = 10", 10, 9},
      {"changed hash", "UPDATE security.security_event_log SET record_hash = repeat('0', 64) WHERE id = 10", 10, 9},
      {"deleted row", "DELETE FROM security.security_event_log WHERE id = 10", 11, 9},
      {"NULL hash",
       "ALTER TABLE security.security_event_log ALTER COLUMN record_hash DROP NOT NULL;"
       "UPDATE security.security_event_log SET record_hash = NULL WHERE id = 10",
       10, 9},
      {"first row against GENESIS", "UPDATE security.security_event_log SET result = 'failure' WHERE id = 1", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The SQL above addresses rows by id, so each case needs a log whose ids start at 1 again and
    // which carries no damage from the case before.
    LogHarness h("seclog_verify_break");
    auto log = h.make();
    // An emitted event reaches the table only through an installed writer; without one it would be
    // dropped and the wait for the break event below would fail.
    ASSERT_TRUE(log->set_security_event_sender(log->spawn_security_event_writer()));
    write_events(*log, 20);
    h.exec(c.sql);
    ScopedCapture capture(Level::Warn);
    const auto row = verify(h, *log);
    EXPECT_EQ(row.status, ent::kVerificationChainBroken);
    EXPECT_EQ(row.broken_id, c.broken_id);
    EXPECT_EQ(row.checked_records, c.checked);
    EXPECT_EQ(capture.with_message(fmt::format("Verification {} found chain break at record id={}", row.id, c.broken_id))
                  .size(),
              1u);
    auto mismatch = capture.with_message("Hash chain mismatch — dumping all hash input fields");
    ASSERT_EQ(mismatch.size(), 1u);
    EXPECT_EQ(nivaro_observability::testing::value_as<std::int64_t>(mismatch[0].field("id")), c.broken_id);
    // The event's row may be stored after the run has ended, so it is awaited rather than read
    // once.
    ASSERT_TRUE(wait_until([&] { return h.count("event_type = 'integrity.log_chain_broken'") == 1; }));
    // The comparison is on the stored text, so key order and the absence of spaces count as well
    // as the values. The doubled braces are fmt's escape for single ones.
    EXPECT_EQ(h.scalar("SELECT details::text FROM security.security_event_log WHERE event_type = 'integrity.log_chain_broken'"),
              fmt::format("{{\"broken_at_id\":{},\"checksum_algorithm\":\"SHA-256\"}}", c.broken_id));
  }
}

TEST(Verification, SeveralWorkersShareTheChain) {
  LogHarness h("seclog_verify_workers");
  // With 10 rows per worker, 40 rows give four ranges: 1 to 10, 11 to 20, 21 to 30 and 31 to 40.
  auto log = h.make({.rows_per_worker = 10});
  write_events(*log, 40);
  auto clean = verify(h, *log);
  EXPECT_EQ(clean.num_workers, 4);
  EXPECT_EQ(clean.chunk_size, 10);
  EXPECT_EQ(clean.status, ent::kVerificationCompleted);
  EXPECT_EQ(clean.checked_records, 40);

  // Breaks in the third and the fourth range: the lower slot's row is the run's, whichever worker
  // finds its break first (here the fourth, at the first row of its range).
  h.exec("UPDATE security.security_event_log SET result = 'x' WHERE id IN (29, 31)");
  // The order in which workers finish can differ from run to run, so the same damage is verified
  // three times. Row 29 is the ninth of its range, so the third worker has eight good rows to pass
  // first, while the fourth fails at once on row 31.
  for (int i = 0; i < 3; ++i) {
    auto broken = verify(h, *log);
    EXPECT_EQ(broken.status, ent::kVerificationChainBroken);
    EXPECT_EQ(broken.broken_id, 29);
  }
}

TEST(Verification, OneRunAtATime) {
  LogHarness h("seclog_verify_once");
  auto log = h.make();
  write_events(*log, 5);
  // The run stops at its dictionaries while the category table is held.
  HeldTable held(h.url(), "security.event_category");
  auto first = run(log->start_verification(std::nullopt, std::nullopt));
  ASSERT_TRUE(first && *first);
  auto current = log->current_verification();
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->id, (*first)->id);
  ASSERT_EQ(current->slots.size(), 1u);
  // Workers begin after the dictionaries are loaded, so a run blocked there has its slot laid out
  // but still pending. This also proves that the first run is alive when the second start is
  // refused.
  EXPECT_EQ(current->slots[0]->current_state(), sec::WorkerSlotState::Pending);
  auto second = run(log->start_verification(std::nullopt, std::nullopt));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Verification already running");
  EXPECT_EQ(second.error().code(), -11201);
  // Must come before the wait, since the run cannot get past the category table until the lock is
  // gone.
  held.release();
  ASSERT_TRUE(run(log->wait_for_verification(60s)));
  EXPECT_EQ(run_row(h, (*first)->id).status, ent::kVerificationCompleted);
}

TEST(Verification, EmptyLogPlansNothing) {
  LogHarness h("seclog_verify_empty");
  auto log = h.make();
  auto started = run(log->start_verification(1, std::nullopt));
  ASSERT_TRUE(started) << started.error().message();
  // An empty log is no error: the start succeeds with an empty optional, and no run row is
  // inserted.
  EXPECT_FALSE(*started);
  EXPECT_EQ(h.scalar("SELECT count(*) FROM security.chain_verification"), "0");
}

// The shutdown cancels the run through its token; the run records itself as failed.
TEST(Verification, ShutdownCancelsTheRun) {
  LogHarness h("seclog_verify_cancel");
  auto log = h.make();
  log->set_verification_shutdown_token(sec::CancellationToken());
  write_events(*log, 5);
  auto held = std::make_unique<HeldTable>(h.url(), "security.event_category");
  auto started = run(log->start_verification(std::nullopt, std::nullopt));
  ASSERT_TRUE(started && *started);
  ScopedCapture capture(Level::Info);
  // The stop blocks this thread, so another one has to free the table. The 300 ms pause lets the
  // cancel request arrive while the run is still blocked, and stays far below the 10 s bound, so
  // the run ends as cancelled and not as timed out.
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    held->release();
  });
  run(log->stop_verification_task(10s));
  // The thread uses held by reference and a joinable std::thread must not be destroyed, so it is
  // joined before the checks.
  releaser.join();
  EXPECT_EQ(capture.with_message("Verification task stopped cleanly").size(), 1u);
  EXPECT_EQ(capture.with_message(fmt::format("Verification {} failed: Shutdown requested", (*started)->id)).size(), 1u);
  const auto row = run_row(h, (*started)->id);
  EXPECT_EQ(row.status, ent::kVerificationFailed);
  EXPECT_TRUE(row.completed_at);
  EXPECT_EQ(log->current_verification(), nullptr);
}

// A run that does not end within the bound is left behind; the next start-up fails its row.
TEST(Verification, ShutdownWaitIsBoundedAndTheNextStartRecovers) {
  LogHarness h("seclog_verify_bound");
  auto log = h.make();
  log->set_verification_shutdown_token(sec::CancellationToken());
  write_events(*log, 5);
  // Declared outside the block because the run's row is looked up again after the table lock is
  // gone.
  std::int64_t id = 0;
  {
    HeldTable held(h.url(), "security.event_category");
    auto started = run(log->start_verification(std::nullopt, std::nullopt));
    ASSERT_TRUE(started && *started);
    id = (*started)->id;
    ScopedCapture capture(Level::Warn);
    const auto begun = std::chrono::steady_clock::now();
    run(log->stop_verification_task(1s));
    // The margin over the 1 s bound allows for a slow machine, yet still catches a stop that waits
    // for the table.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    EXPECT_EQ(capture.with_message("Verification task shutdown timed out after 1s").size(), 1u);
    // The table is still held here, so the run has to end without ever getting its lock. Waiting
    // for that inside the block keeps the run from completing normally once the lock goes.
    ASSERT_TRUE(run(log->wait_for_verification(10s))) << "the cancelled run ends";
  }
  EXPECT_EQ(run_row(h, id).status, ent::kVerificationRunning) << "left for the next start-up";

  // A second log on the same database plays the part of the restarted process: it knows of the run
  // only through the row left as Running.
  auto next = h.make();
  ScopedCapture capture(Level::Warn);
  run(next->recover_stale_verifications());
  EXPECT_EQ(capture.with_message(fmt::format("Found stale verification id={} with status=Running at startup, marking as failed", id))
                .size(),
            1u);
  const auto row = run_row(h, id);
  EXPECT_EQ(row.status, ent::kVerificationFailed);
  EXPECT_TRUE(row.completed_at);
}

// One worker on its own: a range without a row below it leaves its first row uncompared; slot 0
// expects the anchor it is given.
TEST(Verification, ChunkStartsFromItsPredecessor) {
  LogHarness h("seclog_verify_chunk");
  auto log = h.make();
  write_events(*log, 6);
  // Stored rows carry category and severity ids while the hash text takes their codes, so the
  // worker needs both maps to rebuild the text.
  auto dict = std::make_shared<sec::VerificationDictionaries>();
  for (const auto& c : *run(h.pool().tx([](ndd::db::Tx& tx) { return ent::fetch_event_categories(tx); })))
    dict->categories[c.id] = c.code;
  for (const auto& s : *run(h.pool().tx([](ndd::db::Tx& tx) { return ent::fetch_event_severities(tx); })))
    dict->severities[s.id] = s.code;
  struct Case {
    const char* name;
    std::int64_t from, to;
    bool is_first;
    std::optional<std::string> given;
    sec::WorkerOutcome::Kind kind;
    std::int64_t checked;
    std::size_t warnings;
  };
  // The log holds rows 1 to 6. Range 3 to 6 starts from row 2's hash and checks 4 rows. Range 1 to
  // 6 without the first flag has no row below, so row 1 is counted but not compared, with one
  // warning. With the flag and no anchor given it starts from GENESIS; a wrong anchor breaks at
  // row 1 with 0 checked.
  const Case cases[] = {
      {"middle range chains from the row below", 3, 6, false, std::nullopt, sec::WorkerOutcome::Kind::Completed, 4, 0},
      {"no row below: first row left uncompared", 1, 6, false, std::nullopt, sec::WorkerOutcome::Kind::Completed, 6, 1},
      {"slot 0 from GENESIS", 1, 6, true, std::nullopt, sec::WorkerOutcome::Kind::Completed, 6, 0},
      {"slot 0 from a wrong anchor", 1, 6, true, std::string(64, 'f'), sec::WorkerOutcome::Kind::ChainBroken, 0, 0},
      {"empty range", 100, 200, false, std::nullopt, sec::WorkerOutcome::Kind::Completed, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that the slot's counter starts from zero and no state carries
    // over.
    auto current = std::make_shared<sec::CurrentVerification>();
    current->slots.push_back(std::make_unique<sec::VerificationWorkerSlot>());
    current->slots[0]->index = 1;
    ScopedCapture capture(Level::Warn);
    auto outcome = run(sec::verify_chunk({h.pool(), dict, current, 0, c.from, c.to, c.is_first, c.given,
                                          sec::CancellationToken()}));
    EXPECT_EQ(outcome.kind, c.kind) << outcome.text;
    EXPECT_EQ(current->slots[0]->checked_records.load(), c.checked);
    EXPECT_EQ(capture.with_message("no predecessor below chunk start — the chunk's first record is left uncompared, "
                                   "the rest chains from its own stored hash")
                  .size(),
              c.warnings);
  }
  // A cancelled token stops the worker before its first row.
  sec::CancellationToken cancelled;
  // Cancelled before the call, so the outcome does not depend on timing. The worker must report it
  // twice, in its outcome and in its slot's state.
  cancelled.cancel();
  auto current = std::make_shared<sec::CurrentVerification>();
  current->slots.push_back(std::make_unique<sec::VerificationWorkerSlot>());
  auto outcome = run(sec::verify_chunk({h.pool(), dict, current, 0, 1, 6, true, std::nullopt, cancelled}));
  EXPECT_EQ(outcome.kind, sec::WorkerOutcome::Kind::Cancelled);
  EXPECT_EQ(current->slots[0]->current_state(), sec::WorkerSlotState::Cancelled);
}

}  // namespace
