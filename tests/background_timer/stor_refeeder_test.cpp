// The storage capacity feeder: one pass driven directly, its points read back from the local
// InfluxDB (a database of the test's own), the VMs that get no point, the failures of each step,
// and its start in the core's task group, which ends it.
#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime/task_group.hpp"
#include "db/influx/client.hpp"
#include "background/stor_refeeder.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/env.hpp"
#include "support/run.hpp"

namespace timer_test {
namespace {

using ndd::db::influx::InfluxClient;
using ndd::background::StorRefeederDeps;
using ndd::error::DispatcherError;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

// A fixed time whose last digits are not zero, so a loss of precision below a second would show in
// the points read back.
constexpr std::int64_t kPassTime = 1700000000123456789;

// Keeps the feeder's own lines with their levels, so that lines logged by the database or HTTP
// code do not disturb the exact comparisons.
std::vector<std::pair<Level, std::string>> feeder_lines(const ScopedCapture& capture) {
  std::vector<std::pair<Level, std::string>> out;
  for (const auto& e : capture.events())
    if (e.target == ndd::background::kStorRefeederLogTarget) out.emplace_back(e.level, e.message);
  return out;
}

// Gives each test an InfluxDB database under a unique name, so the points of one test cannot show
// up in another.
class StorRefeeder : public TimerStand {
 protected:
  void SetUp() override {
    TimerStand::SetUp();
    // A fatal failure in the base set-up returns from that function alone, so it has to be checked
    // here before going on without the databases.
    if (HasFatalFailure()) return;
    const auto url = nivaro_test::env_or_empty("INFLUX_URL");
    ASSERT_FALSE(url.empty()) << "INFLUX_URL is not set";
    database_ = nivaro_test::unique_name("nivaro_feeder");
    client_.emplace(url, database_);
    client_->with_auth(nivaro_test::env_or_empty("INFLUX_USER"), nivaro_test::env_or_empty("INFLUX_PASSWORD"))
        .with_timeout(std::chrono::seconds(10));
    // Sent as a POST, which InfluxDB expects for statements that change something; the DROP in
    // TearDown() does the same.
    auto created = nivaro_test::run(client_->query("CREATE DATABASE \"" + database_ + "\"", {.post = true}));
    ASSERT_TRUE(created) << created.error().message;
  }
  void TearDown() override {
    // TearDown() also runs after a failed set-up, when there may be no client yet. The result is
    // ignored, as the test is over.
    if (client_) (void)nivaro_test::run(client_->query("DROP DATABASE \"" + database_ + "\"", {.post = true}));
    TimerStand::TearDown();
  }

  // Each provider can be replaced by a test to make one step fail. The fixed clock makes the time
  // of the points predictable.
  StorRefeederDeps feeder_deps() {
    return StorRefeederDeps{
        .postgres = [this]() -> ndd::Result<ndd::db::PgPool, DispatcherError> { return pool(); },
        .influx = [this]() -> ndd::Result<InfluxClient, DispatcherError> { return *client_; },
        .now_ns = [] { return kPassTime; },
    };
  }

  // Every point of the measurement, oldest first, time in nanoseconds.
  json points() {
    auto answer = nivaro_test::run(
        client_->query("SELECT * FROM storpervm", {.epoch = "ns"}));
    EXPECT_TRUE(answer) << answer.error().message;
    if (!answer) return json();
    const auto& result = (*answer)["results"][0];
    // InfluxDB leaves out "series" when nothing matches, so an empty measurement comes back as an
    // empty array and not as an error.
    if (!result.contains("series")) return json::array();
    return result["series"][0];
  }

  // VM `id` of tenant `vdc` (NULL when absent) with a root dataset of `type` and its sizes, and
  // its assigned disks' volume sizes.
  void add_vm(int id, std::optional<int> vdc, int root_type, const char* sizes, std::vector<std::int64_t> disks) {
    // The ids are derived from the VM: VM 41 gets root 90041 and disks 95410 and 95411. They stay
    // apart as long as a VM has at most ten disks.
    const int root = 90000 + id;
    // The sizes are put in as text in the order dataset, children, snapshots, so that a test can
    // also pass NULL.
    exec(fmt::format("INSERT INTO storage.dataset (guid, name, pool, type, usedbydataset, usedbychildren, "
                     "usedbysnapshots) VALUES ({}, 'root{}', 1, {}, {})",
                     root, id, root_type, sizes));
    exec(fmt::format("INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, "
                     "root_dataset) VALUES ({}, {}, 'vm{}', 3, 1, 1, 1, 1, {})",
                     id, vdc ? std::to_string(*vdc) : "NULL", id, root));
    int slot = 0;
    for (auto volsize : disks) {
      const int disk = 95000 + id * 10 + slot;
      exec(fmt::format("INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES ({}, 'disk{}', 1, 3, {})",
                       disk, disk, volsize));
      exec(fmt::format("INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES ({}, {}, {})", id, disk,
                       slot++));
    }
  }

