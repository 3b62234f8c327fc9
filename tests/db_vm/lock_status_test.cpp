// The VM lock, the admin status with its compare-and-set claim and reverts, and the status map
// with its history, against a migrated database.
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/entities/vm/admin_status.hpp"
#include "db/entities/vm/lock.hpp"
#include "db/entities/vm/status.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"

namespace vm_test {
namespace {

using namespace ndd::db::entities::vm;
using ndd::db::DbError;
using ndd::db::DbErrorKind;
using ndd::db::Tx;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

// Each test starts with one VM, id 1000. Ids 4242 and 42 are not created here, so the tests use
// them for the case where no row matches.
class VmLock : public VmStoreTest {
 protected:
  void SetUp() override {
    // GoogleTest runs just the most derived SetUp, so the base one has to be called by hand, and
    // before seeding, which relies on what it prepares.
    VmStoreTest::SetUp();
    seed_base();
    create_vm({.id = 1000});
  }
};

// The flag has three states in the table: true, false and NULL. In SQL a comparison with NULL is
// not true, so a plain test for false would leave a NULL row unlockable for good. Reading and
// taking the lock must both treat NULL as free.
TEST_F(VmLock, NullFlagIsFreeAndTryLockTakesIt) {
  sql("UPDATE vm.machine SET locked = NULL WHERE id = 1000");
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return fetch_vm_locked(tx, 1000); })), false);
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return try_lock_vm(tx, 1000); })), true);
  EXPECT_EQ(scalar("SELECT locked FROM vm.machine WHERE id = 1000"), "t");
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return fetch_vm_locked(tx, 1000); })), true);
  // Already locked, and a VM that does not exist: false, nothing changed.
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return try_lock_vm(tx, 1000); })), false);
  // A missing VM gives the same false as a held lock. A caller that needs to tell them apart has
  // to use lock_vm_with_previous, whose optional is empty for a missing row.
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return try_lock_vm(tx, 4242); })), false);
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return fetch_vm_locked(tx, 4242); })), false);
}

// lock_vm returns the number of rows it wrote, so a missing VM is a 0 and not an error. unlock_vm
// is stricter: the missing row becomes RecordNotFound, while unlocking a VM that is already free
// is fine.
TEST_F(VmLock, LockIsUnconditionalAndUnlockNeedsTheRow) {
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return lock_vm(tx, 1000); })), 1u);
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return lock_vm(tx, 1000); })), 1u);  // already locked: still succeeds
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return lock_vm(tx, 4242); })), 0u);
  EXPECT_TRUE(in_tx([](Tx& tx) { return unlock_vm(tx, 1000); }));
  EXPECT_TRUE(in_tx([](Tx& tx) { return unlock_vm(tx, 1000); }));  // free VM: succeeds
  EXPECT_EQ(scalar("SELECT locked FROM vm.machine WHERE id = 1000"), "f");
  auto missing = in_tx([](Tx& tx) { return unlock_vm(tx, 42); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DbErrorKind::RecordNotFound);
  EXPECT_EQ(missing.error().text(), "RecordNotFound Error: vm.machine id=42");
}

// The value is the flag as it stood before the write. The first call finds it free and returns
// false, the second finds the first call's lock and returns true, and an empty optional means that
// no such VM exists.
TEST_F(VmLock, LockWithPreviousTellsWhetherTheLockWasAlreadyHeld) {
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return lock_vm_with_previous(tx, 1000); })), std::optional<bool>(false));
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return lock_vm_with_previous(tx, 1000); })), std::optional<bool>(true));
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return lock_vm_with_previous(tx, 4242); })), std::optional<bool>());
}

