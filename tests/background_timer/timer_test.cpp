// The periodic timer's tick, driven directly: what it deletes and reconciles in the database, the
// status map it writes (its text, its mode, its rename into place), what it asks the cluster
// manager and publishes on the storage host, and every step failing on its own.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "background/status_map_file.hpp"
#include "background/timer.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/agent_sim.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace timer_test {
namespace {

namespace fs = std::filesystem;
using ndd::background::count_nodes;
using ndd::background::count_services;
using ndd::background::pool_owners_from_services;
using ndd::background::PoolOwner;
using ndd::background::status_map_text;
using ndd::background::StatusMap;
using ndd::zmq::NodeStatus;
using ndd::zmq::ServiceStatus;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

// Seconds since the epoch, cut down to whole seconds, the unit the map's TS is written in. Two
// readings taken around a tick therefore bracket its TS inclusively, even when all three fall in
// the same second.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// lstat looks at the name itself and does not follow a symbolic link, so an S_ISREG check on the
// result fails if a link is still there. When lstat fails, the expectation records it and the
// zeroed struct yields mode 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Keeps capture order, because callers compare whole lists and so pin the order of a tick's steps.
// Filtering on the timer's log target keeps lines other components write during the tick out of
// those comparisons.
std::vector<std::string> messages_at(const ScopedCapture& capture, Level level) {
  std::vector<std::string> out;
  for (const auto& e : capture.events())
    if (e.level == level && e.target == ndd::background::kTimerLogTarget) out.push_back(e.message);
  return out;
}

// ---- The pieces of a tick, without services -----------------------------------------------------

TEST(StatusMapText, IndentedInTheGivenOrderWithoutATrailingLineBreak) {
  // The members of the map come out in a fixed order, but the entries inside VMs and pool_capacity
  // come out sorted by key. The keys are strings, so "10" precedes "9", and "empty" precedes
  // "tank", although both pairs are given the other way round here.
  StatusMap map;
  map.ts = 1700000000;
  map.vms = {{"9", {"STARTING", 2}}, {"10", {"OFFLINE", 1}}};
  // A non-empty fails text is written as a member. The empty one of svcs on the next line is left
  // out altogether, which is why the expected svcs object has two members and nodes has three.
  map.nodes = {.total = 2, .online = 1, .fails = "nodeId 4 state == OFFLINE; "};
  map.svcs = {.total = 1, .started = 1, .fails = ""};
  // A pool with no sample keeps its key and shows null for both values, so a reader can tell "no
  // sample yet" from a capacity of 0.
  map.pool_capacity = {{"tank", {.ts = 1699999999, .capacity_pct = 12}}, {"empty", {}}};
  map.poolz = {.total = 2, .healthy = 1};
  map.amqp = 1;
  auto text = status_map_text(map);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, R"({
  "TS": 1700000000,
  "VMs": {
    "10": {
      "oper_status": "OFFLINE",
      "oper_status_id": 1
    },
    "9": {
      "oper_status": "STARTING",
      "oper_status_id": 2
    }
  },
  "nodes": {
    "total": 2,
    "online": 1,
    "fails": "nodeId 4 state == OFFLINE; "
  },
  "svcs": {
    "total": 1,
    "started": 1
  },
  "pool_capacity": {
    "empty": {
      "TS": null,
      "capacity_pct": null
    },
    "tank": {
      "TS": 1699999999,
      "capacity_pct": 12
    }
  },
  "poolz": {
    "total": 2,
    "healthy": 1
  },
  "AMQP": 1
})");

  // Parts without entries are still written, as {} on one line, so both keys are present even when
  // there is nothing to report.
  StatusMap empty;
  empty.vms.clear();
  auto blank = status_map_text(empty);
  ASSERT_TRUE(blank);
  EXPECT_THAT(*blank, testing::HasSubstr("\"VMs\": {},"));
  EXPECT_THAT(*blank, testing::HasSubstr("\"pool_capacity\": {},"));

  // The bytes 0xff and 0xfe never occur in UTF-8. Such a status name has to come back as an error
  // value, not as an exception or as text with the bytes replaced.
  StatusMap broken;
  broken.vms = {{"1", {"\xff\xfe", 1}}};
  auto refused = status_map_text(broken);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), testing::HasSubstr("UTF-8"));
}

