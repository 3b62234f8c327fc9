// The management VM's statistics over a fake host: the CPU sampler's arithmetic between two
// readings and its task, one snapshot with its figures derived and a broken reading left empty,
// and the JSON the status map shows.
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/task_group.hpp"
#include "services/mgmtvm.hpp"
#include "support/fake_host_stats.hpp"
#include "support/run.hpp"

namespace {

using ndd::services::MgmtvmStatistics;
using Ticks = nivaro_test::FakeHostStats::Ticks;

// Readings are queued up front and each sample() takes the next one, so the order of the queue is
// the order of the checks. The usage stays 0.0 until two good readings exist.
TEST(MgmtvmSampler, TheFirstReadingOnlyPrimes) {
  auto host = std::make_shared<nivaro_test::FakeHostStats>();
  MgmtvmStatistics stats(host);
  host->queue_ticks(Ticks{100, 0, 50, 0, 850});   // primes
  host->queue_ticks(Ticks{1, 2, 3});              // too short: skipped by the host, here a bad reading
  host->queue_ticks(std::nullopt);                // unreadable: the previous reading stays
  // The fifth counter is the idle one. The sums go from 1000 to 1100 and idle from 850 to 900, so
  // 50 of 100 ticks were busy, which gives 50.0. This holds only if the two bad readings before it
  // left the first one in place.
  host->queue_ticks(Ticks{130, 0, 60, 10, 900});  // +100 ticks, 50 idle
  host->queue_ticks(Ticks{130, 0, 60, 10, 900});  // nothing moved
  // Both sums are 1100 here, so there is no elapsed total to divide by and the result is 0.0.
  host->queue_ticks(Ticks{230, 0, 60, 10, 800});  // idle went back: counted as 0 idle

  stats.sample();
  EXPECT_EQ(stats.cpu_usage_pct(), 0.0);
  stats.sample();
  EXPECT_EQ(stats.cpu_usage_pct(), 0.0) << "a reading of three counters is no reading";
  stats.sample();
  EXPECT_EQ(stats.cpu_usage_pct(), 0.0);
  stats.sample();
  EXPECT_DOUBLE_EQ(stats.cpu_usage_pct(), 50.0);
  stats.sample();
  EXPECT_EQ(stats.cpu_usage_pct(), 0.0) << "equal sums";
  stats.sample();
  EXPECT_EQ(stats.cpu_usage_pct(), 0.0) << "the sum went down by nothing: 100 up, 100 down";
  // The total rises by 10 while idle falls by 10. With the idle change held at 0, busy is 10 of
  // 10; without that limit it would come out as 200.
  EXPECT_DOUBLE_EQ(ndd::services::cpu_busy_pct({0, 0, 0, 0, 100}, {10, 0, 10, 0, 90}), 100.0);
}

TEST(MgmtvmCollect, FiguresAndABrokenReading) {
  auto host = std::make_shared<nivaro_test::FakeHostStats>();
  MgmtvmStatistics stats(host);
  host->queue_ticks(Ticks{0, 0, 0, 0, 0});
  // 100 ticks pass and 60 of them are idle, hence the 40.0 checked below.
  host->queue_ticks(Ticks{30, 0, 10, 0, 60});
  stats.sample();
  stats.sample();
  host->set_frequency(2400);
  host->set_memory({.total = 1000, .used = 250});
  host->set_filesystems({{"zroot", "/", 102400, 25600, 76800, 25.0}});
  auto pool = ndd::core::runtime::make_blocking_pool(2);

  auto got = nivaro_test::run(stats.collect(*pool));
  EXPECT_DOUBLE_EQ(got.cpu.usage_pct, 40.0);
  EXPECT_EQ(got.cpu.frequency_mhz, 2400);
  EXPECT_EQ(got.memory, (ndd::services::MemoryStats{1000, 250, 750, 25.0}));
  ASSERT_EQ(got.filesystems.size(), 1u);
  const auto json = ndd::services::to_json(got);
  // nlohmann::json keeps object keys sorted by default, so the exact text can be compared whatever
  // order the fields were set in.
  EXPECT_EQ(json.dump(),
            R"({"cpu":{"frequency_mhz":2400,"usage_pct":40.0},"filesystems":[{"available":76800,"capacity_pct":25.0,)"
            R"("filesystem":"zroot","mounted_on":"/","total":102400,"used":25600}],)"
            R"("memory":{"free":750,"total":1000,"usage_pct":25.0,"used":250}})");

  // More used than total: free stops at 0, but the percentage is not capped, so 250 of 100 reads
  // 250.0.
  host->set_memory({.total = 100, .used = 250});
  host->break_filesystems();
  got = nivaro_test::run(stats.collect(*pool));
  EXPECT_TRUE(got.filesystems.empty()) << "a reading that throws is left empty";
  EXPECT_EQ(got.memory, (ndd::services::MemoryStats{100, 250, 0, 250.0})) << "free never below 0";
  EXPECT_EQ(got.cpu.frequency_mhz, 2400) << "the other readings stand";

  // A total of 0 must not reach the division.
  host->set_memory({});
  EXPECT_EQ(nivaro_test::run(stats.collect(*pool)).memory.usage_pct, 0.0) << "no total";
}

}  // namespace

namespace {

// The loop runs on its own thread because the test thread blocks while it waits for the tick and
// for the shutdown. The work guard keeps io.run() from returning while nothing is queued.
TEST(MgmtvmSampler, TheSamplerReadsAtOnceOnTheBlockingPool) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::jthread loop([&] { io.run(); });
  auto host = std::make_shared<nivaro_test::FakeHostStats>();
  host->queue_ticks(Ticks{1, 0, 1, 0, 8});
  auto stats = std::make_shared<MgmtvmStatistics>(host);
  auto tasks = std::make_shared<ndd::core::runtime::TaskGroup>(io.get_executor(), "mgmtvm test");
  ASSERT_TRUE(MgmtvmStatistics::spawn_sampler(stats, *tasks, ndd::core::runtime::make_blocking_pool(1)));
  EXPECT_TRUE(host->wait_tick_reads(1)) << "the first tick fires at once";
  EXPECT_EQ(stats->cpu_usage_pct(), 0.0) << "one reading only primes";
  std::promise<bool> joined;
  boost::asio::co_spawn(io, tasks->shutdown(std::chrono::seconds(10)),
                        [&](std::exception_ptr, bool ok) { joined.set_value(ok); });
  EXPECT_TRUE(joined.get_future().get());
  // The jthread joins when it is destroyed, so the guard has to be dropped first or io.run() would
  // never return.
  work.reset();
}

}  // namespace