// Two callers in real transactions: the second waits for the first's row lock and then sees the
// committed flag, so exactly one of them takes the lock.
TEST_F(VmLock, ConcurrentTryLockHasExactlyOneWinner) {
  // How the two threads interleave differs from run to run, so the race is repeated. Each round
  // frees the lock first, or the second round would have no winner.
  for (int round = 0; round < 5; ++round) {
    sql("UPDATE vm.machine SET locked = false WHERE id = 1000");
    std::atomic<int> arrived{0};
    auto caller = [&] {
      // The return type is spelled out because the body returns both an unexpected error and a
      // Result, from which one lambda type cannot be deduced.
      return in_tx([&](Tx& tx) -> ndd::Result<bool, DbError> {
        // Both transactions are open before either updates the row.
        if (auto r = tx.exec("SELECT 1"); !r) return std::unexpected(r.error());
        ++arrived;
        while (arrived.load() < 2) std::this_thread::yield();
        auto won = try_lock_vm(tx, 1000);
        // The sleep runs inside the transaction body, before the commit. The other caller's update
        // therefore meets a row that is locked but whose new flag is not yet visible, which is the
        // case under test.
        if (won && *won) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // hold the row lock
        return won;
      });
    };
    // Each thread writes just its own result, and the main thread reads them after both joins, so
    // the results need no lock of their own.
    ndd::Result<bool, DbError> a = false, b = false;
    std::thread t1([&] { a = caller(); });
    std::thread t2([&] { b = caller(); });
    t1.join();
    t2.join();
    // If a has a value, the failure must be in b, so the message picks the error of the side that
    // failed.
    ASSERT_TRUE(a && b) << (a ? b.error().text() : a.error().text());
    // Both calls succeeded at this point, so unequal booleans mean one true and one false. Two
    // winners or two losers would both compare equal.
    EXPECT_NE(*a, *b) << "round " << round;
    EXPECT_EQ(scalar("SELECT locked FROM vm.machine WHERE id = 1000"), "t");
  }
}

class VmAdminStatus : public VmStoreTest {
 protected:
  void SetUp() override {
    VmStoreTest::SetUp();
    seed_base();
    create_vm({.id = 1000});
  }
  // Reads status, rhost and last_node back in a transaction of its own, so it shows what earlier
  // calls committed. ASSERT macros need a function that returns void, so a failed read is reported
  // with EXPECT and a default state is returned.
  VmWantedState state() {
    auto s = in_tx([](Tx& tx) { return fetch_vm_wanted_state(tx, 1000); });
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : VmWantedState{};
  }
};

TEST_F(VmAdminStatus, ReadsAbsentForMissingVm) {
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return fetch_vm_admin_status(tx, 4242); })), std::optional<std::int32_t>());
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return fetch_vm_wanted_state(tx, 4242); })), std::optional<VmWantedState>());
  // A row that exists fills the outer optional even when both of its nodes are NULL. Here
  // create_vm left status 1 and no nodes, which differs from the empty result for 4242.
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return fetch_vm_admin_status(tx, 1000); })), std::optional<std::int32_t>(1));
  EXPECT_EQ(state(), (VmWantedState{1, std::nullopt, std::nullopt}));
}