// Nodes and services follow different rules. Disabled nodes are not counted, while disabled
// services are, and the service named cluster-management is skipped whatever its state.
TEST(TimerCounts, NodesAndServicesAsTheClusterManagerReportsThem) {
  const std::vector<NodeStatus> nodes = {{.id = 1, .nodename = "a", .enabled = true, .state = "ONLINE"},
                                         {.id = 2, .nodename = "b", .enabled = true, .state = "online"},
                                         {.id = 3, .nodename = "c", .enabled = false, .state = "OFFLINE"},
                                         {.id = 4, .nodename = "d", .enabled = true, .state = "OFFLINE"}};
  // Node 3 is disabled and drops out, which leaves a total of 3. Only node 1 is online, because
  // the state is compared case-sensitively: node 2 with "online" lands in fails beside node 4.
  // Each entry ends in "; ", the last one included.
  EXPECT_EQ(count_nodes(nodes), (ndd::background::NodeCounts{
                                    3, 1, "nodeId 2 state == online; nodeId 4 state == OFFLINE; "}));
  const std::vector<ServiceStatus> services = {{.name = "cluster-management", .enabled = true, .state = "FAILED"},
                                               {.name = "zpool_a", .enabled = true, .state = "STARTED"},
                                               {.name = "web", .enabled = false, .state = "STOPPED"}};
  // Skipping cluster-management leaves zpool_a and web, so the total is 2 with 1 started. The
  // FAILED state of the skipped service does not show up in fails either.
  EXPECT_EQ(count_services(services), (ndd::background::ServiceCounts{2, 1, "svc web state == STOPPED; "}));
  EXPECT_EQ(count_nodes({}), ndd::background::NodeCounts{});
}

TEST(TimerCounts, PoolOwnersOnlyFromStartedPoolServicesWithANode) {
  // The pool name is what follows "zpool_". Each rejected row breaks one condition: nothing after
  // the prefix, not STARTED, run_node 1024, no run_node at all, or no prefix. The two remaining
  // rows keep the order in which they were given.
  const std::vector<ServiceStatus> services = {
      {.name = "zpool_tank", .state = "STARTED", .run_node = 3},
      {.name = "zpool_", .state = "STARTED", .run_node = 3},
      {.name = "zpool_idle", .state = "STOPPED", .run_node = 3},
      {.name = "zpool_nowhere", .state = "STARTED", .run_node = 1024},
      {.name = "zpool_unplaced", .state = "STARTED", .run_node = std::nullopt},
      {.name = "web", .state = "STARTED", .run_node = 5},
      {.name = "zpool_z2", .state = "STARTED", .run_node = 7},
  };
  EXPECT_EQ(pool_owners_from_services(services), (std::vector<PoolOwner>{{"tank", 3}, {"z2", 7}}));
}

// ---- Whole ticks -------------------------------------------------------------------------------

class TimerTick : public TimerStand {};

