/*
 * Measures the management VM's CPU, memory and file systems and turns the result into JSON. A
 * sampler coroutine calls `sample()` on a blocking thread, which compares two counter readings and
 * leaves the busy percentage in an atomic. `collect()` picks up that stored figure instead of
 * measuring load itself, reads the rest from the host in parallel, and replaces whatever failed
 * with defaults. Until the sampler has made two good readings, the reported load is therefore 0.0.
 */
#include "services/mgmtvm.hpp"

#include <exception>
#include <numeric>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime/group_wait.hpp"
#include "core/runtime/run_blocking.hpp"
#include "core/runtime/task_group.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::services {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::services::mgmtvm";

// `e` must not be null, since rethrowing a null pointer is undefined; `collect()` tests each one
// before calling. Rethrowing is the only portable way to reach the stored exception's text.
std::string failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

asio::awaitable<void> sampler_loop(std::shared_ptr<MgmtvmStatistics> stats,
                                   std::shared_ptr<core::runtime::BlockingPool> blocking) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    try {
      // Awaiting each reading keeps samples from overlapping, which matters because `previous_`
      // has no lock. The lambda may hold `stats` by reference since the parameter lives in this
      // coroutine's frame.
      co_await core::runtime::run_blocking(*blocking, [&stats] { stats->sample(); });
    } catch (const std::exception&) {
      // A failed reading is dropped; the next tick tries again.
    }
    // Counted from the planned time, not from now, so delays don't add up. After a first reading
    // of 5 s, the ticks due at 2 s and 4 s fire at once and the rhythm resumes at 6 s.
    next += MgmtvmStatistics::kSampleInterval;
    timer.expires_at(next);
    // Outside the try on purpose: a cancelled wait throws, and that must end the loop rather than
    // be dropped like a failed reading.
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

json to_json(const MgmtvmStats& stats) {
  // Starts as an explicit array so that no file systems gives `[]` and not `null`.
  json filesystems = json::array();
  for (const auto& fs : stats.filesystems)
    filesystems.push_back({{"filesystem", fs.filesystem},
                           {"mounted_on", fs.mounted_on},
                           {"total", fs.total},
                           {"used", fs.used},
                           {"available", fs.available},
                           {"capacity_pct", fs.capacity_pct}});
  return json{{"filesystems", std::move(filesystems)},
              {"cpu", {{"usage_pct", stats.cpu.usage_pct}, {"frequency_mhz", stats.cpu.frequency_mhz}}},
              {"memory",
               {{"total", stats.memory.total},
                {"used", stats.memory.used},
                {"free", stats.memory.free},
                {"usage_pct", stats.memory.usage_pct}}}};
}

MemoryStats memory_stats(const platform::MemoryFigures& figures) noexcept {
  MemoryStats m{.total = figures.total, .used = figures.used};
  // A used figure above the total gives 0: total 100 and used 120 leave free at 0, not -20.
  m.free = m.total - m.used > 0 ? m.total - m.used : 0;
  m.usage_pct = platform::percent_of(m.used, m.total);
  return m;
}

double cpu_busy_pct(const std::vector<std::uint64_t>& previous, const std::vector<std::uint64_t>& next) noexcept {
  // Wrapping sums, as the kernel's counters wrap.
  const std::uint64_t before = std::accumulate(previous.begin(), previous.end(), std::uint64_t{0});
  const std::uint64_t after = std::accumulate(next.begin(), next.end(), std::uint64_t{0});
  // Rules out a division by zero below and keeps index 4 within both vectors.
  if (after <= before || previous.size() < 5 || next.size() < 5) return 0.0;
  const std::uint64_t total = after - before;
  // An idle counter that went backwards counts as no idle time, instead of wrapping to a huge
  // difference.
  const std::uint64_t idle = next[4] >= previous[4] ? next[4] - previous[4] : 0;
  // With sums going from 950 to 1050 and idle from 800 to 860, total is 100 and idle 60, so the
  // result is 40.0.
  return (static_cast<double>(total) - static_cast<double>(idle)) / static_cast<double>(total) * 100.0;
}

bool MgmtvmStatistics::spawn_sampler(std::shared_ptr<MgmtvmStatistics> stats, core::runtime::TaskGroup& tasks,
                                     std::shared_ptr<core::runtime::BlockingPool> blocking) {
  return tasks.spawn("management VM CPU sampler", sampler_loop(std::move(stats), std::move(blocking)));
}

void MgmtvmStatistics::sample() {
  auto ticks = host_->cpu_ticks();
  if (!ticks || ticks->size() < 5) return;
  // Must run before `previous_` is replaced. Relaxed order is enough because readers take this one
  // number and infer nothing about other data from it.
  if (previous_) cpu_usage_pct_.store(cpu_busy_pct(*previous_, *ticks), std::memory_order_relaxed);
  previous_ = std::move(*ticks);
}

asio::awaitable<MgmtvmStats> MgmtvmStatistics::collect(core::runtime::BlockingPool& blocking) const {
  MgmtvmStats out;
  platform::HostStats& host = *host_;
  const double usage = cpu_usage_pct();
  auto executor = co_await asio::this_coro::executor;
  // Deferred operations don't start here; the parallel group launches all three together. The
  // lambdas borrow the host, so this object must outlive the await.
  auto filesystems = asio::co_spawn(
      executor, core::runtime::run_blocking(blocking, [&host] { return host.filesystems(); }), asio::deferred);
  auto cpu = asio::co_spawn(executor,
                            core::runtime::run_blocking(blocking,
                                                        [&host, usage] {
                                                          return CpuStats{usage, host.cpu_frequency_mhz()};
                                                        }),
                            asio::deferred);
  auto memory = asio::co_spawn(
      executor, core::runtime::run_blocking(blocking, [&host] { return memory_stats(host.memory()); }), asio::deferred);
  // Waiting for all means one failure doesn't cancel the other readings. Each reading yields an
  // exception pointer, null on success, followed by its value.
  auto [order, fs_failed, fs, cpu_failed, cpu_value, mem_failed, mem] =
      co_await core::runtime::group_wait(
          asio::experimental::make_parallel_group(std::move(filesystems), std::move(cpu), std::move(memory))
              .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable));
  if (fs_failed)
    NLOG_WARN(kLogTarget, "mgmtvm: failed to collect filesystem stats: {}", failure_text(fs_failed));
  else
    out.filesystems = std::move(fs);
  if (cpu_failed)
    NLOG_WARN(kLogTarget, "mgmtvm: failed to collect cpu stats: {}", failure_text(cpu_failed));
  else
    out.cpu = cpu_value;
  if (mem_failed)
    NLOG_WARN(kLogTarget, "mgmtvm: failed to collect memory stats: {}", failure_text(mem_failed));
  else
    out.memory = mem;
  co_return out;
}

}  // namespace ndd::services