// The node argument goes to rhost for every status, and an absent one clears it. last_node changes
// just for status 3: it takes the record if there is one, else the node, else it keeps its value.
// With node 4 and no record it becomes 4; with record 6 it becomes 6; with status 5 it stays 8.
TEST_F(VmAdminStatus, UpdateWantedStatusWritesLastNodeOnlyForAStart) {
  struct Case {
    const char* name;
    std::int32_t status;
    std::optional<std::int32_t> node, record;
    VmWantedState expected;  // starting from (1, rhost 9, last_node 8)
  };
  const Case cases[] = {
      {"start with node", 3, 4, std::nullopt, {3, 4, 4}},
      {"start with node and record", 3, 4, 6, {3, 4, 6}},
      {"start with record only", 3, std::nullopt, 6, {3, std::nullopt, 6}},
      {"start without either", 3, std::nullopt, std::nullopt, {3, std::nullopt, 8}},
      {"stop with node", 5, 4, 6, {5, 4, 8}},
  };
  for (const auto& c : cases) {
    // The cases share one VM, so the row is reset before each. The values 9 and 8 occur in none of
    // the arguments, so a column that was kept can be told from one that was written.
    sql("UPDATE vm.machine SET status = 1, rhost = 9, last_node = 8 WHERE id = 1000");
    auto n = in_tx([&](Tx& tx) { return update_vm_wanted_status(tx, 1000, c.status, c.node, c.record); });
    ASSERT_TRUE(n) << c.name << ": " << n.error().text();
    EXPECT_EQ(*n, 1u) << c.name;
    EXPECT_EQ(state(), c.expected) << c.name;
  }
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return update_vm_wanted_status(tx, 4242, 3, 1, std::nullopt); })), 0u);

  // Absent values print as nothing after their equals sign.
  ScopedCapture cap(Level::Debug);
  // The capture starts after the table of cases, so the exact list below holds the lines of these
  // two calls and none from the loop.
  ASSERT_TRUE(in_tx([](Tx& tx) { return update_vm_wanted_status(tx, 1000, 3, 4, std::nullopt); }));
  // The update just before left status 3, and this claim accepts just 1. It therefore changes
  // nothing and logs claimed=false, yet the call itself succeeds, since a lost claim is not an
  // error.
  ASSERT_TRUE(in_tx([](Tx& tx) { return claim_vm_wanted_state(tx, 1000, 3, std::nullopt, 4, {1}); }));
  std::vector<std::string> lines;
  for (const auto& e : cap.events()) {
    // Filtering by target and level keeps debug lines of other components out of the list, which
    // is compared element by element.
    if (e.target == kLogTarget && e.level == Level::Debug) lines.push_back(e.message);
  }
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "update_vm_wanted_status: vm_id=1000 wanted_status=3 node_id=4 last_node_record=",
                         "update_vm_wanted_status: vm_id=1000 updated OK",
                         "claim_vm_wanted_state: vm_id=1000 to=3 node_id= last_node_to_write=4",
                         "claim_vm_wanted_state: vm_id=1000 claimed=false"));
}

// The arguments after the id are the new status, the node, the last node to write and the list of
// statuses the claim may replace. A match writes the row and returns what it held before; a
// mismatch returns an empty optional.
TEST_F(VmAdminStatus, ClaimIsACompareAndSetReturningThePreviousState) {
  sql("UPDATE vm.machine SET status = 1, rhost = 9, last_node = 8 WHERE id = 1000");
  // Status outside the list, and the empty list: nothing written.
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return claim_vm_wanted_state(tx, 1000, 3, 4, 4, {2, 11}); })),
            std::optional<VmWantedState>());
  // An empty list accepts no status. It must not be taken as a missing condition, or the claim
  // would overwrite whatever stands in the row.
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return claim_vm_wanted_state(tx, 1000, 3, 4, 4, {}); })),
            std::optional<VmWantedState>());
  EXPECT_EQ(state(), (VmWantedState{1, 9, 8}));
  // Without a last node it keeps last_node; without a node it writes rhost NULL.
  auto prev = in_tx([](Tx& tx) { return claim_vm_wanted_state(tx, 1000, 2, std::nullopt, std::nullopt, {1, 4}); });
  ASSERT_TRUE(prev && *prev);
  // The previous state includes both nodes, because the claim has just overwritten rhost 9 with
  // NULL and the caller could not read it back from the row.
  EXPECT_EQ(**prev, (VmWantedState{1, 9, 8}));
  EXPECT_EQ(state(), (VmWantedState{2, std::nullopt, 8}));
  // This claim builds on the one before: it accepts status 2, which that claim wrote. Given a last
  // node, it replaces the 8 that had been kept so far.
  prev = in_tx([](Tx& tx) { return claim_vm_wanted_state(tx, 1000, 3, 5, 5, {2}); });
  ASSERT_TRUE(prev && *prev);
  EXPECT_EQ(**prev, (VmWantedState{2, std::nullopt, 8}));
  EXPECT_EQ(state(), (VmWantedState{3, 5, 5}));
}