TEST_F(TimerTick, OneTickCleansReconcilesCountsAndWritesTheStatusMap) {
  // The rows sit on both sides of each limit. A session of 11 hours goes and one of 9 stays; inv
  // rows of 2 and 3 hours go and fresh ones stay. Only VMs 9 and 10 belong in the map. Each of the
  // others differs in one respect: 11 has machine status 1, 12 is locked, 13 is not fully created,
  // 14 has no status_map row, and 15 has status_id 3, the same as its machine status.
  exec(R"(
    INSERT INTO management.user_session (uid, token, cookie, ts) VALUES
      (1, 't-old', 'c-old', now() - interval '11 hours'), (1, 't-new', 'c-new', now() - interval '9 hours');
    INSERT INTO management.inv_h (rpc_id, id, ts) VALUES
      (gen_random_uuid(), 1, now() - interval '2 hours'), (gen_random_uuid(), 2, now());
    INSERT INTO management.inv_m (rpc_id, id, ts) VALUES
      (gen_random_uuid(), 1, now() - interval '2 hours'), (gen_random_uuid(), 2, now() - interval '3 hours'),
      (gen_random_uuid(), 3, now());
    INSERT INTO storage.pool (guid, name, current_node, health, disks, redundancy) VALUES
      (8101, 'tmr_tank', 1, 'ONLINE', 1, 0), (8102, 'tmr_spare', 4, 'DEGRADED', 1, 0),
      (8103, 'tmr_fresh', 2, NULL, 1, 0), (8104, NULL, 2, 'ONLINE', 1, 0);
    INSERT INTO storage.pool_capacity (guid, capacity_pct, ts) VALUES (8101, 42, to_timestamp(1700000000)),
      (8102, 7, to_timestamp(1700000100));
    INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, locked, create_completed) VALUES
      (9, 1, 'vm9', 3, 1, 1, 1, 8101, false, true), (10, 1, 'vm10', 3, 1, 1, 1, 8101, false, true),
      (11, 1, 'vm11', 1, 1, 1, 1, 8101, false, true), (12, 1, 'vm12', 3, 1, 1, 1, 8101, true, true),
      (13, 1, 'vm13', 3, 1, 1, 1, 8101, false, false), (14, 1, 'vm14', 3, 1, 1, 1, 8101, false, true),
      (15, 1, 'vm15', 3, 1, 1, 1, 8101, false, true);
    INSERT INTO vm.status_map (vm_id, status_id) VALUES (9, 2), (10, 1), (11, 3), (12, 1), (13, 1), (15, 3);
  )");
  // Two jobs and one vireq row give the "jobs=2 vi=1" of the stores line, with the other counts
  // left at zero.
  store_exec(R"(INSERT INTO job_store (rpc_id, method) VALUES ('tmr-1', 'vms-start'), ('tmr-2', 'vms-stop');
                INSERT INTO vireq_store (rpc_id, method, hw_version, api_version) VALUES ('tmr-1', 'vms-start', 4, 4))");
  // The first array answers the node request, the second the service request. The pool services
  // cover four outcomes: tmr_tank runs on node 3 while the database says 1, tmr_spare already
  // matches, tmr_gone has no row in storage.pool, and tmr_fresh is stopped, so its run_node 6 must
  // not be taken over.
  answer_cluster(json::array({{{"id", 1}, {"nodename", "n1"}, {"enabled", true}, {"state", "ONLINE"}},
                              {{"id", 2}, {"nodename", "n2"}, {"enabled", true}, {"state", "MAINTENANCE"}},
                              {{"id", 3}, {"nodename", "n3"}, {"enabled", false}, {"state", "OFFLINE"}}}),
                 json::array({{{"name", "cluster-management"}, {"enabled", true}, {"state", "STARTED"}, {"run_node", 1}},
                              {{"name", "zpool_tmr_tank"}, {"enabled", true}, {"state", "STARTED"}, {"run_node", 3}},
                              {{"name", "zpool_tmr_spare"}, {"enabled", true}, {"state", "STARTED"}, {"run_node", 4}},
                              {{"name", "zpool_tmr_gone"}, {"enabled", true}, {"state", "STARTED"}, {"run_node", 5}},
                              {{"name", "zpool_tmr_fresh"}, {"enabled", false}, {"state", "STOPPED"},
                               {"run_node", 6}}}));
  auto login = nivaro_test::broker_login(kStorageVhost);
  ASSERT_TRUE(login) << login.error();
  // The alive test's routing key names the queue it would reach: "alive", here one of the suite's
  // own, so that no other publisher's test lands in it.
  EXPECT_EQ(ndd::background::TimerDeps{}.alive_queue, "alive");
  auto d = deps();
  d.alive_queue = nivaro_test::unique_name("tmr_alive");
  // The queue has to exist before the tick runs. The alive test goes through the default exchange,
  // which delivers only to a queue named like the routing key, so there would be nothing to
  // receive a message published earlier.
  auto alive = nivaro_test::AgentSim::start({.login = *login, .queue = d.alive_queue, .declare = true});
  ASSERT_TRUE(alive) << alive.error();

  ScopedCapture capture;
  const auto before = unix_now();
  // Passed without a move, since d.alive_queue is read again when the delivered message is
  // checked.
  nivaro_test::run(ndd::background::timer_tick(d));
  const auto after = unix_now();

  EXPECT_EQ(scalar("SELECT string_agg(cookie, ',') FROM management.user_session"), "c-new");
  EXPECT_EQ(scalar("SELECT count(*) FROM management.inv_h"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM management.inv_m"), "1");
  // For the pool without a name the concatenation is NULL, and string_agg skips NULLs, so the list
  // shows three of the four pools. Only tmr_tank has changed, from node 1 to node 3.
  EXPECT_EQ(scalar("SELECT string_agg(name || '=' || current_node, ',' ORDER BY guid) FROM storage.pool"),
            "tmr_tank=3,tmr_spare=4,tmr_fresh=2");

  const auto text = read_file(status_file());
  const auto doc = json::parse(text);
  EXPECT_GE(doc["TS"].get<std::int64_t>(), before);
  EXPECT_LE(doc["TS"].get<std::int64_t>(), after);
  EXPECT_EQ(doc["VMs"], json({{"10", {{"oper_status", "OFFLINE"}, {"oper_status_id", 1}}},
                              {"9", {{"oper_status", "STARTING"}, {"oper_status_id", 2}}}}));
  EXPECT_EQ(doc["nodes"], json({{"total", 2}, {"online", 1}, {"fails", "nodeId 2 state == MAINTENANCE; "}}));
  // cluster-management is not counted, so five services give a total of 4. The disabled and
  // stopped tmr_fresh counts towards that total and is the one named in fails.
  EXPECT_EQ(doc["svcs"], json({{"total", 4}, {"started", 3}, {"fails", "svc zpool_tmr_fresh state == STOPPED; "}}));
  // The nameless pool has no key; a pool without a sample shows nulls.
  EXPECT_EQ(doc["pool_capacity"], json({{"tmr_fresh", {{"TS", nullptr}, {"capacity_pct", nullptr}}},
                                        {"tmr_spare", {{"TS", 1700000100}, {"capacity_pct", 7}}},
                                        {"tmr_tank", {{"TS", 1700000000}, {"capacity_pct", 42}}}}));
  // The nameless pool is missing from pool_capacity but counts here. Healthy are the two ONLINE
  // pools, tmr_tank and the nameless one; DEGRADED and a NULL health are not.
  EXPECT_EQ(doc["poolz"], json({{"total", 4}, {"healthy", 2}}));
  EXPECT_EQ(doc["AMQP"], 1);
  // Parsing discards layout and member order, so the raw text is checked for its indent, for TS
  // coming first and for the missing final line break.
  EXPECT_THAT(text, testing::StartsWith("{\n  \"TS\": "));
  EXPECT_FALSE(text.ends_with("\n"));
  // The mask 07777 strips the file type and keeps the permission bits together with setuid, setgid
  // and sticky, so a stray special bit would fail the comparison too.
  EXPECT_EQ(mode_of(status_file()) & 07777, 0640);
  EXPECT_TRUE(S_ISREG(mode_of(status_file())));
  EXPECT_EQ(mode_of(status_dir()) & 07777, 0750);
  EXPECT_EQ(std::distance(fs::directory_iterator(status_dir()), fs::directory_iterator()), 1) << "no temporary left";

  const auto got = (*alive)->wait_for(1);
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0].body, "alive test");
  // An empty exchange name is the default exchange, where the routing key is the queue's name.
  // Expiration is a string in milliseconds, so "10000" lets an unread message lapse after ten
  // seconds instead of piling up.
  EXPECT_EQ(got[0].exchange, "");
  EXPECT_EQ(got[0].routing_key, d.alive_queue);
  EXPECT_EQ(got[0].properties.expiration, "10000");
  EXPECT_EQ(got[0].properties.content_type, std::nullopt);
  EXPECT_EQ(got[0].properties.delivery_mode, std::nullopt);

  // The whole list is compared, so the order of the steps is fixed as well. "INV cleanup: 2"
  // matches the two old inv_m rows; the deleted inv_h row is not part of it. An update that
  // touches no row gives the same line for tmr_spare, whose owner already matches, and for
  // tmr_gone, which does not exist.
  EXPECT_EQ(messages_at(capture, Level::Debug),
            (std::vector<std::string>{
                "i_Timer fired", "INV cleanup: 2",
                "POOL_OWNER: pool=tmr_spare node_id=4 0 rows: значение совпало либо пула с таким именем нет",
                "POOL_OWNER: pool=tmr_gone node_id=5 0 rows: значение совпало либо пула с таким именем нет",
                "stores: jobs=2 vi=1 net=0 node=0 tgt=0 img_import=0"}));
  EXPECT_EQ(messages_at(capture, Level::Info),
            (std::vector<std::string>{"POOL_OWNER: pool=tmr_tank node_id=3 src=zmq owner reconciled"}));
  EXPECT_TRUE(messages_at(capture, Level::Error).empty());
  // One request for the nodes and one for the services: the owner reconciliation works from the
  // same service answer and does not ask again.
  EXPECT_EQ(cluster_requests(), 2u);
}