  std::string database_;
  std::optional<InfluxClient> client_;
};

// Two VMs qualify for a point, and three others each lack one of the conditions for it.
TEST_F(StorRefeeder, APassWritesOnePointPerVmInOneRequest) {
  add_vm(41, 3, 1, "100, 20, 3", {1000, 24});
  add_vm(42, 5, 1, "NULL, NULL, NULL", {8});
  add_vm(43, 3, 1, "1, 1, 1", {});       // no disk assigned: no point
  add_vm(44, 3, 2, "1, 1, 1", {5});      // its root is no file system: no point
  // Inserted directly because add_vm() would create the root dataset that has to be missing here.
  exec("INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, root_dataset) "
       "VALUES (45, 3, 'vm45', 3, 1, 1, 1, 1, 99999)");  // a root dataset that does not exist
  // Disk 95410 is the first disk of VM 41. Reusing it gives VM 45 an existing disk, so the missing
  // root is the one reason for it to get no point.
  exec("INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES (45, 95410, 0)");

  ScopedCapture capture;
  nivaro_test::run(ndd::background::stor_refeeder_pass(feeder_deps()));

  const auto series = points();
  EXPECT_EQ(series["columns"], json({"time", "pr", "usedchld", "usedds", "usedsnap", "vdc_id", "vm_id"}));
  // For VM 41, pr is the sum of its disks, 1000 + 24 = 1024, followed by children 20, dataset 100
  // and snapshots 3. The NULL sizes of VM 42 are written as 0. The two ids come back as strings,
  // the sizes as numbers.
  EXPECT_EQ(series["values"], json({{kPassTime, 1024.0, 20.0, 100.0, 3.0, "3", "41"},
                                    {kPassTime, 8.0, 0.0, 0.0, 0.0, "5", "42"}}));
  EXPECT_EQ(feeder_lines(capture),
            (std::vector<std::pair<Level, std::string>>{{Level::Debug, "stor_refeeder: wrote 2 points"}}));
}

// A VM of no tenant costs only its own point.
TEST_F(StorRefeeder, AVmWithoutATenantIsSkippedAndTheOthersWritten) {
  // VM 51 meets the other conditions, with a disk and a file system root, so the missing tenant
  // alone decides.
  add_vm(51, std::nullopt, 1, "1, 2, 3", {10});
  add_vm(52, 7, 1, "4, 5, 6", {20});
  ScopedCapture capture;
  nivaro_test::run(ndd::background::stor_refeeder_pass(feeder_deps()));
  EXPECT_EQ(points()["values"], json({{kPassTime, 20.0, 5.0, 4.0, 6.0, "7", "52"}}));
  EXPECT_EQ(feeder_lines(capture),
            (std::vector<std::pair<Level, std::string>>{
                {Level::Warn, "stor_refeeder: 1 VMs without a tenant skipped: vm_id 51"},
                {Level::Debug, "stor_refeeder: wrote 1 points"}}));
}

// Breaks one step at a time and expects exactly one line from the pass, which must return
// normally. An empty result is treated in the same way but is logged at Debug, as it is no error.
TEST_F(StorRefeeder, EachFailureIsLoggedAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(StorRefeederDeps&)> change;
    std::string prepare;  // SQL run before the pass, undone after
    std::string undo;
    Level level;
    const char* line;  // the start of the one line logged
  };
  // The expected lines are prefixes, since the text after "Database error: " and after the HTTP
  // status comes from the servers.
  const Case cases[] = {
      {"no rows", [](StorRefeederDeps&) {}, "", "", Level::Debug, "stor_refeeder: no data"},
      {"no pool",
       [](StorRefeederDeps& d) {
         d.postgres = []() -> ndd::Result<ndd::db::PgPool, DispatcherError> {
           return ndd::unexpected(DispatcherError::DatabaseError("PostgreSQL pool not initialized"));
         };
       },
       "", "", Level::Error, "stor_refeeder: postgres pool unavailable: Database error: PostgreSQL pool not initialized"},
      {"no client",
       [](StorRefeederDeps& d) {
         d.influx = []() -> ndd::Result<InfluxClient, DispatcherError> {
           return ndd::unexpected(DispatcherError::InfluxError("InfluxDB client not initialized"));
         };
       },
       "", "", Level::Error, "stor_refeeder: influx client unavailable: InfluxDB error: InfluxDB client not initialized"},
      {"the query fails", [](StorRefeederDeps&) {}, "ALTER TABLE vm.disk_assignment RENAME TO disk_assignment_gone",
       "ALTER TABLE vm.disk_assignment_gone RENAME TO disk_assignment", Level::Error,
       "stor_refeeder: query failed: Database error: "},
      {"the write fails",
       [this](StorRefeederDeps& d) {
         d.influx = [this]() -> ndd::Result<InfluxClient, DispatcherError> {
           // This database was never created, so InfluxDB answers the write with 404 while the
           // connection and the login are the same as usual.
           InfluxClient missing(client_->base_url(), database_ + "_missing");
           missing.with_auth(nivaro_test::env_or_empty("INFLUX_USER"), nivaro_test::env_or_empty("INFLUX_PASSWORD"));
           return missing;
         };
       },
       "", "", Level::Error, "stor_refeeder: influx write failed: InfluxDB error: HTTP status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the rows of the previous case, the assignments and machines before the datasets they
    // refer to. It also lets add_vm() use id 61 again.
    exec("DELETE FROM vm.disk_assignment; DELETE FROM vm.machine; DELETE FROM storage.dataset");
    if (std::string_view(c.name) != "no rows") add_vm(61, 3, 1, "1, 2, 3", {10});
    if (!c.prepare.empty()) exec(c.prepare);
    auto d = feeder_deps();
    c.change(d);
    ScopedCapture capture;
    nivaro_test::run(ndd::background::stor_refeeder_pass(d));
    // The renamed table is put back before any assertion, because a failed ASSERT leaves the test
    // at once and the DELETE of the next case needs the table under its old name.
    if (!c.undo.empty()) exec(c.undo);
    const auto lines = feeder_lines(capture);
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0].first, c.level);
    EXPECT_THAT(lines[0].second, testing::StartsWith(c.line));
    EXPECT_EQ(points(), json::array());
  }
}