// In both calls the final argument is the status the caller wrote earlier and expects to find. If
// another writer has changed it since, the call returns false and leaves the row alone, so a late
// revert cannot undo newer work.
TEST_F(VmAdminStatus, RevertsWriteOnlyWhileTheSpeculativeStatusStands) {
  for (std::int32_t id : {29, 0, -1}) {
    EXPECT_EQ(ok(in_tx([&](Tx& tx) { return revert_vm_admin_status(tx, id, 1, 3); })), false);
    EXPECT_EQ(ok(in_tx([&](Tx& tx) { return restore_vm_node_binding(tx, id, 1, 2, 2, 3); })), false);
  }
  sql("INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool) "
      "VALUES (30, 1, 'svc', 3, 2, 1, 1, 1)");
  // The row was inserted with status 3, the expected one, so it goes back to 1 and the call
  // reports true.
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return revert_vm_admin_status(tx, 30, 1, 3); })), true);

  sql("UPDATE vm.machine SET status = 5, rhost = 4, last_node = 4 WHERE id = 1000");
  // The row shows 5 while both calls expect 2, so neither writes. The state check after them
  // covers the nodes too, since a partial restore would show there.
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return revert_vm_admin_status(tx, 1000, 3, 2); })), false);  // moved on
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return restore_vm_node_binding(tx, 1000, 3, 7, std::nullopt, 2); })), false);
  EXPECT_EQ(state(), (VmWantedState{5, 4, 4}));
  // Restoring writes all three columns. An absent last node clears the column here, unlike in
  // claim_vm_wanted_state, where an absent one keeps the old value.
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return restore_vm_node_binding(tx, 1000, 3, 7, std::nullopt, 5); })), true);
  EXPECT_EQ(state(), (VmWantedState{3, 7, std::nullopt}));
  // revert_vm_admin_status touches the status alone: rhost 7 from the restore above is still there
  // afterwards.
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return revert_vm_admin_status(tx, 1000, 1, 3); })), true);
  EXPECT_EQ(state(), (VmWantedState{1, 7, std::nullopt}));
}

// Zero means that the method sets no admin status. The match is on the whole name, so a pool
// variant, other letter case, a trailing blank, a cut-off name and the empty string all give 0.
TEST(MethodAdminStatusCode, WholeCaseSensitiveNamesOfThePowerMethods) {
  const std::pair<std::string_view, std::int32_t> cases[] = {
      {"vms-stop", 1},         {"vms-start", 3},        {"vms-resume", 3},      {"vms-restart", 3},
      {"vms-remove", 9},       {"vms-suspend", 11},     {"vms-stop-pool", 0},   {"vms-suspend-pool", 0},
      {"vms-resume-pool", 0},  {"vms-balloon", 0},      {"vms-cpu-priority", 0}, {"vms-vcpu-class", 0},
      {"VMS-STOP", 0},         {"vms-stop ", 0},        {"vms-star", 0},        {"", 0},
      {"vm-set", 0},
  };
  for (const auto& [method, code] : cases) EXPECT_EQ(method_admin_status_code(method), code) << '"' << method << '"';
}

class VmStatusMap : public VmStoreTest {
 protected:
  void SetUp() override {
    VmStoreTest::SetUp();
    seed_base();
    // The VM is created without a map row, so a test can exercise the first insert or put in a row
    // with exactly the values it needs.
    create_vm({.id = 1000, .status_map = false});
  }
  // Lists the VM's history oldest first as status/progress pairs, for example "2/50 2/100", with a
  // dash for a NULL progress. string_agg gives NULL over no rows, which the outer coalesce turns
  // into an empty string.
  std::string history() const {
    return scalar("SELECT coalesce(string_agg(status_id || '/' || coalesce(progress::text, '-'), ' ' ORDER BY ts), '') "
                  "FROM vm.status_history WHERE vm_id = 1000");
  }
  std::string map() const {
    return scalar("SELECT status_id || '/' || coalesce(progress::text, '-') FROM vm.status_map WHERE vm_id = 1000");
  }
};

