/*
 * Checks the statements that carry a VM migration from acceptance to its end, and those that hand
 * out its network ports. add() seeds a row, a store call runs through tx(), and get() or read()
 * looks at what is left, the first as raw text and the second through the row decoder. A migration
 * is active while accepted or running and finished once done or failed; a finished one is not
 * changed again, and a VM can have only one active migration. Ports are reserved across all nodes,
 * and the last tests hold a transaction open on a second connection to make an allocation wait for
 * it.
 */
#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "db/entities/migration/state.hpp"
#include "fixture.hpp"

namespace {

using namespace std::chrono_literals;
using ndd::Result;
using ndd::core::Uuid;
using ndd::db::DbError;
using ndd::db::DbErrorKind;
using ndd::db::Tx;
using nlohmann::json;
namespace mig = ndd::db::entities::migration;
using mig::MigrationPhaseValue;
using mig::MigrationStateValue;

class MigrationState : public tenant_test::StoreTest {
 protected:
  // The row belongs to VM 7 with phase 'preparing'. A VM may have one active migration, so a test
  // can hold only one such row in state accepted or running at a time; further rows have to be
  // done or failed.
  Uuid add(const std::string& state, int progress, const std::string& controller_status = "{}") {
    const Uuid id = Uuid::random_v4();
    exec(fmt::format(
        "INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, "
        "progress, controller_status) VALUES ('{}', 7, 1, '{}', 'preparing', {}, '{}')",
        id, state, progress, controller_status));
    return id;
  }
  std::string get(const Uuid& id, const std::string& expr) const {
    return scalar(fmt::format("SELECT ({})::text FROM vm.migration_state WHERE migration_id = '{}'",
                              expr, id));
  }
  // Needs an existing row, since it takes the first one without looking at the count. A failure is
  // recorded with EXPECT and a default row returned, because gtest's ASSERT macros cannot be used
  // in a function that returns a value.
  mig::VmMigrationStateRow read(const Uuid& id) {
    auto row = tx([&](Tx& t) -> Result<mig::VmMigrationStateRow, DbError> {
      auto rows = t.query("SELECT * FROM vm.migration_state WHERE migration_id = $1", id);
      if (!rows) return ndd::unexpected(rows.error());
      return mig::VmMigrationStateRow::decode((*rows)[0]);
    });
    EXPECT_TRUE(row.has_value()) << row.error().text();
    return row.value_or(mig::VmMigrationStateRow{});
  }
};

TEST_F(MigrationState, ProgressNeverGoesBackAndStateAndPhaseAreSet) {
  const Uuid id = add("running", 60);
  // Asks for 40 where 60 is stored: the progress stays at 60 while the phase still moves to
  // sending. The call with 90 further down raises it.
  ASSERT_TRUE(tx([&](Tx& t) {
    return mig::update_state_phase_progress(t, id, MigrationStateValue::Running,
                                            MigrationPhaseValue::Sending, 40);
  }).has_value());
  const auto r = read(id);
  EXPECT_EQ(r.progress, 60);
  EXPECT_EQ(r.state, MigrationStateValue::Running);
  EXPECT_EQ(r.phase, MigrationPhaseValue::Sending);
  ASSERT_TRUE(tx([&](Tx& t) {
    return mig::update_state_phase_progress(t, id, MigrationStateValue::Running,
                                            MigrationPhaseValue::Finalizing, 90);
  }).has_value());
  EXPECT_EQ(get(id, "progress"), "90");
  EXPECT_EQ(get(id, "phase"), "finalizing");
}

TEST_F(MigrationState, MarkTerminalFailed) {
  struct Case {
    const char* name;
    const char* state;
    int progress;
    const char* state_after;
    const char* progress_after;
    bool failed_now;
  };
  // Failing sets the progress to the larger of 100 and the stored value, so 30 becomes 100 and 120
  // stays. The last two rows are finished already and must come through unchanged.
  const Case cases[] = {
      {"raises progress to 100", "running", 30, "failed", "100", true},
      {"keeps a larger progress", "accepted", 120, "failed", "120", true},
      {"a finished migration stays done", "done", 100, "done", "100", false},
      {"a failed one keeps its failure", "failed", 50, "failed", "50", false},
  };
  const json error = {{"reason", "agent gone"}, {"code", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded with a key so that the check below can tell that failing a migration leaves the
    // controllers' reports alone.
    const Uuid id = add(c.state, c.progress, "{\"vi\": {\"x\": 1}}");
    ASSERT_TRUE(tx([&](Tx& t) {
      return mig::mark_terminal_failed(t, id, MigrationPhaseValue::StorageFailed, error);
    }).has_value());
    EXPECT_EQ(get(id, "state"), c.state_after);
    EXPECT_EQ(get(id, "progress"), c.progress_after);
    EXPECT_EQ(json::parse(get(id, "controller_status")), (json{{"vi", {{"x", 1}}}}));
    if (c.failed_now) {
      EXPECT_EQ(get(id, "phase"), "storage_failed");
      EXPECT_EQ(json::parse(get(id, "error")), error);
      EXPECT_EQ(get(id, "finished_at IS NOT NULL"), "true");
    } else {
      // Still the phase add() wrote, and the error is still NULL, read as empty text: the
      // statement did not touch the finished row.
      EXPECT_EQ(get(id, "phase"), "preparing");
      EXPECT_EQ(get(id, "error"), "");
    }
  }
  // Once failed, later progress changes nothing.
  const Uuid id = add("running", 10);
  ASSERT_TRUE(tx([&](Tx& t) {
    return mig::mark_terminal_failed(t, id, MigrationPhaseValue::Timeout, json{});
  }).has_value());
  ASSERT_TRUE(tx([&](Tx& t) {
    return mig::update_state_phase_progress(t, id, MigrationStateValue::Running,
                                            MigrationPhaseValue::Running, 20);
  }).has_value());
  // Merging a controller's report is likewise without effect on a failed migration, which is why
  // controller_status is still "{}" below.
  ASSERT_TRUE(tx([&](Tx& t) {
    return mig::merge_controller_status(t, id, "vi", json{{"late", true}});
  }).has_value());
  EXPECT_EQ(get(id, "state"), "failed");
  EXPECT_EQ(get(id, "phase"), "timeout");
  EXPECT_EQ(get(id, "controller_status"), "{}");
  // An unknown migration is no error for any of the three.
  const Uuid unknown = Uuid::random_v4();
  // These calls report success although no row matches, so success alone does not tell a caller
  // that something was changed.
  EXPECT_TRUE(tx([&](Tx& t) {
    return mig::mark_terminal_failed(t, unknown, MigrationPhaseValue::Timeout, json{});
  }).has_value());
  EXPECT_TRUE(tx([&](Tx& t) {
    return mig::update_state_phase_progress(t, unknown, MigrationStateValue::Done,
                                            MigrationPhaseValue::Done, 100);
  }).has_value());
  EXPECT_TRUE(tx([&](Tx& t) {
    return mig::merge_controller_status(t, unknown, "vi", json{});
  }).has_value());
}

TEST_F(MigrationState, ControllerStatusMergesKeysInsideTheStatement) {
  const Uuid id = add("running", 0, "{\"storage\": {\"pct\": 10}}");
  // Two merges under one key: {"storage": {"pct": 10}} first gains "vi" with pct 1, and the second
  // call puts pct 2 in its place. The storage entry, written under another key, has to survive
  // both.
  ASSERT_TRUE(tx([&](Tx& t) {
    return mig::merge_controller_status(t, id, "vi", json{{"pct", 1}});
  }).has_value());
  ASSERT_TRUE(tx([&](Tx& t) {
    return mig::merge_controller_status(t, id, "vi", json{{"pct", 2}});
  }).has_value());
  EXPECT_EQ(json::parse(get(id, "controller_status")),
            (json{{"storage", {{"pct", 10}}}, {"vi", {{"pct", 2}}}}));
}

TEST_F(MigrationState, DocumentsThatCannotBeSerialisedFailBeforeTheStatement) {
  const Uuid id = add("running", 10);
  // The bytes FF and FE do not occur in UTF-8. A json value can be built from them, but nlohmann's
  // dump() throws by default, and the store has to turn that into an error result.
  const json bad = std::string("\xff\xfe not UTF-8");
  const auto failed = tx([&](Tx& t) {
    return mig::mark_terminal_failed(t, id, MigrationPhaseValue::Timeout, bad);
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, DbErrorKind::Custom);
  // The message carries the name of the operation, and the row checked at the end is as add() left
  // it.
  EXPECT_TRUE(failed.error().text().starts_with("Custom Error: mark_terminal_failed serialize: "))
      << failed.error().text();
  const auto merged = tx([&](Tx& t) { return mig::merge_controller_status(t, id, "vi", bad); });
  ASSERT_FALSE(merged.has_value());
  EXPECT_TRUE(merged.error().text().starts_with("Custom Error: merge_controller_status serialize: "))
      << merged.error().text();
  EXPECT_EQ(get(id, "state"), "running");
  EXPECT_EQ(get(id, "controller_status"), "{}");
}

TEST_F(MigrationState, ReleasingPortsCountsTheRowsDeleted) {
  const Uuid id = add("done", 100);
  const Uuid other = add("running", 10);
  exec(fmt::format(
      "INSERT INTO vm.migration_port (port, migration_id, node_id) VALUES "
      "(7001, '{0}', 1), (7002, '{0}', 1), (7003, '{0}', 2), (7004, '{1}', 2)",
      id, other));
  // The first release deletes the three ports on both nodes, the second finds none and returns 0
  // without an error, so a release can be repeated. Port 7004 belongs to the other migration and
  // is the one row left.
  for (std::uint64_t expected : {3u, 0u}) {
    auto n = tx([&](Tx& t) { return mig::release_migration_ports(t, id); });
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, expected);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.migration_port"), "1");
}

TEST_F(MigrationState, RowsDecodeWithTheirWordsAndRefuseOthers) {
  const Uuid id = add("accepted", 0);
  // This pool id is 2^64 - 1, more than a signed 64-bit integer holds; the row type carries it as
  // text, so no digit is lost.
  exec(fmt::format("UPDATE vm.migration_state SET source_pool_id = 18446744073709551615, "
                   "phase = 'replicating_storage' WHERE migration_id = '{}'", id));
  const auto r = read(id);
  EXPECT_EQ(r.migration_id, id);
  EXPECT_EQ(r.state, MigrationStateValue::Accepted);
  EXPECT_EQ(r.phase, MigrationPhaseValue::ReplicatingStorage);
  EXPECT_EQ(r.source_pool_id, "18446744073709551615");
  EXPECT_FALSE(r.target_pool_id.has_value());
  EXPECT_EQ(r.controller_status, json::object());
  EXPECT_FALSE(r.finished_at.has_value());

  // The table accepts the unknown word, so the decoder is what has to refuse it.
  exec(fmt::format("UPDATE vm.migration_state SET phase = 'teleporting' WHERE migration_id = '{}'", id));
  // Repeats the query of read() because here the decoding is meant to fail, and read() would
  // record that as a test failure.
  auto bad = tx([&](Tx& t) -> Result<mig::VmMigrationStateRow, DbError> {
    auto rows = t.query("SELECT * FROM vm.migration_state WHERE migration_id = $1", id);
    if (!rows) return ndd::unexpected(rows.error());
    return mig::VmMigrationStateRow::decode((*rows)[0]);
  });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            "Type Error: unexpected value for MigrationPhaseValue enum: teleporting");

  // Writing a state and parsing it again has to give the same state, since the database holds the
  // word and the code the enum.
  for (auto s : {MigrationStateValue::Accepted, MigrationStateValue::Running,
                 MigrationStateValue::Done, MigrationStateValue::Failed}) {
    EXPECT_EQ(mig::parse_migration_state(mig::as_str(s)), s);
  }
  EXPECT_EQ(mig::as_str(MigrationPhaseValue::CleanupFailed), "cleanup_failed");
  // Parsing is case-sensitive: the stored word is "done".
  EXPECT_FALSE(mig::parse_migration_phase("Done").has_value());
}

TEST_F(MigrationState, ActiveMigrationsAreCountedListedAndFound) {
  auto listed = tx([](Tx& t) { return mig::list_active_migrations(t); });
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  EXPECT_TRUE(listed->empty());

  // Finished rows go in first, so the count of 0 shows that they are ignored and that it is not
  // merely an empty table.
  const Uuid done = add("done", 100);  // all on VM 7
  const Uuid failed = add("failed", 40);
  auto count = tx([](Tx& t) { return mig::count_active_migrations(t, 7); });
  ASSERT_TRUE(count.has_value()) << count.error().text();
  EXPECT_EQ(*count, 0);

  const Uuid running = add("running", 10);
  exec("INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, progress) "
       "VALUES ('00000000-0000-4000-8000-000000000008', 8, 2, 'accepted', 'preparing', 0)");
  // Two migrations are active now, but the one on VM 8 does not count for VM 7.
  count = tx([](Tx& t) { return mig::count_active_migrations(t, 7); });
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 1);

  listed = tx([](Tx& t) { return mig::list_active_migrations(t); });
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  std::vector<std::string> ids;
  for (const auto& r : *listed) ids.push_back(r.migration_id.to_string());
  // The test does not fix the order of the list, so the ids are sorted. The fixed id starts with
  // eight zeros, which puts it ahead of a random one for practical purposes.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"00000000-0000-4000-8000-000000000008", running.to_string()}));

  // Unlike the list, the lookup by id also returns finished migrations.
  for (const Uuid& id : {done, failed, running}) {
    auto found = tx([&](Tx& t) { return mig::find_migration_state_by_id(t, id); });
    ASSERT_TRUE(found.has_value()) << found.error().text();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->migration_id, id);
  }
  auto unknown = tx([](Tx& t) { return mig::find_migration_state_by_id(t, Uuid::random_v4()); });
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());
}

