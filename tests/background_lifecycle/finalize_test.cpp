// The asynchronous time-out: the finaliser's compensation and its guards, the tick's choice of
// rows (age, progress, owner, batch), the store clean-up's finalisation and the orphan path (whose
// request it may finish).
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "callbacks/shared/orphan.hpp"
#include "config/config.hpp"
#include "db/entities/api_request/journal.hpp"
#include "fixture.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/run.hpp"

namespace lifecycle_test {
namespace {

namespace journal = ndd::db::entities::api_request;
namespace background = ndd::background;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nivaro_observability::testing::value_as;
using nivaro_test::run;

// The target the finaliser's WARN line has to carry, compared as a whole string in the first test.
constexpr const char* kLogTarget = "nivaro_dedezu_dispatcher::dispatcher::async_timeout";
// Both constants are texts built by outcome(): the replied flag, process_result and the error
// message, separated by spaces. A timed-out row therefore reads "true -9706 ..." and an untouched
// one "false - -", which lets a single comparison cover all three columns.
constexpr const char* kTimedOut = "true -9706 Async operation timed out: no agent reply";
constexpr const char* kOpen = "false - -";

// Gives the tests two ways into the time-out. finalize() hands one chosen row straight to the
// finaliser and so bypasses the choice by age, progress and owner, while tick() goes through that
// choice first.
class Finalize : public LifecycleTest {
 protected:
  // The open journal row as the scans hand it out.
  journal::UnrepliedRequest row_of(const std::string& rpc_id) {
    // The parse result is dereferenced at once, so rpc_id has to be a valid UUID. Ids from
    // open_request() are.
    auto rows = run(pool().tx(
        [&](ndd::db::Tx& tx) { return journal::fetch_unreplied_by_ids(tx, {*ndd::core::Uuid::parse(rpc_id)}); }));
    EXPECT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(rows->size(), 1u);
    // The checks above do not stop the test, so an empty result falls back to a default row
    // instead of reading front() of an empty vector.
    return rows->empty() ? journal::UnrepliedRequest{} : rows->front();
  }
  // The row is read anew on each call. A test that needs the finaliser to work from an outdated
  // row has to take row_of() itself before changing the journal and then call
  // finalize_stale_request directly.
  void finalize(const std::string& rpc_id, background::FinalizeReason reason = background::FinalizeReason::AgentTimeout) {
    const auto deps = this->deps();
    const auto row = row_of(rpc_id);
    run(background::finalize_stale_request(deps, pool(), row, reason));
  }
  // Runs as "me" by default, which is also the default claim of OpenRow, so a row opened with
  // defaults belongs to the ticking instance.
  void tick(std::string instance = "me") {
    const auto deps = timeout_deps(std::move(instance));
    run(background::async_timeout_tick(deps));
  }
  // A job of `rpc_id` as a method that relayed a command leaves it.
  ndd::stores::JobRecord job_of(const std::string& rpc_id) {
    // No VM id or lock flag is set here. Tests that need them fill them in before put_job().
    return {.rpc_id = rpc_id, .method = "vms-stop", .reply_to = "client-q", .sync = true, .required = 1};
  }
};

// Sets up all that the compensation has to undo: a locked VM, a job saying the request took that
// lock, the earlier admin status in job.internal, and store rows of both the request and a
// dependent command. After one finalisation the journal, the published reply, the lock, the revert
// call and the store are checked in turn.
TEST_F(Finalize, TimesOutAndUndoesWhatTheRequestDid) {
  const auto id = open_request({.method = "vms-stop", .params = {{"params", {{"vm_id", 40}}}}});
  add_vm(40, true, 1);
  auto job = job_of(id);
  job.vm_id = 40;
  job.vm_locked = true;
  job.internal = R"({"prev_admin_status":3,"prev_node":null})";
  put_job(job);
  ASSERT_TRUE(run(stores().vi().upsert({.rpc_id = id, .method = "vms-stop", .vm_id = 40})));
  // The child has no journal row of its own and is tied to the request by upper_id alone, so its
  // removal shows that the clean-up follows that link.
  ASSERT_TRUE(run(stores().vi().upsert({.rpc_id = "child", .method = "vms-stop", .upper_id = id})));

  ScopedCapture cap(Level::Trace);
  finalize(id);

  EXPECT_EQ(outcome(id), kTimedOut) << "marked replied once the client had the answer";
  // One expected value serves both the stored response and the published body, so the client and
  // the journal have to hold the same error.
  const json expected = ndd::jsonrpc::json_rpc_error_value(id, -9706, "Async operation timed out: no agent reply");
  EXPECT_EQ(json::parse(scalar("SELECT response::text FROM management.api_request WHERE id = '" + id + "'")),
            expected);
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0].reply_to, "client-q");
  EXPECT_EQ(published_[0].correlation_id, id);
  EXPECT_EQ(published_[0].body, expected);
  EXPECT_FALSE(vm_locked(40));
  ASSERT_EQ(reverted_.size(), 1u);
  EXPECT_EQ(reverted_[0].internal, job.internal);
  EXPECT_EQ(reverted_[0].context, "async_timeout");
  EXPECT_EQ(reverted_[0].vm_id, 40);
  EXPECT_EQ(reverted_[0].speculative, 1);
  EXPECT_FALSE(has_store_rows(id));
  EXPECT_FALSE(has_store_rows("child")) << "a dependent command goes with its request";
  // The finaliser works under the request's reply lock. No entry for it may stay behind, or the
  // lock table would grow with each finished request.
  EXPECT_EQ(locks().size(), 0u);