TEST_F(VmStatusMap, UpdateVmStatusSkipsServiceUnknownAndRepeatedReports) {
  ScopedCapture cap(Level::Debug);
  EXPECT_TRUE(in_tx([](Tx& tx) { return update_vm_status(tx, 29, 3, 100); }));
  // Both calls succeed. The id without a VM shows up as an error line in the log, so a stray
  // report does not fail the caller's transaction, and neither id leaves a map row.
  EXPECT_TRUE(in_tx([](Tx& tx) { return update_vm_status(tx, 4242, 3, 100); }));
  auto unknown = cap.with_message("An event for unknown VM id==4242 has been received (agent status=3, progress=100)");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].level, Level::Error);
  EXPECT_EQ(unknown[0].target, "nivaro_dedezu_dispatcher::db::entities::vm");
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.status_map"), "0");

  // No map row yet: inserted with observed_at, one history row.
  EXPECT_TRUE(in_tx([](Tx& tx) { return update_vm_status(tx, 1000, 2, 50); }));
  EXPECT_EQ(map(), "2/50");
  EXPECT_EQ(scalar("SELECT observed_at IS NOT NULL FROM vm.status_map WHERE vm_id = 1000"), "t");
  EXPECT_TRUE(in_tx([](Tx& tx) { return update_vm_status(tx, 1000, 2, 50); }));  // the same report
  // A report counts as repeated when both status and progress match the map. The same status with
  // progress 100 instead of 50 is a change, so it is written and recorded.
  EXPECT_TRUE(in_tx([](Tx& tx) { return update_vm_status(tx, 1000, 2, 100); }));
  EXPECT_EQ(map(), "2/100");
  EXPECT_EQ(history(), "2/50 2/100");

  // A service VM of id 30 is recorded.
  sql("INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool) "
      "VALUES (30, 1, 'svc', 3, 2, 1, 1, 1)");
  EXPECT_TRUE(in_tx([](Tx& tx) { return update_vm_status(tx, 30, 3, 100); }));
  EXPECT_EQ(scalar("SELECT status_id FROM vm.status_map WHERE vm_id = 30"), "3");
}

// Unlike update_vm_status, this call does not compare with the stored row, so the same report
// twice gives two history rows.
TEST_F(VmStatusMap, UpsertAlwaysWritesAndRecords) {
  EXPECT_TRUE(in_tx([](Tx& tx) { return upsert_vm_status(tx, 1000, 3, 100); }));
  EXPECT_TRUE(in_tx([](Tx& tx) { return upsert_vm_status(tx, 1000, 3, 100); }));
  EXPECT_EQ(history(), "3/100 3/100");
}

