// The other steps of a maintenance pass: VM status reaping, the reservation sweep, the disk
// replacement time-out, the store clean-up, and one whole pass whose failing step does not stop it.
#include <map>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "core/security/security_event.hpp"
#include "background/counters.hpp"
#include "background/maintenance.hpp"
#include "background/reserve_reconcile.hpp"
#include "background/vm_status_reap.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/run.hpp"

namespace lifecycle_test {
// Its own names, apart from those of the suite's other files it is compiled with.
namespace sweeps_test {
namespace {

namespace background = ndd::background;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using nivaro_observability::testing::value_as;
using nivaro_test::run;

// What outcome() gives for a request closed by the time-out: the replied flag, the process result
// and the error text, with "-" standing for a missing value. A request that merely has its process
// result set to 1 reads "false 1 -".
constexpr const char* kTimedOut = "true -9706 Async operation timed out: no agent reply";
// A request still waiting: not replied, no result and no error text.
constexpr const char* kOpen = "false - -";

// Runs the sweeps to completion over the fixture's databases and records the side effects that
// leave no row behind: the security events sent and the requests to evict stale locks.
class Sweeps : public LifecycleTest {
 protected:
  // The reaper takes its time from now_unix(), the same source from which status() subtracts its
  // ages, so a test can place a row exactly on a deadline or one second past it.
  void reap() {
    const background::ReapDeps deps{.postgres = this->deps().postgres, .unix_now = [this] { return now_unix(); }};
    run(background::reap_transient_statuses(deps));
  }
  // The time-out of 21600 seconds is 6 hours, so rows dated 7 hours back are candidates and those
  // dated 5 hours back are too young. No clock is passed in here, and the tests date these rows
  // with the database's own now().
  void reconcile() {
    const background::ReserveReconcileDeps deps{.postgres = this->deps().postgres, .ttl_secs = 21600};
    run(background::reconcile_stuck_reservations(deps));
  }
  // The two callbacks capture this and write to events_ and evictions_, so the returned deps must
  // not outlive the fixture.
  background::MaintenanceDeps maintenance() {
    return {.finalize = deps(),
            .stores = stores(),
            .config = config_,
            .instance = "me",
            .counters = counters_,
            .emit_security_event = [this](ndd::core::security::SecurityEvent e) { events_.push_back(std::move(e)); },
            .evict_stale_rpc_locks = [this] { ++evictions_; }};
  }
  // Progress starts at 10 so that a row the reaper has failed, which reads 100, can be told from
  // one it left alone.
  void status(std::int32_t vm_id, std::int32_t status_id, std::int64_t age_secs) {
    exec(fmt::format("INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES ({}, {}, 10, to_timestamp({}))",
                     vm_id, status_id, now_unix() - age_secs));
  }
  // Gives status and progress in one string: "2/10" is an untouched row of status 2, "4/100" the
  // same row after it expired.
  std::string status_of(std::int32_t vm_id) {
    return scalar(fmt::format("SELECT status_id || '/' || progress FROM vm.status_map WHERE vm_id = {}", vm_id));
  }

