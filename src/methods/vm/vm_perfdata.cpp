/*
 * Turns a request into InfluxQL and passes the server's answer on. build_vm_perfdata_query does no
 * I/O: it gives four fixed statements for the latest figures, or a series query over a given time
 * range or over a window up to now. The handler first finds the VM's vDC and holds it against the
 * caller's grants, then builds the text and last sends it, so an unfit metric or slice is told
 * only to a caller who may see the VM.
 */
#include "methods/vm/vm_perfdata.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/influx/query.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/vm.hpp"
#include "domain/node/perfdata_query.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_perfdata";

// Both bounds are inclusive and together admit exactly the ten-digit numbers: 1700000000 passes,
// while the same moment in milliseconds, 1700000000000, is refused.
constexpr std::uint64_t kEarliestTime = 1000000000;
constexpr std::uint64_t kLatestTime = 9999999999;

// The latest figures; each {} the VM id.
constexpr std::string_view kLatest =
    R"(SELECT last("pcpu") AS "CPU" FROM "bhyve_cpu" WHERE ("vm_id" = '{}') and (time>(now()-25s)) limit 1;)"
    R"(SELECT non_negative_derivative(mean("rx_bytes")) AS "rx_bytes", non_negative_derivative(mean("tx_bytes")) AS "tx_bytes", non_negative_derivative(mean("rx_pps")) AS "rx_pps", non_negative_derivative(mean("tx_pps")) AS "tx_pps", non_negative_derivative(mean("rx_drops")) AS "rx_drops", non_negative_derivative(mean("tx_drops")) AS "tx_drops" FROM "virtio_net" WHERE ("vm_id" = '{}') and (time>(now()-25s)) GROUP BY time(1s) limit 1;)"
    R"(SELECT non_negative_derivative(mean("read_iops")) AS "read_iops", non_negative_derivative(mean("write_iops")) AS "write_iops", non_negative_derivative(mean("read_bytes")) AS "read_bytes", non_negative_derivative(mean("write_bytes")) AS "write_bytes" FROM "virtio_blk" WHERE ("vm_id" = '{}') AND (time>(now()-25s)) GROUP BY time(1s) limit 1;)"
    R"(SELECT mean("memoryuse") AS "guest_mem", mean("vmemoryuse") AS "VM_mem", mean("vm_rss") AS "hv_mem" FROM "bhyve_cpu" WHERE ("vm_id" = '{}') AND (time>(now()-25s)) GROUP BY time(1s) limit 1;)";

bool in_time_range(std::uint64_t t) { return t >= kEarliestTime && t <= kLatestTime; }

}  // namespace

// Looks at vm_id alone; the other values are judged in build_vm_perfdata_query, where each has an
// error of its own.
std::optional<std::string> VmPerfdataParams::validate() const {
  if (vm_id < 1) return params::range_failure("vm_id", 1, vm_id);
  return std::nullopt;
}

Result<std::string, error::DispatcherError> build_vm_perfdata_query(const VmPerfdataParams& p) {
  // Without a metric the remaining fields are neither checked nor used. fmt::runtime leaves the
  // matching of placeholders to run time: kLatest has four and gets four ids, and a statement
  // added there with a fifth would throw until a fifth argument is passed.
  if (!p.metric) return fmt::format(fmt::runtime(kLatest), p.vm_id, p.vm_id, p.vm_id, p.vm_id);
  const std::string_view metric = *p.metric;
  if (!domain::node::is_perfdata_selector(metric)) return std::unexpected(error::VmError::PerfDataBadMetric());

  const std::string slice = p.slice.value_or("30s");
  // Only a slice the caller gave needs the check. Days and weeks are not among its units, so "2d"
  // is refused here though it is a fit interval.
  if (p.slice && !domain::node::is_perfdata_duration(slice, "smh")) return std::unexpected(error::VmError::PerfDataBadSlice());

  // It takes both ends to select a range. A begin_time alone falls through to the interval below,
  // unchecked and unused; with both given, the interval is the one not looked at.
  if (p.begin_time && p.end_time) {
    if (!in_time_range(*p.begin_time)) return std::unexpected(error::VmError::PerfDataBadBeginTime());
    if (!in_time_range(*p.end_time)) return std::unexpected(error::VmError::PerfDataBadEndTime());
    // The range check above keeps both times far below the signed 64-bit limit, so the casts
    // change nothing.
    return domain::node::node_perfdata_query(p.vm_id, metric, static_cast<std::int64_t>(*p.begin_time),
                                     static_cast<std::int64_t>(*p.end_time), slice);
  }
  const std::string interval = p.interval.value_or("1h");
  if (p.interval && !domain::node::is_perfdata_duration(interval, "smhdw"))
    return std::unexpected(error::VmError::PerfDataBadInterval());
  return domain::node::node_perfdata_query(p.vm_id, metric, domain::node::PerfdataWindow{interval}, slice);
}

boost::asio::awaitable<frame::MethodResult> vm_perfdata(frame::RouteContext& ctx, VmPerfdataParams params) {
  NLOG_DEBUG(kLogTarget, "vm-perfdata: uid={}, vm_id={}", ctx.caller.uid, params.vm_id);
  auto vdc = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::DispatcherError::DatabaseError>,
      [&](db::Tx& tx) { return db::entities::vm::fetch_vm_vdc(tx, params.vm_id); }, frame::TxMode::Connection);
  if (!vdc) co_return std::unexpected(std::move(vdc.error()));
  // Two levels: the outer result failed in the database, the inner one is empty when no vDC was
  // found for the VM.
  if (!*vdc) co_return std::unexpected(error::VmError::PerfDataVmNotFound(params.vm_id));
  NLOG_DEBUG(kLogTarget, "Perfdata req for vm_id=={} at vDC id=={}", params.vm_id, **vdc);

  // No list at all means a caller without vDC limits, while an empty list refuses every VM.
  // binary_search relies on the ids being in ascending order; unsorted ids could refuse a granted
  // vDC.
  if (const auto granted = auth::granted_vdc_ids(ctx.grants); granted && !std::ranges::binary_search(*granted, **vdc))
    co_return std::unexpected(error::DispatcherError(error::AccessDenied{}));

  auto query = build_vm_perfdata_query(params);
  if (!query) co_return std::unexpected(std::move(query.error()));

  // The series are read on the file pool's threads: the frame gives handlers no other.
  const auto pool = ctx.file_pool();
  if (!pool) co_return std::unexpected(error::VmError::PerfDataInfluxError());
  auto answer = co_await db::influx::influx_query(ctx.config(), *pool, *query, "s");
  if (!answer) {
    // Only an error of kind Status hands its message to the client; the other kinds end in the
    // general error without detail.
    if (answer.error().kind == db::influx::InfluxQueryError::Kind::Status)
      co_return std::unexpected(error::VmError::PerfDataInfluxQueryError(answer.error().message));
    co_return std::unexpected(error::VmError::PerfDataInfluxError());
  }
  co_return std::move(*answer);
}

const frame::RouteRow kVmPerfdataRoute = frame::route<&vm_perfdata>("vm-perfdata", kLogTarget);

}  // namespace ndd::methods::vm