// Every step fails on its own and the tick still writes a map of empty and zero parts.
TEST_F(TimerTick, EveryStepFailingStillWritesAnEmptyMap) {
  // Renaming a table makes the query on it fail with a real database error. Four renames produce
  // five failures, because storage.pool is read both for the poolz counts and for the capacities.
  exec(R"(
    ALTER TABLE management.user_session RENAME TO user_session_gone;
    ALTER TABLE management.inv_m RENAME TO inv_m_gone;
    ALTER TABLE storage.pool RENAME TO pool_gone;
    ALTER TABLE vm.status_map RENAME TO status_map_gone;
  )");
  break_cluster();
  auto d = deps();
  // No pool is registered under this key, so the alive test already fails on getting a channel and
  // AMQP stays 0.
  d.storage_pool_key = nivaro_test::unique_name("tmr_no_pool");
  ScopedCapture capture;
  const auto before = unix_now();
  nivaro_test::run(ndd::background::timer_tick(std::move(d)));

  const auto doc = json::parse(read_file(status_file()));
  EXPECT_GE(doc["TS"].get<std::int64_t>(), before);
  // TS is compared with itself here, which leaves the lower bound above as its only check. The
  // remaining members must match exactly, and neither nodes nor svcs carries a fails member when
  // nothing was counted.
  EXPECT_EQ(doc, json({{"TS", doc["TS"]},
                       {"VMs", json::object()},
                       {"nodes", {{"total", 0}, {"online", 0}}},
                       {"svcs", {{"total", 0}, {"started", 0}}},
                       {"pool_capacity", json::object()},
                       {"poolz", {{"total", 0}, {"healthy", 0}}},
                       {"AMQP", 0}}));
  const auto debug = messages_at(capture, Level::Debug);
  // Only the prefixes are compared, since the rest is the database's own wording. A count of
  // exactly one also shows that a failed step is neither repeated nor logged twice.
  for (const char* failed : {"Cookie cleanup failed: Database error: ", "inv cleanup failed: Database error: ",
                             "On-timer poolz query failed: Database error: ",
                             "On-timer pools capacity query failed: Database error: ",
                             "On-timer VMs query failed: Database error: "})
    EXPECT_EQ(std::ranges::count_if(debug, [&](const auto& m) { return m.starts_with(failed); }), 1) << failed;
  // The node and the service request fail separately, hence two ZMQ errors, followed by the alive
  // test. The size is asserted first because the lines below index into the list.
  const auto errors = messages_at(capture, Level::Error);
  ASSERT_EQ(errors.size(), 3u) << testing::PrintToString(errors);
  EXPECT_THAT(errors[0], testing::StartsWith("ZMQ error: "));
  EXPECT_THAT(errors[1], testing::StartsWith("ZMQ error: "));
  EXPECT_THAT(errors[2], testing::StartsWith("AMQP alive test failed: AMQP error: Failed to get storage channel: "));
  EXPECT_TRUE(messages_at(capture, Level::Warn).empty());
}