  const auto warn = cap.with_message("async_timeout: finalized stale async request");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, Level::Warn);
  EXPECT_EQ(warn[0].target, kLogTarget);
  EXPECT_EQ(value_as<std::string>(warn[0].field("rpc_id")), id);
  EXPECT_EQ(value_as<std::string>(warn[0].field("method")), "vms-stop");
  // 21601 is the default age of OpenRow. It can be compared exactly because the stores' clock
  // stands still during a test.
  EXPECT_EQ(value_as<std::int64_t>(warn[0].field("age_secs")), 21601);
  EXPECT_EQ(value_as<std::string>(warn[0].field("reason")), "agent_timeout");
}

// Only a lock the request took itself is released; the VM id comes from the VM agent record, the
// job or the request's parameters, and only a 32-bit JSON integer counts.
TEST_F(Finalize, UnlocksOnlyALockTheRequestTook) {
  struct Case {
    const char* name;
    json params;
    bool job;
    bool job_locked;
    bool vm_exists;
    bool locked_after;
    const char* debug;  // the one line about the lock; nullptr: none
  };
  // Two kinds of refusal are told apart by their log line: an id that was found but whose lock is
  // not the request's, and no usable id at all. The text "41" names the VM that exists, so
  // converting it would produce the first line instead of the expected second. 4294967296 is 2^32
  // and would become 0 if it were cut to 32 bits.
  const Case cases[] = {
      {"job took the lock", {{"params", {{"vm_id", 41}}}}, true, true, true, false, nullptr},
      {"job found it locked", {{"params", {{"vm_id", 41}}}}, true, false, true, true,
       "async_timeout: vm lock not taken by this request, unlock skipped"},
      {"no job, id in params", {{"params", {{"vm_id", 41}}}}, false, false, true, true,
       "async_timeout: vm lock not taken by this request, unlock skipped"},
      {"id 4.5", {{"params", {{"vm_id", 4.5}}}}, false, false, true, true, "async_timeout: no vm_id resolved, unlock skipped"},
      {"id text", {{"params", {{"vm_id", "41"}}}}, false, false, true, true, "async_timeout: no vm_id resolved, unlock skipped"},
      {"id beyond 32 bits", {{"params", {{"vm_id", 4294967296LL}}}}, false, false, true, true,
       "async_timeout: no vm_id resolved, unlock skipped"},
      {"VM gone", {{"params", {{"vm_id", 41}}}}, true, true, false, false, "async_timeout: vm already removed, unlock skipped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse VM id 41, so the previous row has to go before the next insert, and the "VM
    // gone" case needs the table empty.
    exec("DELETE FROM vm.machine");
    if (c.vm_exists) add_vm(41, true);
    const auto id = open_request({.method = "vm-set", .params = c.params});
    if (c.job) {
      // job.vm_id stays unset, so in the cases with a job the VM id still has to come from the
      // request's parameters. The job contributes just the answer to who took the lock.
      auto job = job_of(id);
      job.method = "vm-set";
      job.vm_locked = c.job_locked;
      put_job(job);
    }
    ScopedCapture cap(Level::Debug);
    finalize(id);
    EXPECT_EQ(outcome(id), kTimedOut);
    // In the "VM gone" case there is no row whose flag could be read.
    if (c.vm_exists) EXPECT_EQ(vm_locked(41), c.locked_after);
    // Each of the three lines is counted in each case: once if it is the expected one, otherwise
    // zero. With debug at nullptr all three counts must be zero. The string_view makes the
    // comparison one of text, not of pointers.
    for (const char* line : {"async_timeout: vm lock not taken by this request, unlock skipped",
                             "async_timeout: no vm_id resolved, unlock skipped",
                             "async_timeout: vm already removed, unlock skipped"}) {
      EXPECT_EQ(cap.with_message(line).size(), c.debug && std::string_view(line) == c.debug ? 1u : 0u) << line;
    }
    // reverted_ is not cleared between cases, so a revert in an earlier case would show here too.
    EXPECT_TRUE(reverted_.empty()) << "vm-set wrote no admin status";
  }
}

// An answer stored while its publish is still to be marked is no request waiting for an agent:
// nothing finalises it, and a finaliser that loses the race to a reply does nothing else.
TEST_F(Finalize, AnAnsweredRowIsNeverFinalised) {
  // By age and claim this row is due: 21601 s old and owned by "me". The job even says that the
  // request took the VM's lock. What keeps the finaliser away is the stored answer alone.
  const auto id = open_request({.params = {{"params", {{"vm_id", 42}}}}});
  add_vm(42, true);
  auto job = job_of(id);
  job.vm_id = 42;
  job.vm_locked = true;
  put_job(job);
  // Taken while the row is still open, then the answer is written behind its back. This is the
  // state of a finaliser that read the row just before a reply arrived.
  const auto row = row_of(id);
  exec("UPDATE management.api_request SET process_result = 1, response = '{\"result\":1}' WHERE id = '" + id + "'");

  tick();
  const auto deps = this->deps();
  run(background::finalize_reaped_unreplied(deps, {id}));
  // Opened after the tick and the reaped pass, so the single "skipping" line counted below comes
  // from the direct call with the outdated row.
  ScopedCapture cap(Level::Debug);
  run(background::finalize_stale_request(deps, pool(), row, background::FinalizeReason::AgentTimeout));

  // Still not marked replied, with the answer's own process_result 1 and no error message, exactly
  // as the UPDATE left it.
  EXPECT_EQ(outcome(id), "false 1 -");
  EXPECT_EQ(cap.with_message("async_timeout: real callback already finalized this request, skipping").size(), 1u);
  // Lock, job and client stay untouched although the job would justify an unlock: the compensation
  // depends on winning the journal row first.
  EXPECT_TRUE(vm_locked(42));
  EXPECT_TRUE(job_exists(id));
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(reverted_.empty());
}

// Two requests differ in the journal's sync flag while job_of() gives both jobs sync = true. With
// a broken publisher the first stays unmarked and the second is marked replied, so the journal row
// decides whether a client is waiting. The store rows go in both cases.
TEST_F(Finalize, AClientReplyThatFailsLeavesTheOutcomeUnmarked) {
  const auto waiting = open_request({.method = "vm-set"});
  put_job(job_of(waiting));
  const auto async = open_request({.method = "vm-set", .sync = false});
  put_job(job_of(async));
  publish_fails_ = true;
  ScopedCapture cap(Level::Warn);
  finalize(waiting);
  finalize(async);
  EXPECT_EQ(outcome(waiting), "false -9706 Async operation timed out: no agent reply")
      << "a retry of the same id is answered from the stored outcome";
  // One warning for two finalisations, because the second does not attempt a reply.
  EXPECT_EQ(cap.with_message("async_timeout: best-effort client reply failed").size(), 1u);
  EXPECT_EQ(outcome(async), kTimedOut) << "nobody waits: nothing is published";
  EXPECT_FALSE(has_store_rows(waiting));
  EXPECT_FALSE(has_store_rows(async));
}

TEST_F(Finalize, ARequestWhoseReplyIsBeingAppliedIsLeftToTheNextPass) {
  const auto id = open_request({});
  // The context is not run. It merely supplies the executor the lock entry asks for, as
  // try_acquire() does not wait.
  boost::asio::io_context io;
  {
    auto handle = locks().entry(id, io.get_executor());
    auto held = handle.try_acquire();
    ASSERT_TRUE(held);
    // A second entry for the same id meets the same lock, which proves that the tick below really
    // finds it taken.
    EXPECT_FALSE(locks().entry(id, io.get_executor()).try_acquire()) << "not while it is held";
    ScopedCapture cap(Level::Debug);
    tick();
    EXPECT_EQ(outcome(id), kOpen);
    EXPECT_EQ(cap.with_message("async_timeout: reply in progress, left for a later pass").size(), 1u);
  }
  // The lock was released at the end of the block above, so the same row, still due, is finished
  // now.
  tick();
  EXPECT_EQ(outcome(id), kTimedOut);
  EXPECT_EQ(locks().size(), 0u);
}

// Which open rows one tick finalises: old enough, without recent progress, and this instance's,
// or abandoned by their owner (older than twice the store time-to-live, 14 h). A row whose owner
// cannot be told (no claim, or a claim naming nobody) may be a live instance's: it waits for that
// age too.
TEST_F(Finalize, TheTickTakesOldUnprogressedRowsThisInstanceMayFinish) {
  struct Case {
    const char* name;
    OpenRow row;
    std::optional<std::int64_t> progress_age;  // age of the request's newest store row
    bool finalised;
  };
  // The time-out is 21600 s and must be exceeded, whereas progress stops protecting a row at
  // exactly 900 s. The ages of 7 h (25200 s) and 15 h (54000 s) lie on either side of the 14 h
  // limit (50400 s) for rows that are not provably this instance's.
  const Case cases[] = {
      {"exactly the time-out", {.age_secs = 21600}, std::nullopt, false},
      {"a second past it", {.age_secs = 21601}, std::nullopt, true},
      {"progress 899 s ago", {.age_secs = 30000}, 899, false},
      {"progress 900 s ago", {.age_secs = 30000}, 900, true},
      {"own claim", {.age_secs = 21601, .claimed_by = "me"}, std::nullopt, true},
      {"another instance's, 7 h", {.age_secs = 25200, .claimed_by = "other"}, std::nullopt, false},
      {"another instance's, 15 h", {.age_secs = 54000, .claimed_by = "other"}, std::nullopt, true},
      {"a claim naming nobody, 7 h", {.age_secs = 25200, .claimed_by = ""}, std::nullopt, false},
      {"a claim naming nobody, 15 h", {.age_secs = 54000, .claimed_by = ""}, std::nullopt, true},
      {"no claim, 7 h", {.age_secs = 25200, .claimed_by = std::nullopt}, std::nullopt, false},
      {"no claim, 15 h", {.age_secs = 54000, .claimed_by = std::nullopt}, std::nullopt, true},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    // All rows are open together and one tick judges them, so ids must keep the order of cases for
    // the final loop to match them by index.
    ids.push_back(open_request(c.row));
    if (c.row.claimed_by && c.row.claimed_by->empty())
      exec("UPDATE management.api_request_claim SET instance = NULL WHERE id = '" + ids.back() + "'");
    if (c.progress_age) {
      ASSERT_TRUE(run(stores().nodes().upsert({.rpc_id = ids.back(), .method = "pd-list"})));
      // The upsert sets its own timestamp, so it is overwritten to give the wanted age: 899
      // becomes now - 899, which still counts as progress.
      store_exec(fmt::format("UPDATE nodereq_store SET ts = {} WHERE rpc_id = '{}'", now_unix() - *c.progress_age,
                             ids.back()));
    }
  }
  tick();
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(outcome(ids[i]), cases[i].finalised ? kTimedOut : kOpen) << cases[i].name;
}

TEST_F(Finalize, OneTickTakesTheOldest500) {
  // Row g is 30000 - g seconds old, so the ages run from 29999 down to 29400 s and all 600 rows
  // are due. With sync_req false no client replies are involved.
  exec(fmt::format(
      "INSERT INTO management.api_request (id, ts, method, replied, sync_req, an_user) SELECT gen_random_uuid(), "
      "to_timestamp({}) + g * interval '1 second', 'vm-set', false, false, 1 FROM generate_series(1, 600) g",
      now_unix() - 30000));
  // Without these claims the owner would be unknown and the rows would have to wait until they are
  // 14 h old, so the tick would take none.
  exec("INSERT INTO management.api_request_claim (id, ts, instance, nonce) "
       "SELECT id, ts, 'me', gen_random_uuid() FROM management.api_request");
  const auto open = [&] { return scalar("SELECT count(*) FROM management.api_request WHERE process_result IS NULL"); };
  tick();
  // 600 rows less one batch of 500 leaves 100, which the second tick finishes.
  EXPECT_EQ(open(), "100");
  tick();
  EXPECT_EQ(open(), "0");
}

TEST_F(Finalize, ATickWithoutItsPoolOrJournalDoesNothing) {
  const auto id = open_request({});
  // This affects the pool handed to the background code. The test's own SQL goes through another
  // connection and keeps working.
  pool_fails_ = true;
  {
    ScopedCapture cap(Level::Error);
    tick();
    EXPECT_EQ(cap.with_message("async_timeout: postgres pool unavailable, skipping tick").size(), 1u);
  }
  pool_fails_ = false;
  // Makes the journal query itself fail while the pool is fine, the second way a tick can be cut
  // short.
  exec("ALTER TABLE management.api_request RENAME TO api_request_gone");
  {
    ScopedCapture cap(Level::Error);
    tick();
    EXPECT_EQ(cap.with_message("async_timeout: fetch_stale_unreplied failed").size(), 1u);
  }
  // The name has to be restored before outcome() can read the row.
  exec("ALTER TABLE management.api_request_gone RENAME TO api_request");
  EXPECT_EQ(outcome(id), kOpen);
}

TEST_F(Finalize, ReapedRequestsStillOpenAreFinalisedWhateverTheirAge) {
  const auto young = open_request({.method = "vm-set", .age_secs = 10});
  ScopedCapture cap(Level::Trace);
  const auto deps = this->deps();
  // The malformed id comes first, so the test also shows that skipping it does not end the pass.
  // The other request is 10 s old, far below the 21600 s a tick would demand.
  run(background::finalize_reaped_unreplied(deps, {"abc", young}));
  EXPECT_EQ(outcome(young), kTimedOut);
  const auto skipped = cap.with_message("async_timeout: non-UUID rpc_id in stale store scan, skipping");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(value_as<std::string>(skipped[0].field("rpc_id")), "abc");
  EXPECT_EQ(cap.with_message("async_timeout: reaping store-deleted operation still unreplied").size(), 1u);
  const auto warn = cap.with_message("async_timeout: finalized stale async request");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(value_as<std::string>(warn[0].field("reason")), "store_reaped");
}

// A reply whose job is gone, recorded under the reply lock the frame holds: an open request is
// finalised with -9707 and the usual compensation, then the reply is kept as its late reply.
TEST_F(Finalize, AnOrphanReplyFinalisesThroughTheFinaliserUnderTheHeldLock) {
  // There is no job, just a VM agent record, which is what makes the reply below an orphan. The
  // second request is finalised beforehand and so already holds -9706.
  const auto open = open_request({.method = "vms-start", .params = {{"params", {{"vm_id", 43}}}}});
  ASSERT_TRUE(run(stores().vi().upsert({.rpc_id = open, .method = "vms-start", .vm_id = 43})));
  const auto timed_out = open_request({});
  finalize(timed_out);
  const json reply = {{"result", {{"code", 0}}}};
  const auto deps = this->deps();
  ndd::config::Config config;
  // Matches the default claim of the rows, so both requests count as this instance's own.
  config.dispatcher_instance = "me";

  boost::asio::io_context io;
  for (const auto& id : {open, timed_out}) {
    // The caller has to hold the reply lock around record_orphan_reply. That the call completes
    // while the test holds it shows that the finaliser is not made to take the lock a second time.
    auto handle = locks().entry(id, io.get_executor());
    auto held = handle.try_acquire();
    ASSERT_TRUE(held);
    ScopedCapture cap(Level::Warn);
    run(ndd::callbacks::record_orphan_reply(pool(), config, id, reply, "VI_REPLY: missing records", &deps));
    EXPECT_EQ(json::parse(scalar("SELECT response->>'late_reply' FROM management.api_request WHERE id = '" + id + "'")),
              reply);
  }
  EXPECT_EQ(outcome(open), "true -9707 Agent reply arrived without a tracked request");
  EXPECT_FALSE(has_store_rows(open));
  // The late reply is added beside the stored error, without replacing -9706 by -9707.
  EXPECT_EQ(outcome(timed_out), kTimedOut) << "a finalised request keeps its outcome";
}

// A reply that finds no record of a request another instance may still answer (its claim, or a
// row whose owner cannot be told, younger than twice the store time-to-live) touches nothing: the
// owner keeps the records its agent's reply needs. Once abandoned that long, the row is finished.
TEST_F(Finalize, AnOrphanReplyLeavesAnotherInstancesRequestAlone) {
  struct Case {
    const char* name;
    OpenRow row;
    const char* owner;  // of the WARN line
    bool finalised;
  };
  // The owner is the text expected in the warning, with "-" for a missing claim. It is empty in
  // the 15 h case, which produces no such warning and leaves the loop early.
  const Case cases[] = {
      {"another instance's", {.method = "vms-start", .age_secs = 10, .claimed_by = "other"}, "other", false},
      {"another instance's, answered", {.method = "vms-start", .age_secs = 10, .claimed_by = "other"}, "other", false},
      {"no claim", {.method = "vms-start", .age_secs = 10, .claimed_by = std::nullopt}, "-", false},
      {"another instance's, 15 h", {.method = "vms-start", .age_secs = 54000, .claimed_by = "other"}, "", true},
  };
  const json reply = {{"result", {{"code", 0}}}};
  const auto deps = this->deps();
  ndd::config::Config config;
  config.dispatcher_instance = "me";
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = open_request(c.row);
    // The case is picked by the end of its name, so renaming it would drop this step. finalize()
    // knows no instance and can therefore put an outcome on a row claimed by "other".
    if (std::string_view(c.name).ends_with("answered")) finalize(id);
    // Kept for comparison because the untouched state differs between cases: open for most of
    // them, already timed out for the answered one.
    const auto before = outcome(id);
    auto handle = locks().entry(id, io.get_executor());
    auto held = handle.try_acquire();
    ASSERT_TRUE(held);
    ScopedCapture cap(Level::Warn);
    run(ndd::callbacks::record_orphan_reply(pool(), config, id, reply, "VI_REPLY: missing records", &deps));
    const auto left = cap.with_message("record_orphan_reply: reply for a request another instance claimed, left to it");
    if (c.finalised) {
      EXPECT_TRUE(left.empty());
      EXPECT_EQ(outcome(id), "true -9707 Agent reply arrived without a tracked request");
      continue;
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(value_as<std::string>(left[0].field("owner")), c.owner);
    EXPECT_EQ(value_as<std::string>(left[0].field("rpc_id")), id);
    EXPECT_EQ(outcome(id), before);
    EXPECT_EQ(scalar("SELECT coalesce(response->>'late_reply', '-') FROM management.api_request WHERE id = '" + id + "'"),
              "-");
  }
}

}  // namespace
}  // namespace lifecycle_test