// A failing history insert inside the caller's transaction must not take the map change with
// it: the map stands, the debug line is written, the call succeeds.
TEST_F(VmStatusMap, FailedHistoryInsertLeavesTheMapWritten) {
  // Renaming the table makes the history insert fail on the server. PostgreSQL refuses further
  // work in a transaction after an error, so the map change can stand just if the failed insert is
  // undone on its own.
  sql("ALTER TABLE vm.status_history RENAME TO status_history_gone");
  ScopedCapture cap(Level::Debug);
  // The second pass runs on a plain connection instead of through in_tx. It writes 5 rather than
  // 3, so the map check cannot pass on what the first pass left behind.
  for (bool transactional : {true, false}) {
    auto body = [&](Tx& tx) { return upsert_vm_status(tx, 1000, transactional ? 3 : 5, 100); };
    auto r = transactional ? in_tx(body) : nivaro_test::run(pool().with_connection(body));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(map(), transactional ? "3/100" : "5/100");
  }
  int lines = 0;
  for (const auto& e : cap.events()) {
    if (e.message.starts_with("status_history insert failed for vm_id=1000: ")) ++lines;
  }
  EXPECT_EQ(lines, 2);
  // A failing map write returns its error and records nothing.
  sql("ALTER TABLE vm.status_history_gone RENAME TO status_history");
  // The history table is back in place, so the zero count below is not owed to the rename. VM 4242
  // has no machine row, the map write breaks the foreign key, and the call stops there.
  auto bad = in_tx([](Tx& tx) { return upsert_vm_status(tx, 4242, 3, 100); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().sqlstate, "23503");
  EXPECT_EQ(bad.error().constraint, "status_map_vm_id_fkey");
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.status_history"), "0");
}

TEST_F(VmStatusMap, TransitionIsACompareAndSetOnTheMapRow) {
  // No map row: absent, no history.
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return transition_vm_status(tx, 1000, 18, 0, {1, 3}); })).has_value(), false);
  // The row gets a ts one hour old and no observed_at, so the later check shows that the
  // transition renews the one and fills the other.
  sql("INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES (1000, 3, 100, now() - interval '1 hour')");
  // Status 3 is not in the list, and the empty list after it matches nothing. Neither attempt may
  // add to the history.
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return transition_vm_status(tx, 1000, 18, 0, {1, 11}); })).has_value(), false);
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return transition_vm_status(tx, 1000, 18, 0, {}); })).has_value(), false);
  EXPECT_EQ(history(), "");
  // Status 3 is in the list, so the row becomes 18/0 and the old 3/100 is returned for a later
  // restore.
  auto prev = in_tx([](Tx& tx) { return transition_vm_status(tx, 1000, 18, 0, {1, 3}); });
  ASSERT_TRUE(prev && *prev) << (prev ? "" : prev.error().text());
  EXPECT_EQ((*prev)->prev_status, 3);
  EXPECT_EQ((*prev)->prev_progress, 100);
  EXPECT_EQ(map(), "18/0");
  EXPECT_EQ(scalar("SELECT ts > now() - interval '1 minute' AND observed_at > now() - interval '1 minute' "
                   "FROM vm.status_map WHERE vm_id = 1000"), "t");
  EXPECT_EQ(history(), "18/0");
  // Put back only while the row still shows the claimed status.
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return restore_vm_status_map(tx, 1000, 3, 100, 2); })), 0u);
  // The last argument is the status the transition wrote. With 2 no row matches; with 18 the old
  // pair returns. The restore adds no history row, so the history still ends with 18/0.
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return restore_vm_status_map(tx, 1000, 3, 100, 18); })), 1u);
  EXPECT_EQ(map(), "3/100");
  EXPECT_EQ(history(), "18/0");
}

// A map row whose progress is NULL: the transition still reports the previous status, with the
// progress absent, so the caller can restore it.
TEST_F(VmStatusMap, TransitionFromNullProgressCanBeRestored) {
  sql("INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES (1000, 3, NULL, now())");
  auto prev = in_tx([](Tx& tx) { return transition_vm_status(tx, 1000, 18, 0, {3}); });
  ASSERT_TRUE(prev) << prev.error().text();
  ASSERT_TRUE(*prev);
  EXPECT_EQ((*prev)->prev_status, 3);
  EXPECT_EQ((*prev)->prev_progress, std::nullopt);
  // The previous pair is passed back as it came. An absent progress must be stored as NULL again,
  // not as 0, which map() would show as "3/0".
  EXPECT_EQ(ok(in_tx([&](Tx& tx) { return restore_vm_status_map(tx, 1000, (*prev)->prev_status, (*prev)->prev_progress, 18); })),
            1u);
  EXPECT_EQ(map(), "3/-");
}