TEST_F(MigrationState, CreationRecordsAnAcceptedMigrationWithItsNodesAndPools) {
  // The two shapes of a migration: the first names both nodes and only a source pool, the second
  // has no nodes and both pools. The absent values have to come back as absent. Different VMs let
  // both be active at once.
  const mig::NewVmMigration compute{Uuid::random_v4(), 7, 1, 3, 4, "18446744073709551615", std::nullopt};
  const mig::NewVmMigration storage{Uuid::random_v4(), 8, 2, std::nullopt, std::nullopt, "11", "12"};
  for (const auto& m : {compute, storage}) {
    SCOPED_TRACE(m.migration_type);
    auto id = tx([&](Tx& t) { return mig::insert_migration_state(t, m); });
    ASSERT_TRUE(id.has_value()) << id.error().text();
    EXPECT_EQ(*id, m.migration_id);
    const auto r = read(m.migration_id);
    EXPECT_EQ(r.vm_id, m.vm_id);
    EXPECT_EQ(r.migration_type, m.migration_type);
    // State, phase and progress are not part of the input; the insert sets the starting values
    // itself.
    EXPECT_EQ(r.state, MigrationStateValue::Accepted);
    EXPECT_EQ(r.phase, MigrationPhaseValue::Preparing);
    EXPECT_EQ(r.progress, 0);
    EXPECT_EQ(r.source_node_id, m.source_node_id);
    EXPECT_EQ(r.target_node_id, m.target_node_id);
    EXPECT_EQ(r.source_pool_id, m.source_pool_id);
    EXPECT_EQ(r.target_pool_id, m.target_pool_id);
    EXPECT_EQ(r.controller_status, json::object());
    EXPECT_FALSE(r.error.has_value());
    EXPECT_FALSE(r.finished_at.has_value());
    EXPECT_EQ(get(m.migration_id, "created_at = updated_at AND created_at IS NOT NULL"), "true");
  }
}