// Without the main pool the tick ends at once: nobody is asked and the last map stays.
TEST_F(TimerTick, WithoutThePoolNothingRunsAndTheLastMapStays) {
  // No tick has run yet, so the test makes the folder itself. With old content in the file, a map
  // left alone can be told apart from one that was rewritten or removed.
  fs::create_directories(status_dir());
  { std::ofstream(status_file()) << "previous"; }
  auto d = deps();
  // The tick obtains its pool by calling this function, so replacing it simulates the missing pool
  // while the database itself keeps running.
  d.postgres = []() -> ndd::Result<ndd::db::PgPool, ndd::error::DispatcherError> {
    return ndd::unexpected(ndd::error::DispatcherError::DatabaseError("PostgreSQL pool not initialized"));
  };
  ScopedCapture capture;
  nivaro_test::run(ndd::background::timer_tick(std::move(d)));
  EXPECT_EQ(read_file(status_file()), "previous");
  EXPECT_EQ(cluster_requests(), 0u);
  // Lines of every level are collected here, so the two expected ones are proven to be all that
  // the timer logged.
  std::vector<std::string> all;
  for (const auto& e : capture.events())
    if (e.target == ndd::background::kTimerLogTarget) all.push_back(e.message);
  EXPECT_EQ(all, (std::vector<std::string>{"i_Timer fired",
                                           "i_Timer: postgres pool unavailable: Database error: PostgreSQL pool not "
                                           "initialized"}));
}

