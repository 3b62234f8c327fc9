/*
 * Copies storage figures per VM from the database to InfluxDB at a steady period.
 * start_stor_refeeder checks the settings and hands one task to the group; that task runs the
 * passes in turn through run_on_schedule. A pass asks its deps anew for the pool and the client,
 * reads all rows, turns them into points and sends these as one body. A step that fails logs and
 * ends the pass, and no data is carried over to the next.
 */
#include "background/stor_refeeder.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/runtime/task_group.hpp"
#include "db/entities/storage/vm_usage.hpp"
#include "db/influx/line.hpp"
#include "background/schedule.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::background {

namespace asio = boost::asio;
using error::DispatcherError;

namespace {

constexpr std::string_view kLogTarget = kStorRefeederLogTarget;
// How many ids of skipped VMs one log line names.
constexpr std::size_t kSkippedNamed = 20;

std::int64_t system_now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Clamped at 0, so a clock set before 1970 gives no negative time stamp.
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

db::influx::LinePoint usage_point(const db::entities::storage::VmStorageUsage& row, std::int32_t vdc_id,
                                  std::int64_t ts) {
  // The figures go in as doubles throughout: InfluxDB refuses a point whose field type conflicts
  // with the one already stored.
  db::influx::LinePoint point("storpervm");
  point.tag("vm_id", row.vm_id)
      .tag("vdc_id", vdc_id)
      .field("pr", static_cast<double>(row.provisioned))
      .field("usedds", static_cast<double>(row.usedbydataset))
      .field("usedchld", static_cast<double>(row.usedbychildren))
      .field("usedsnap", static_cast<double>(row.usedbysnapshots))
      .at(ts);
  return point;
}

}  // namespace

asio::awaitable<void> stor_refeeder_pass(const StorRefeederDeps& deps) {
  auto pool = deps.postgres();
  if (!pool) {
    NLOG_ERROR(kLogTarget, "stor_refeeder: postgres pool unavailable: {}", pool.error().to_string());
    co_return;
  }
  // Checked before the query, so the database is not read when there is nowhere to write.
  auto influx = deps.influx();
  if (!influx) {
    NLOG_ERROR(kLogTarget, "stor_refeeder: influx client unavailable: {}", influx.error().to_string());
    co_return;
  }
  auto rows = co_await pool->with_connection([](db::Tx& tx) { return db::entities::storage::fetch_vm_storage_usage(tx); });
  if (!rows) {
    NLOG_ERROR(kLogTarget, "stor_refeeder: query failed: {}", DispatcherError::DatabaseError(rows.error().text()).to_string());
    co_return;
  }

  // Taken once for the pass, so its points share one time and can be summed across VMs.
  const std::int64_t ts = deps.now_ns ? deps.now_ns() : system_now_ns();
  std::vector<db::influx::LinePoint> points;
  points.reserve(rows->size());
  std::vector<std::int32_t> skipped;
  for (const auto& row : *rows) {
    // A VM of no tenant has no vdc_id to tag; it must not cost the other VMs their points.
    if (!row.vdc_id) {
      skipped.push_back(row.vm_id);
      continue;
    }
    points.push_back(usage_point(row, *row.vdc_id, ts));
  }
  if (!skipped.empty()) {
    // Sorted so that the line names the lowest ids. With 25 skipped it gives the count 25, 20 ids
    // and ", ..."; with exactly 20 it names them all and adds no dots.
    std::ranges::sort(skipped);
    const auto named = std::min(skipped.size(), kSkippedNamed);
    NLOG_WARN(kLogTarget, "stor_refeeder: {} VMs without a tenant skipped: vm_id {}{}", skipped.size(),
              fmt::join(skipped.begin(), skipped.begin() + static_cast<std::ptrdiff_t>(named), ", "),
              named < skipped.size() ? ", ..." : "");
  }
  // Empty when there were no rows or when each was skipped; either way no empty body is sent.
  if (points.empty()) {
    NLOG_DEBUG(kLogTarget, "stor_refeeder: no data");
    co_return;
  }

  auto body = db::influx::line_protocol(points);
  if (!body) {
    NLOG_ERROR(kLogTarget, "stor_refeeder: influx write failed: {}", DispatcherError::InfluxError(body.error()).to_string());
    co_return;
  }
  // The precision must match the unit of now_ns, or the points would land at the wrong time.
  if (auto written = co_await influx->write(std::move(*body), "ns"); !written) {
    NLOG_ERROR(kLogTarget, "stor_refeeder: influx write failed: {}",
               DispatcherError::InfluxError(written.error().message).to_string());
    co_return;
  }
  NLOG_DEBUG(kLogTarget, "stor_refeeder: wrote {} points", points.size());
}

asio::awaitable<void> run_stor_refeeder(StorRefeederDeps deps, std::chrono::seconds interval) {
  // The lambda refers to `deps`, a parameter kept in this coroutine's frame, which lasts as long
  // as the loop it awaits.
  co_await run_on_schedule([&deps]() { return stor_refeeder_pass(deps); }, std::chrono::milliseconds(0),
                           std::chrono::duration_cast<std::chrono::milliseconds>(interval));
}

bool start_stor_refeeder(const config::Config& config, core::runtime::TaskGroup& tasks, StorRefeederDeps deps) {
  if (!config.stor_refeeder_enabled) {
    NLOG_INFO(kLogTarget, "stor_refeeder: disabled");
    return false;
  }
  std::uint64_t interval = config.stor_refeeder_interval_secs;
  // A period of 0 would leave the deadline in run_on_schedule where it is, and passes would follow
  // each other without a pause.
  if (interval == 0) {
    NLOG_WARN(kLogTarget, "stor_refeeder: STOR_REFEEDER_INTERVAL_SECS is 0, using {}s",
              kStorRefeederDefaultIntervalSecs);
    interval = kStorRefeederDefaultIntervalSecs;
  }
  // Far beyond any sensible period, and within what the clock can count.
  interval = std::min<std::uint64_t>(interval, 1'000'000'000);
  NLOG_INFO(kLogTarget, "stor_refeeder: starting (interval: {}s)", interval);
  // The value is at most 10^9 here, so the cast to signed loses nothing; as nanoseconds that is
  // 10^18, below the 9.2 * 10^18 of a signed 64-bit count. The result is that of spawn, so being
  // enabled does not by itself mean true.
  return tasks.spawn("stor_refeeder",
                     run_stor_refeeder(std::move(deps), std::chrono::seconds(static_cast<std::int64_t>(interval))));
}

}  // namespace ndd::background