// Started in the core's task group, it begins its first pass at once and ends with the group.
TEST_F(StorRefeeder, StartsOnlyWhenEnabledAndStopsWithTheTaskGroup) {
  add_vm(71, 3, 1, "1, 2, 3", {10});
  boost::asio::io_context io;
  auto tasks = std::make_shared<ndd::core::runtime::TaskGroup>(io.get_executor(), "background");

  ndd::config::Config config;
  ScopedCapture capture;
  // The feeder is off by default: the start returns false, logs that it is disabled and adds
  // nothing to the group.
  EXPECT_FALSE(ndd::background::start_stor_refeeder(config, *tasks, feeder_deps()));
  EXPECT_EQ(tasks->running(), 0u);

  config.stor_refeeder_enabled = true;
  // An interval of 0 is replaced by 60 seconds, so a second pass is not due while this test runs.
  config.stor_refeeder_interval_secs = 0;
  std::promise<void> passed;
  auto deps = feeder_deps();
  // The pass asks for the time while it runs, which makes this call a sign that it has begun. A
  // promise may be set just once, and copies of the function share the flag through the pointer,
  // so a later call does not set it again.
  deps.now_ns = [&passed, first = std::make_shared<bool>(true)] {
    if (*first) passed.set_value();
    *first = false;
    return kPassTime;
  };
  EXPECT_TRUE(ndd::background::start_stor_refeeder(config, *tasks, deps));
  // The context runs on its own thread after the feeder was added, so run() has work and does not
  // return at once.
  std::thread loop([&] { io.run(); });
  ASSERT_EQ(passed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The shutdown has to run on the context of the tasks, while this thread waits for its result.
  auto stopped = boost::asio::co_spawn(io, tasks->shutdown(std::chrono::seconds(10)), boost::asio::use_future);
  EXPECT_TRUE(stopped.get());
  // Returns once the context has no work left, so the join also shows that the feeder's wait
  // between passes has ended.
  loop.join();
  EXPECT_EQ(tasks->running(), 0u);
  // The pass may have been cut short by the shutdown: only the lines before it are certain.
  auto lines = feeder_lines(capture);
  // The disabled line comes from the first start, the other two from the second. They are logged
  // before the pass, so they are there however far it got.
  ASSERT_GE(lines.size(), 3u);
  lines.resize(3);
  EXPECT_EQ(lines, (std::vector<std::pair<Level, std::string>>{
                       {Level::Info, "stor_refeeder: disabled"},
                       {Level::Warn, "stor_refeeder: STOR_REFEEDER_INTERVAL_SECS is 0, using 60s"},
                       {Level::Info, "stor_refeeder: starting (interval: 60s)"}}));
}

}  // namespace
}  // namespace timer_test