TEST_F(VmStatusMap, EventsAreGuardedByTheObservationBarrier) {
  // One instant is taken for the whole test, so all the offsets below are measured from the same
  // point.
  const auto now = TimestampTz::now();
  auto at = [&](int seconds) {
    return TimestampTz{now.instant + std::chrono::seconds(seconds), 0};
  };
  auto event = [&](std::int32_t vm, std::int32_t status, TimestampTz when) {
    return in_tx([&](Tx& tx) { return update_vm_status_from_event(tx, vm, status, 100, when, kStatusEventToleranceSecs); });
  };
  EXPECT_EQ(event(29, 3, at(0)), StatusEventOutcome::Ignored);
  // First event inserts; an event from the far future stores at most now + tolerance.
  EXPECT_EQ(event(1000, 2, at(3600)), StatusEventOutcome::Written);
  EXPECT_EQ(scalar("SELECT observed_at <= now() + interval '61 seconds' FROM vm.status_map WHERE vm_id = 1000"), "t");
  // The stored barrier may still lie ahead of now because of the capped event, so it is set to now
  // before the offsets below are tried.
  sql("UPDATE vm.status_map SET observed_at = now() WHERE vm_id = 1000");
  // A stale agent event, more than the tolerance older than the barrier, is refused.
  EXPECT_EQ(event(1000, 1, at(-300)), StatusEventOutcome::Stale);
  EXPECT_EQ(map(), "2/100");
  EXPECT_EQ(history(), "2/100");
  // Less than the tolerance older: written, and the barrier does not move back.
  const auto before = scalar("SELECT observed_at FROM vm.status_map WHERE vm_id = 1000");
  // The event is older than the barrier but within the tolerance, so its status is accepted. The
  // barrier keeps its later time; moving it back would let still older events through.
  EXPECT_EQ(event(1000, 3, at(-30)), StatusEventOutcome::Written);
  EXPECT_EQ(map(), "3/100");
  EXPECT_EQ(scalar("SELECT observed_at FROM vm.status_map WHERE vm_id = 1000"), before);
  // A NULL barrier never refuses.
  sql("UPDATE vm.status_map SET observed_at = NULL WHERE vm_id = 1000");
  EXPECT_EQ(event(1000, 5, at(-86400)), StatusEventOutcome::Written);
  // The refused status 1 is missing from the list: a stale event leaves neither a map change nor a
  // history row.
  EXPECT_EQ(history(), "2/100 3/100 5/100");
}

TEST_F(VmStatusMap, BarrierAndHistoryReads) {
  using Barrier = std::optional<std::optional<TimestampTz>>;
  // The outer optional says whether the VM exists and the inner one whether it has a barrier. VM
  // 1000 has no map row yet and still gives a filled outer optional with nothing inside.
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return fetch_vm_status_barrier(tx, 4242); })), Barrier());
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return fetch_vm_status_barrier(tx, 1000); })), Barrier(std::optional<TimestampTz>()));
  sql("INSERT INTO vm.status_map (vm_id, status_id, progress, ts, observed_at) "
      "VALUES (1000, 1, 100, now(), '2024-05-06 07:08:09.5+02')");
  auto barrier = in_tx([](Tx& tx) { return fetch_vm_status_barrier(tx, 1000); });
  ASSERT_TRUE(barrier && *barrier && **barrier);
  // 07:08:09.5 at offset +02 is 05:08:09.5 UTC, and the half second is dropped.
  EXPECT_EQ((**barrier)->unix_seconds(), 1714972089);

  EXPECT_EQ(ok(in_tx([](Tx& tx) { return vm_history_has_status(tx, 1000, 3); })), false);
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return vm_has_confirmed_start(tx, 1000); })), 0);
  // 500 rows of another status first: a confirmed start as the 501st oldest row is not counted.
  sql("INSERT INTO vm.status_history (ts, vm_id, status_id, progress) "
      "SELECT now() - interval '1 day' + g * interval '1 second', 1000, 2, 0 FROM generate_series(1, 500) g;"
      "INSERT INTO vm.status_history (ts, vm_id, status_id, progress) VALUES (now(), 1000, 1, 100);");
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return vm_has_confirmed_start(tx, 1000); })), 0);
  // This row is older than the 500 others, so it falls inside the range that is examined. The
  // newer start still lies outside, and the count is 1, not 2.
  sql("INSERT INTO vm.status_history (ts, vm_id, status_id, progress) VALUES (now() - interval '2 days', 1000, 1, 100)");
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return vm_has_confirmed_start(tx, 1000); })), 1);
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return vm_history_has_status(tx, 1000, 2); })), true);
}