  // Stays at its defaults, so the passes run with the default time-outs.
  ndd::config::Config config_;
  background::ApiRequestCounters counters_;
  // Events in the order the pass sent them; the disk replacement test keeps pointers into this
  // vector, so nothing may be added while those are in use.
  std::vector<ndd::core::security::SecurityEvent> events_;
  int evictions_ = 0;
};

// Puts rows on both sides of the deadlines and checks that the late ones change, and that each
// change is logged and written to the history.
TEST_F(Sweeps, TransientStatusesPastTheirDeadlineFail) {
  // Dataset 9032 exists so that VM 32 can point to it as its root further down.
  exec("INSERT INTO storage.pool (guid, name, disks, redundancy) VALUES (101, 'tank', 1, 0);"
       "INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES (9032, 'tank/vm-32', 101, 1, 0)");
  struct Case {
    std::int32_t vm_id;
    std::int32_t status_id;
    std::int64_t age_secs;
    const char* after;
  };
  // Status 2 may last 900 seconds, so 900 stays and 901 becomes 4. Status 7 turns into 16 and
  // status 100 into 101, while status 18 at 21600 seconds is still in time. The very old rows of
  // VMs 32, 36 and 29 show that age alone is not enough.
  const Case cases[] = {
      {30, 2, 900, "2/10"},      // at the deadline
      {31, 2, 901, "4/100"},     // past it
      {32, 7, 99999, "7/10"},    // created: its root dataset is set
      {33, 7, 3601, "16/100"},   // creation never confirmed
      {34, 100, 21601, "101/100"},
      {35, 18, 21600, "18/10"},
      {36, 3, 99999, "3/10"},    // not transient
      {29, 2, 99999, "2/10"},    // a service VM
  };
  for (const auto& c : cases) {
    add_vm(c.vm_id, false);
    status(c.vm_id, c.status_id, c.age_secs);
  }
  // With a root dataset set, VM 32 counts as created, which is why its status 7 survives an age of
  // 99999 seconds while VM 33 fails at 3601.
  exec("UPDATE vm.machine SET root_dataset = 9032 WHERE id = 32");
  ScopedCapture cap(Level::Debug);
  reap();
  for (const auto& c : cases) EXPECT_EQ(status_of(c.vm_id), c.after) << c.vm_id;
  const auto expired = cap.with_message("VM_STATUS_REAP: transient status expired");
  // The three are VMs 31, 33 and 34, the cases whose expected progress is 100.
  ASSERT_EQ(expired.size(), 3u);
  EXPECT_EQ(expired[0].target, "nivaro_dedezu_dispatcher::dispatcher::vm_status_reap");
  // The ages are 21601 for VM 34, 3601 for VM 33 and 901 for VM 31, so index 0 is VM 34 and index
  // 2 is VM 31. The checks by index below rely on this order.
  EXPECT_EQ(value_as<std::int64_t>(expired[0].field("vm_id")), 34) << "oldest first";
  EXPECT_EQ(value_as<std::int64_t>(expired[2].field("vm_id")), 31);
  EXPECT_EQ(value_as<std::int64_t>(expired[2].field("from")), 2);
  EXPECT_EQ(value_as<std::int64_t>(expired[2].field("to")), 4);
  EXPECT_EQ(value_as<std::int64_t>(expired[2].field("age_secs")), 901);
  EXPECT_EQ(value_as<std::int64_t>(expired[2].field("deadline_secs")), 900);
  // The history gets the new status of the expired VMs, and no entry for a VM that was left as it
  // was.
  EXPECT_EQ(scalar("SELECT string_agg(vm_id || ':' || status_id, ',' ORDER BY vm_id) FROM vm.status_history"),
            "31:4,33:16,34:101");
  EXPECT_TRUE(cap.with_message("vm_status_reap: batch limit reached, the rest is deferred to the next tick").empty());
}

// The batch limit spreads a large backlog over several passes, and the rest must still be found by
// the next one.
TEST_F(Sweeps, TheReaperTakes500VmsAPass) {
  // The series 100 to 699 makes 600 VMs, all in status 2 for 1000 seconds, which is past the 900
  // second deadline.
  exec(fmt::format(
      "INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool) SELECT g, 1, 'vm' || g, "
      "1, 1, 1073741824, 1, 1 FROM generate_series(100, 699) g;"
      "INSERT INTO vm.status_map (vm_id, status_id, progress, ts) SELECT g, 2, 10, to_timestamp({}) FROM "
      "generate_series(100, 699) g",
      now_unix() - 1000));
  const auto still = [&] { return scalar("SELECT count(*) FROM vm.status_map WHERE status_id = 2"); };
  {
    ScopedCapture cap(Level::Warn);
    reap();
    const auto limit = cap.with_message("vm_status_reap: batch limit reached, the rest is deferred to the next tick");
    ASSERT_EQ(limit.size(), 1u);
    EXPECT_EQ(value_as<std::int64_t>(limit[0].field("limit")), 500);
  }
  // 600 rows less the 500 of the first pass leave 100, which the second pass clears.
  EXPECT_EQ(still(), "100");
  reap();
  EXPECT_EQ(still(), "0");
}

// A reservation is released once it is older than the time-out and the request that made it (when
// recorded) has an outcome: a request still waiting keeps it, so its success finds its row.
TEST_F(Sweeps, ReservationsGoOnlyOnceTheirRequestIsFinished) {
  // The pool and the three tenants are there for the volume and root dataset rows below to refer
  // to.
  exec("INSERT INTO storage.pool (guid, name, disks, redundancy) VALUES (101, 'tank', 1, 0);"
       "INSERT INTO management.vdc (id, name) VALUES (5, 'five'), (6, 'six'), (7, 'seven') ON CONFLICT DO NOTHING");
  // An age of 25200 seconds is 7 hours, the same as the old reservations, and enough for the
  // time-out tick later in the test to close this request.
  const auto open = open_request({.method = "vdc-create-volume", .age_secs = 25200});
  const auto done = open_request({.method = "vdc-create-volume", .age_secs = 25200});
  // Gives the second request an outcome, so it no longer protects its rows, while the first one
  // stays open.
  exec("UPDATE management.api_request SET replied = true, process_result = 0 WHERE id = '" + done + "'");
  // Volume 10 belongs to the open request, 11 to the finished one and 12 to none; 13 is too young
  // and 14 is already completed. The root datasets of tenants 5, 6 and 7 repeat the open, finished
  // and young cases, and the mappings cover the open and finished requests plus one without a
  // request.
  exec(fmt::format(
      "INSERT INTO san.volume (id, vdc, pool, name, volname, volsize, completed, created, rpc_id) VALUES "
      "(10, 5, 101, 'open', 'v10', 1, false, now() - interval '7 hours', '{0}'),"
      "(11, 5, 101, 'done', 'v11', 1, false, now() - interval '7 hours', '{1}'),"
      "(12, 5, 101, 'legacy', 'v12', 1, false, now() - interval '7 hours', NULL),"
      "(13, 5, 101, 'young', 'v13', 1, false, now() - interval '5 hours', NULL),"
      "(14, 5, 101, 'made', 'v14', 1, true, now() - interval '7 hours', NULL);"
      "INSERT INTO san.root_dataset_assignment (vdc, guid, fs_name, reserved_at, rpc_id) VALUES "
      "(5, NULL, 'a', now() - interval '7 hours', '{0}'), (6, NULL, 'b', now() - interval '7 hours', '{1}'),"
      "(7, NULL, 'c', now() - interval '5 hours', NULL);"
      "INSERT INTO san.lun_mapping (volume, target, lun_id, ig, rpc_id) VALUES (10, 't', 0, 1, '{0}'), "
      "(11, 't', 1, 1, '{1}'), (14, 't', 2, 1, NULL)",
      open, done));
  const auto volumes = [&] { return scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM san.volume"); };
  const auto mapped = [&] { return scalar("SELECT string_agg(volume::text, ',' ORDER BY volume) FROM san.lun_mapping"); };
  const auto datasets = [&] {
    return scalar("SELECT string_agg(vdc::text, ',' ORDER BY vdc) FROM san.root_dataset_assignment");
  };
  {
    ScopedCapture cap(Level::Warn);
    reconcile();
    // The two volumes are 11 and 12, since a reservation without a recorded request goes by age
    // alone. The one storage reservation is that of tenant 6.
    EXPECT_EQ(cap.with_message("RESERVE_RECONCILE: stuck reservation released (volume)").size(), 2u);
    EXPECT_EQ(cap.with_message("RESERVE_RECONCILE: stuck reservation released (vdc storage)").size(), 1u);
    EXPECT_EQ(cap.with_message("RESERVE_RECONCILE: pending LUN mappings of ended requests released").size(), 1u);
  }
  // Volume 10 is as old as 11 but its request is still open; 13 is too young, and 14 is completed
  // and so no longer a mere reservation.
  EXPECT_EQ(volumes(), "10,13,14");
  EXPECT_EQ(datasets(), "5,7");
  // The mapping of volume 14 names no request and survives both sweeps.
  EXPECT_EQ(mapped(), "10,14");

  // The time-out finishes the open request; the next sweep (the same pass) releases its rows.
  const auto timeout = timeout_deps();
  // The order matters: the sweep reads the outcome of the request, so the time-out has to close it
  // before the second reconcile() can release volume 10, tenant 5 and their mapping.
  run(background::async_timeout_tick(timeout));
  EXPECT_EQ(outcome(open), kTimedOut);
  reconcile();
  EXPECT_EQ(volumes(), "13,14");
  EXPECT_EQ(datasets(), "7");
  EXPECT_EQ(mapped(), "14");

  // Captures down to Trace, so that even the most detailed line from the sweep would be noticed.
  ScopedCapture quiet(Level::Trace);
  reconcile();
  for (const auto& e : quiet.events())
    EXPECT_NE(e.target, "nivaro_dedezu_dispatcher::dispatcher::reserve_reconcile") << "nothing to do, nothing said";
}

// As with the reaper, a truncated batch must be announced and the remainder picked up by the next
// pass.
TEST_F(Sweeps, TheReservationSweepTakes100OfEachKindAPass) {
  // Makes 150 volumes with no request recorded and an age of 7 hours, so the batch limit is the
  // one thing that can hold any of them back: 100 go first, then 50.
  exec("INSERT INTO storage.pool (guid, name, disks, redundancy) VALUES (101, 'tank', 1, 0);"
       "INSERT INTO management.vdc (id, name) VALUES (5, 'five') ON CONFLICT DO NOTHING;"
       "INSERT INTO san.volume (vdc, pool, name, volname, volsize, completed, created) SELECT 5, 101, 'v' || g, "
       "'v' || g, 1, false, now() - interval '7 hours' FROM generate_series(1, 150) g");
  {
    ScopedCapture cap(Level::Warn);
    reconcile();
    EXPECT_EQ(cap.with_message("RESERVE_RECONCILE: volume reservation batch truncated at 100, remaining candidates "
                               "will be handled on the next tick")
                  .size(),
              1u);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM san.volume"), "50");
  reconcile();
  EXPECT_EQ(scalar("SELECT count(*) FROM san.volume"), "0");
}

// Covers a replacement that got no answer, one that already has a result, a stored id that is no
// UUID, and one exactly at the limit.
TEST_F(Sweeps, DiskReplacementsWithoutAReportTimeOut) {
  const auto open = open_request({.method = "pd-replace", .age_secs = 2000});
  const auto answered = open_request({.method = "pd-replace", .age_secs = 2000});
  // Sets a result but leaves replied false, so the test can tell whether the time-out overwrites a
  // result that is already there.
  exec("UPDATE management.api_request SET process_result = 1 WHERE id = '" + answered + "'");
  const auto fresh = open_request({.method = "pd-replace", .age_secs = 1800});
  const json params = {{"node_id", 3},         {"pool", "tank"}, {"device", "da1"}, {"new_device", "/dev/da5"},
                       {"resource", "tank"}, {"donor_resource", "/dev/da5"}};
  // The entries with empty parameters check that the sweep copes without a node, pool or device to
  // report.
  for (const auto& [id, p] : std::vector<std::pair<std::string, json>>{
           {open, params}, {answered, json::object()}, {"not-a-uuid", json::object()}, {fresh, params}}) {
    ASSERT_TRUE(run(stores().nodes().upsert({.rpc_id = id, .method = "pd-replace", .params = p})));
  }
  // Moves the stored times by hand: 1801 seconds back is late, while 1800 for the fresh one is
  // still within the limit. The age that counts is that of the store row.
  store_exec(fmt::format("UPDATE nodereq_store SET ts = {} WHERE rpc_id <> '{}'", now_unix() - 1801, fresh));
  store_exec(fmt::format("UPDATE nodereq_store SET ts = {} WHERE rpc_id = '{}'", now_unix() - 1800, fresh));
  // The guards are taken for the same node and names as in params, resource and donor_resource,
  // and both must be freed when the replacement times out.
  ASSERT_TRUE(stores().pd_guard().try_acquire(3, "tank", open));
  ASSERT_TRUE(stores().pd_guard().try_acquire(3, "/dev/da5", open));

  ScopedCapture cap(Level::Warn);
  const auto deps = maintenance();
  run(background::reconcile_pd_replace(deps));

  EXPECT_EQ(outcome(open), kTimedOut);
  // The existing result 1 stays and no time-out text is added, yet the store rows of this request
  // are removed below like those of the open one.
  EXPECT_EQ(outcome(answered), "false 1 -");
  EXPECT_EQ(outcome(fresh), kOpen);
  for (const auto& id : {open, answered, std::string("not-a-uuid")}) EXPECT_FALSE(has_store_rows(id)) << id;
  EXPECT_TRUE(has_store_rows(fresh));
  // A different id asks for the guard, so success shows that the first holder no longer has it.
  EXPECT_TRUE(stores().pd_guard().try_acquire(3, "tank", "next")) << "the pool's guard was released";
  EXPECT_TRUE(stores().pd_guard().try_acquire(3, "/dev/da5", "next")) << "the donor's guard was released";
  EXPECT_EQ(cap.with_message("reconcile pd-replace: invalid rpc_id UUID not-a-uuid: invalid length: expected 32, 36, "
                             "38 or 45 characters, found 10")
                .size(),
            1u);
  EXPECT_EQ(cap.with_message(fmt::format("reconcile pd-replace: timed_out audited rpc_id={} node_id=3", open)).size(),
            1u);
  // Without parameters the node id falls back to 0, and an id that is no UUID still gets its audit
  // line.
  EXPECT_EQ(cap.with_message("reconcile pd-replace: timed_out audited rpc_id=not-a-uuid node_id=0").size(), 1u);

  // One event for each of the open, answered and malformed entries; the fresh one sends none.
  ASSERT_EQ(events_.size(), 3u);
  // Two of the three events have no object id and share the key "-", so the map ends up with two
  // entries. Both of those were stored with empty parameters, so it makes no difference which one
  // stays.
  std::map<std::string, const ndd::core::security::SecurityEvent*> by_object;
  for (const auto& e : events_) {
    EXPECT_EQ(e.event_type, ndd::core::security::SecurityEventType::DiskReplaceTimedOut);
    EXPECT_EQ(e.result, "failure");
    EXPECT_EQ(e.object_type, "disk");
    by_object[e.object_id.value_or("-")] = &e;
  }
  ASSERT_TRUE(by_object.contains("tank"));
  // The details carry four of the six parameters: resource and donor_resource are left out.
  EXPECT_EQ(by_object["tank"]->details,
            (json{{"node_id", 3}, {"pool", "tank"}, {"device", "da1"}, {"new_device", "/dev/da5"}}));
  ASSERT_TRUE(by_object.contains("-"));
  EXPECT_EQ(by_object["-"]->details, std::nullopt);
}

TEST_F(Sweeps, TheStoreCleanUpFinalisesWhatItReaps) {
  // The journal says this request is 60 seconds old, so it is the age of its store row that gets
  // it closed here.
  const auto open = open_request({.method = "vm-set", .age_secs = 60});
  put_job({.rpc_id = open, .method = "vm-set"});
  put_job({.rpc_id = "not-journalled", .method = "vm-set"});
  put_job({.rpc_id = "recent", .method = "vm-set"});
  // Puts two of the three jobs 25201 seconds back, one second over 7 hours.
  store_exec(fmt::format("UPDATE job_store SET ts = {} WHERE rpc_id <> 'recent'", now_unix() - 25201));
  ScopedCapture cap(Level::Debug);
  const auto deps = maintenance();
  auto cleaned = run(background::cleanup_sqlite_rpc_stores(deps));
  ASSERT_TRUE(cleaned) << cleaned.error().to_string();
  // Removing the job would leave its request waiting for an answer that can no longer be matched,
  // so the clean-up closes the request as well.
  EXPECT_EQ(outcome(open), kTimedOut);
  EXPECT_FALSE(job_exists(open));
  EXPECT_FALSE(job_exists("not-journalled"));
  EXPECT_TRUE(job_exists("recent"));
  EXPECT_EQ(cap.with_message("cleanup sqlite rpc stores: removed=2/2 operations older than store_ttl_secs()").size(),
            1u);
}

// A pass whose store clean-up fails still runs the steps after it.
TEST_F(Sweeps, AFailingStepDoesNotEndThePass) {
  add_vm(31, false);
  status(31, 2, 901);
  // Without this table the store clean-up fails, which gives the pass a failing step in its
  // middle.
  store_exec("DROP TABLE tgtreq_store");
  // Gives the pass one journal failure to report, so the counter line at the end has something to
  // show.
  counters_.count_journal_failure();
  ScopedCapture cap(Level::Error);
  const auto deps = maintenance();
  run(background::maintenance_pass(deps));
  EXPECT_EQ(status_of(31), "4/100") << "the steps before ran";
  std::size_t cleanup_failures = 0;
  for (const auto& e : cap.events())
    if (e.message.starts_with("Failed to cleanup SQLite stores: ")) ++cleanup_failures;
  EXPECT_EQ(cleanup_failures, 1u);
  // The eviction and the counter report come after the failed clean-up, so they show that the pass
  // went on.
  EXPECT_EQ(evictions_, 1);
  EXPECT_EQ(cap.with_message("API_REQUEST_WRITE_FAILURES: claim_failures=0 journal_failures=1 interval_secs=300").size(),
            1u);
}

TEST_F(Sweeps, ALockEntryInUseIsLeftToTheSweep) {
  // The context is never run: the entry just needs an executor, and try_acquire() does not wait.
  boost::asio::io_context io;
  auto handle = locks().entry("held", io.get_executor());
  // The guard lives to the end of the test, so the lock is still held when remove() is called.
  auto guard = handle.try_acquire();
  ASSERT_TRUE(guard);
  ScopedCapture cap(Level::Trace);
  locks().remove("held");
  const auto left = cap.with_message("rpc_lock_remove: lock is held, entry left to the sweep");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(value_as<std::string>(left[0].field("rpc_id")), "held");
  // Dropping a held entry would let a later caller get a new lock under the same id while the
  // first is still in use.
  EXPECT_EQ(locks().size(), 1u);
}

}  // namespace
}  // namespace sweeps_test
}  // namespace lifecycle_test