// One accepted or running migration per VM; finished ones do not count.
TEST_F(MigrationState, ASecondActiveMigrationOfAVmIsRefusedByTheIndex) {
  const Uuid running = add("running", 30);  // VM 7
  // The same VM with another migration type: the index looks at the VM and not at the type.
  auto second = tx([](Tx& t) { return mig::insert_migration_state(t, {Uuid::random_v4(), 7, 2}); });
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is_unique_violation()) << second.error().text();
  // Checking the index's name keeps a violation of some other unique key, such as the primary key,
  // from passing as the expected refusal.
  EXPECT_NE(second.error().text().find("migration_state_active_vm_uniq"), std::string::npos)
      << second.error().text();

  // Failing the first migration takes its row out of the index, so the same insert goes through
  // afterwards.
  ASSERT_TRUE(tx([&](Tx& t) {
    return mig::mark_terminal_failed(t, running, MigrationPhaseValue::Timeout, json::object());
  }).has_value());
  second = tx([](Tx& t) { return mig::insert_migration_state(t, {Uuid::random_v4(), 7, 2}); });
  EXPECT_TRUE(second.has_value()) << second.error().text();
}

TEST_F(MigrationState, TheActiveMigrationOfAVm) {
  struct Case {
    const char* name;
    std::vector<const char*> states;  // the VM's rows, in insertion order
    const char* found;                // the state of the row found; nullptr: none
  };
  const Case cases[] = {
      {"no migration", {}, nullptr},
      {"only finished ones", {"done", "failed"}, nullptr},
      {"accepted", {"failed", "accepted"}, "accepted"},
      {"running", {"done", "running", "failed"}, "running"},
  };
  // Another VM's active migration is never the one found.
  exec("INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, progress) "
       "VALUES ('00000000-0000-4000-8000-000000000008', 8, 2, 'running', 'preparing', 0)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An active row left from the previous case would be found in this one or would block the next
    // insert. The row of VM 8 stays throughout.
    exec("DELETE FROM vm.migration_state WHERE vm_id = 7");
    std::optional<Uuid> active;
    for (const char* state : c.states) {
      const Uuid id = add(state, 0);
      // Remembers the id of the row the lookup has to return; the other rows of the case are
      // finished ones.
      if (c.found && std::string(state) == c.found) active = id;
    }
    auto found = tx([](Tx& t) { return mig::find_active_migration(t, 7); });
    ASSERT_TRUE(found.has_value()) << found.error().text();
    ASSERT_EQ(found->has_value(), c.found != nullptr);
    if (!c.found) continue;
    EXPECT_EQ((*found)->migration_id, *active);
    EXPECT_EQ((*found)->vm_id, 7);
    EXPECT_EQ(mig::as_str((*found)->state), c.found);
  }
}