TEST_F(VmStatusMap, TransientRowsAndTheirFailure) {
  // 600 VMs in transient status 2, plus the cases that must stay out.
  sql(fmt::format(R"(
    INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool)
        SELECT g, 1, 'vm' || g, 1, 2, 1, 1, {0} FROM generate_series(2000, 2599) g;
    INSERT INTO vm.status_map (vm_id, status_id, progress, ts)
        SELECT g, 2, 0, now() - (g - 1999) * interval '1 second' FROM generate_series(2000, 2599) g;
    INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool)
        VALUES (29, 1, 'svc', 1, 2, 1, 1, {0}), (3000, 1, 'created', 1, 2, 1, 1, {0});
    INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES
        (29, 2, 0, now() - interval '1 day'), (1000, 7, 0, now() - interval '1 day'),
        (3000, 7, 0, now() - interval '2 days');
    UPDATE vm.machine SET root_dataset = NULL WHERE id = 3000;
  )", kPoolGuid));
  // 601 rows qualify: the 600 VMs and VM 3000. The limit of 500 therefore cuts the list, and the
  // order decides who is left out.
  auto rows = in_tx([](Tx& tx) { return fetch_transient_status_rows(tx, 500); });
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 500u);
  // VM 3000 (status 7, no root dataset) waited longest; VM 1000 has its root dataset; 29 is a
  // service VM.
  EXPECT_EQ((*rows)[0].vm_id, 3000);
  EXPECT_FALSE((*rows)[0].create_confirmed);
  // VM g has waited g - 1999 seconds, so 2599 leads with 600 seconds. Going down by one per row,
  // index 499 holds 2600 - 499 = 2101, and 2000 to 2100 are cut off.
  EXPECT_EQ((*rows)[1].vm_id, 2599);
  EXPECT_EQ((*rows)[499].vm_id, 2101);
  for (const auto& r : *rows) {
    // Both have waited a day, longer than the whole 2000 range. Had they not been filtered out,
    // they would stand near the front, so their absence is not due to the limit.
    EXPECT_NE(r.vm_id, 29);
    EXPECT_NE(r.vm_id, 1000);
  }

  // The arguments are the status to set and the status expected in the map. VM 29 does show the
  // expected 2, so it is its id that makes the call refuse.
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return fail_transient_status(tx, 29, 4, 2); })), false);
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return fail_transient_status(tx, 2000, 4, 5); })), false);  // moved on
  // The expected 2 matches, so the row goes from 2/0 to 4/100 and the same pair is added to the
  // history.
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return fail_transient_status(tx, 2000, 4, 2); })), true);
  EXPECT_EQ(scalar("SELECT status_id || '/' || progress FROM vm.status_map WHERE vm_id = 2000"), "4/100");
  EXPECT_EQ(scalar("SELECT string_agg(status_id || '/' || progress, ' ') FROM vm.status_history WHERE vm_id = 2000"),
            "4/100");
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.status_history WHERE vm_id = 29"), "0");
}

}  // namespace
}  // namespace vm_test