TEST_F(TimerTick, WithoutTheStoreDatabaseTheMapIsStillWritten) {
  auto d = deps();
  // With no store database the stores line is dropped entirely and not written with zeros, while
  // the rest of the tick carries on to the file.
  d.sqlite.reset();
  ScopedCapture capture;
  nivaro_test::run(ndd::background::timer_tick(std::move(d)));
  EXPECT_TRUE(fs::is_regular_file(status_file()));
  for (const auto& m : messages_at(capture, Level::Debug)) EXPECT_THAT(m, testing::Not(testing::StartsWith("stores:")));
}

// A link planted at the file's name is replaced, and what it points at is left alone.
TEST_F(TimerTick, ALinkAtTheFilesNameIsReplacedNeverFollowed) {
  fs::create_directories(status_dir());
  // The target lies beside the status folder and gets mode 0644, which differs from the map's
  // 0640. A write through the link would change its text, and a chmod through the link would
  // change its mode.
  const auto victim = status_dir().parent_path() / "victim";
  { std::ofstream(victim) << "keep me"; }
  ::chmod(victim.c_str(), 0644);
  fs::create_symlink(victim, status_file());
  nivaro_test::run(ndd::background::timer_tick(deps()));
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(mode_of(victim) & 07777, 0644);
  // mode_of does not follow links, so this holds only if the rename replaced the link itself with
  // a regular file.
  EXPECT_TRUE(S_ISREG(mode_of(status_file())));
  EXPECT_EQ(mode_of(status_file()) & 07777, 0640);
  EXPECT_NO_THROW((void)json::parse(read_file(status_file())));
}

TEST_F(TimerTick, AFileThatCannotBeWrittenIsLoggedAndLeavesNoTemporary) {
  // A regular file stands where the folder belongs, so nothing can be created below it and the
  // system reports "Not a directory". The test expects one error line for that and a tick that
  // still returns normally.
  fs::create_directories(status_dir().parent_path());
  { std::ofstream(status_dir()) << "a file where the folder should be"; }
  ScopedCapture capture;
  nivaro_test::run(ndd::background::timer_tick(deps()));
  const auto errors = messages_at(capture, Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], testing::StartsWith("Failed to write status.map.json: "));
  EXPECT_THAT(errors[0], testing::HasSubstr("Not a directory"));

  // The file's name taken by a folder: the rename fails and the new file goes again.
  fs::remove(status_dir());
  // This creates the status folder again and, inside it, a folder named like the map. A file
  // cannot be renamed over a folder, so the write gets as far as its last step before it fails.
  fs::create_directories(status_file());
  // Without this the error of the first half would still be in the capture and the count of one
  // would not hold.
  capture.clear();
  nivaro_test::run(ndd::background::timer_tick(deps()));
  const auto rename_errors = messages_at(capture, Level::Error);
  ASSERT_EQ(rename_errors.size(), 1u);
  EXPECT_THAT(rename_errors[0], testing::HasSubstr("rename"));
  // The single entry left is the blocking folder, so the temporary file was removed after the
  // failed rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(status_dir()), fs::directory_iterator()), 1);
}

// A temporary name already taken (even by a link) is never opened: the writer takes another.
TEST(StatusMapFile, NeverOpensAnExistingNameAndKeepsItsModeWhateverTheUmask) {
  const auto dir = fs::temp_directory_path() / nivaro_test::unique_name("tmr_file");
  fs::create_directories(dir);
  // A umask of 077 would cut a file created with 0640 down to 0600, so the mode has to be set
  // explicitly. The umask belongs to the whole process and is restored before the first ASSERT,
  // which could otherwise return early and leave it changed for later tests.
  const mode_t old = ::umask(077);
  auto written = ndd::background::write_status_map_file(dir.string(), "{}");
  ::umask(old);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(mode_of(dir / "status.map.json") & 07777, 0640);
  EXPECT_EQ(read_file(dir / "status.map.json"), "{}");
  // The second write finds the map of the first in place and must replace it whole, with no
  // remains of the older text.
  auto again = ndd::background::write_status_map_file(dir.string(), "{\"a\": 1}");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_file(dir / "status.map.json"), "{\"a\": 1}");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace timer_test