TEST_F(MigrationState, MarkTerminalDoneEndsOnlyAnUnfinishedMigration) {
  struct Case {
    const char* state;
    int progress;
    std::uint64_t changed;
    const char* state_after;
    const char* phase_after;
    const char* progress_after;
  };
  // The count is the number of rows changed: 1 for an active migration, 0 for a finished one. The
  // seeded 'done' row keeps the phase 'preparing', which shows that it was not written again.
  const Case cases[] = {
      {"running", 70, 1, "done", "done", "100"},
      {"accepted", 0, 1, "done", "done", "100"},
      {"failed", 30, 0, "failed", "preparing", "30"},
      {"done", 100, 0, "done", "preparing", "100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    const Uuid id = add(c.state, c.progress);
    auto n = tx([&](Tx& t) { return mig::mark_terminal_done(t, id); });
    ASSERT_TRUE(n.has_value()) << n.error().text();
    EXPECT_EQ(*n, c.changed);
    EXPECT_EQ(get(id, "state"), c.state_after);
    EXPECT_EQ(get(id, "phase"), c.phase_after);
    EXPECT_EQ(get(id, "progress"), c.progress_after);
    // add() leaves finished_at empty even for a finished state, so a value here can only come from
    // the call under test.
    EXPECT_EQ(get(id, "finished_at IS NOT NULL"), c.changed ? "true" : "false");
  }
  auto n = tx([](Tx& t) { return mig::mark_terminal_done(t, Uuid::random_v4()); });
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

TEST_F(MigrationState, UnlockAndMarkTerminalReleaseTheVmInTheSameTransaction) {
  exec("INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, locked) VALUES "
       "(7, 1, 'moving', 1, 1, 1073741824, 1, 1, true)");
  const Uuid done = add("running", 90);
  // The number returned counts migration rows and not the VM, as the call on a finished migration
  // further down shows.
  auto n = tx([&](Tx& t) { return mig::unlock_and_mark_terminal_done(t, done, 7); });
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(get(done, "state"), "done");
  EXPECT_EQ(scalar("SELECT locked::text FROM vm.machine WHERE id = 7"), "false");

  // The previous call unlocked the VM, so it has to be locked again for the next unlock to show.
  exec("UPDATE vm.machine SET locked = true WHERE id = 7");
  const Uuid failed = add("running", 20);
  n = tx([&](Tx& t) {
    return mig::unlock_and_mark_terminal_failed(t, failed, 7, MigrationPhaseValue::StorageFailed,
                                                json{{"code", 3}});
  });
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(get(failed, "phase"), "storage_failed");
  EXPECT_EQ(scalar("SELECT locked::text FROM vm.machine WHERE id = 7"), "false");

  // A migration already finished leaves its row alone; the VM is unlocked all the same.
  exec("UPDATE vm.machine SET locked = true WHERE id = 7");
  n = tx([&](Tx& t) { return mig::unlock_and_mark_terminal_done(t, failed, 7); });
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(get(failed, "state"), "failed");
  EXPECT_EQ(scalar("SELECT locked::text FROM vm.machine WHERE id = 7"), "false");

  // An unknown VM fails the transaction: the migration stays as it was.
  const Uuid orphan = add("running", 50);
  // No machine has this id. The missing VM is an error and not a count of 0, so the transaction is
  // not committed and the migration's end is undone together with the unlock.
  n = tx([&](Tx& t) { return mig::unlock_and_mark_terminal_done(t, orphan, 4242); });
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind, DbErrorKind::RecordNotFound);
  EXPECT_EQ(get(orphan, "state"), "running");
}

class MigrationPorts : public MigrationState {
 protected:
  // Whether `sql` (a count) comes to more than 0 within five seconds, read on a connection of its own.
  bool comes_true(const std::string& sql) {
    // Connects outside the pool, so it can look while the pool's transactions are blocked.
    pqxx::connection watcher(db().url());
    for (int i = 0; i < 500; ++i) {
      // A new transaction for each look, since PostgreSQL would repeat the activity view's first
      // contents within one.
      pqxx::work w(watcher);
      const bool holds = w.exec1(sql)[0].as<int>() > 0;
      w.commit();
      if (holds) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // An empty result means that the range is full. An error also comes back empty, but is recorded
  // as a failure first, so the two cannot be confused in a passing test.
  std::optional<std::int32_t> allocate(const Uuid& id, int node, int lowest, int highest) {
    auto port = tx([&](Tx& t) { return mig::allocate_migration_port(t, id, node, lowest, highest); });
    EXPECT_TRUE(port.has_value()) << port.error().text();
    return port.value_or(std::nullopt);
  }
};

TEST_F(MigrationPorts, TheLowestPortNoMigrationHoldsOnAnyNode) {
  const Uuid first = add("running", 0);
  const Uuid second = add("done", 100);  // one active migration per VM; ports do not look
  const Uuid third = add("done", 100);
  const Uuid fourth = add("done", 100);
  // Both ends of the range belong to it: 7000 to 7002 are three ports, and 7000 to 7001 further
  // down are two.
  EXPECT_EQ(allocate(first, 1, 7000, 7002), 7000);
  EXPECT_EQ(allocate(second, 2, 7000, 7002), 7001);  // 7000 is held, if on another node
  exec(fmt::format("DELETE FROM vm.migration_port WHERE port = 7000"));
  EXPECT_EQ(allocate(third, 3, 7000, 7002), 7000);  // the lowest free port again
  // By now the third migration holds 7000 and the second 7001, so nothing is free up to 7001, even
  // though 7002 would be.
  EXPECT_EQ(allocate(fourth, 4, 7000, 7001), std::nullopt);  // the range is full

  auto ports = tx([&](Tx& t) { return mig::list_migration_ports(t, second); });
  ASSERT_TRUE(ports.has_value()) << ports.error().text();
  ASSERT_EQ(ports->size(), 1u);
  EXPECT_EQ((*ports)[0].port, 7001);
  EXPECT_EQ((*ports)[0].node_id, 2);
}

// A migration run again (its pipeline resumed) gets back the port it holds, whatever node and
// range it asks for, and holds no other.
TEST_F(MigrationPorts, AMigrationGetsBackThePortItHolds) {
  const Uuid id = add("running", 0);
  EXPECT_EQ(allocate(id, 1, 7000, 7002), 7000);
  EXPECT_EQ(allocate(id, 1, 7000, 7002), 7000);
  EXPECT_EQ(allocate(id, 5, 7000, 7002), 7000);
  // The held port lies outside the range asked for and is returned all the same: the existing
  // reservation counts before the range does.
  EXPECT_EQ(allocate(id, 1, 8000, 8001), 7000);  // held before the range changed
  // One row with the first node, although node 5 asked in between: the repeated calls neither add
  // a row nor move the reservation.
  EXPECT_EQ(scalar("SELECT string_agg(port::text || ':' || node_id, ',') FROM vm.migration_port"), "7000:1");
}

// Every allocation of the cluster takes one advisory lock: one waits for another's end and then
// takes the next free port.
TEST_F(MigrationPorts, AllocationsWaitForEachOthersLock) {
  const Uuid first = add("running", 0);
  const Uuid second = add("done", 100);
  pqxx::connection other(db().url());
  pqxx::work holding(other);
  // Has to be the same key the allocation locks, or the two would not meet. A lock of this kind is
  // released at the end of its transaction, so the commit below is what lets the allocation go on.
  holding.exec("SELECT pg_advisory_xact_lock(1280135252)");
  holding.exec(fmt::format("INSERT INTO vm.migration_port (port, migration_id, node_id) VALUES (7000, '{}', 1)",
                           first.to_string()));
  // Runs on a thread of its own because it blocks until the transaction held here ends.
  auto racing = std::async(std::launch::async, [&] {
    return tx([&](Tx& t) { return mig::allocate_migration_port(t, second, 2, 7000, 7005); });
  });
  // A lock that is asked for but not granted shows that the allocation is waiting at the advisory
  // lock, before it has chosen a port.
  const bool waiting = comes_true("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted");
  // The failing ASSERT leaves the test, and the destructor of a future from std::async waits for
  // its task. `racing` is destroyed before `holding`, so the transaction has to be ended here to
  // keep that wait from blocking for good.
  if (!waiting) holding.abort();  // what the allocation may wait for instead
  ASSERT_TRUE(waiting) << "the allocation did not wait for the lock";
  // The commit must come before get(): the other way round, this thread would wait for an
  // allocation that is waiting for this transaction.
  holding.commit();
  const auto port = racing.get();
  ASSERT_TRUE(port.has_value()) << port.error().text();
  EXPECT_EQ(*port, 7001);
}

// A reservation that chose the port another one is inserting waits for it and then takes the
// next free port, instead of failing on the key.
TEST_F(MigrationPorts, ConcurrentReservationsNeverShareAPort) {
  const Uuid first = add("running", 0);
  const Uuid second = add("done", 100);
  pqxx::connection other(db().url());
  pqxx::work holding(other);
  // The advisory lock is not taken here, so the allocation gets as far as its insert. The row for
  // 7000 is uncommitted and thus invisible to it; it picks 7000 as well and meets the key of the
  // pending row.
  holding.exec(fmt::format("INSERT INTO vm.migration_port (port, migration_id, node_id) VALUES (7000, '{}', 1)",
                           first.to_string()));

  auto racing = std::async(std::launch::async, [&] {
    return tx([&](Tx& t) { return mig::allocate_migration_port(t, second, 2, 7000, 7005); });
  });
  // A wait on another transaction's uncommitted key also appears as a 'Lock' wait of the session.
  const bool waiting = comes_true("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                  "AND wait_event_type = 'Lock'");
  ASSERT_TRUE(waiting) << "the second reservation never met the first one's port";
  holding.commit();

  const auto port = racing.get();
  ASSERT_TRUE(port.has_value()) << port.error().text();
  // Once 7000 is committed the waiting insert cannot have it, and the allocation has to move on to
  // 7001 within the same call.
  EXPECT_EQ(*port, 7001);
  EXPECT_EQ(scalar("SELECT string_agg(port::text || ':' || node_id, ',' ORDER BY port) FROM vm.migration_port"),
            "7000:1,7001:2");
}

}  // namespace
