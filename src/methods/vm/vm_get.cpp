#include "methods/vm/vm_get.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "config/config.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/metrics.hpp"
#include "db/entities/vm/view_json.hpp"
#include "db/entities/vm/views.hpp"
#include "db/influx/client.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "error/vm.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::vm_get";
constexpr std::uint64_t kMaxInfluxTimeoutSecs = 1'000'000'000;  // keeps the milliseconds in range

namespace entities = db::entities::vm;

struct VmRead {
  entities::VmGetDetailRow row;
  std::vector<entities::VmV4PortRow> ports;
  std::vector<entities::VmV4DiskRow> disks;
};

// The live figures, or none when no InfluxDB server is configured. The client is the one the
// service's start-up builds from the same settings, on the file pool's threads.
boost::asio::awaitable<std::optional<entities::VmLiveMetrics>> read_live_metrics(const frame::RouteContext& ctx,
                                                                                 std::int32_t vm_id) {
  const auto& cfg = ctx.config();
  if (cfg.influx_url.empty()) co_return std::nullopt;
  db::influx::InfluxClient client(cfg.influx_url, cfg.influx_database, ctx.file_pool());
  client.with_auth(cfg.influx_user, cfg.influx_password);
  client.with_timeout(std::chrono::seconds(std::min(cfg.influx_timeout, kMaxInfluxTimeoutSecs)));
  co_return co_await entities::fetch_vm_live_metrics(client, vm_id);
}

}  // namespace

std::optional<std::string> VmGetParams::validate() const {
  if (id < 1) return params::range_failure("id", 1, id);
  return std::nullopt;
}

boost::asio::awaitable<frame::MethodResult> vm_get(frame::RouteContext& ctx, VmGetParams params) {
  NLOG_DEBUG(kLogTarget, "vm-get: uid={}, vm_id={}", ctx.caller.uid, params.id);
  const auto granted = auth::granted_vdc_ids(ctx.grants);
  const bool unrestricted = !granted;

  // Absent: no such VM, or none the caller may see.
  auto read = co_await frame::method_tx(
      ctx.db, frame::text_as<&error::VmError::GetDbError>,
      [&](db::Tx& tx) -> Result<std::optional<VmRead>, db::DbError> {
        auto row = entities::fetch_vm_get_detail(tx, ctx.caller.uid, params.id, unrestricted);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::nullopt;
        // The statement admits a vDC through a scope row of any of the user's roles; the caller may
        // see only the vDCs granted for this method.
        if (granted && !std::ranges::binary_search(*granted, (*row)->v4.vdc)) return std::nullopt;
        auto ports = entities::fetch_vm_v4_ports(tx, params.id);
        if (!ports) return std::unexpected(std::move(ports.error()));
        auto disks = entities::fetch_vm_v4_disks(tx, params.id);
        if (!disks) return std::unexpected(std::move(disks.error()));
        return VmRead{.row = std::move(**row), .ports = std::move(*ports), .disks = std::move(*disks)};
      },
      frame::TxMode::Connection);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!*read) co_return std::unexpected(error::VmError::GetVmNotFound(params.id));

  const auto metrics = co_await read_live_metrics(ctx, params.id);
  const auto& vm = **read;
  co_return entities::build_vm_get_detail_json(vm.row, entities::effective_hw_version(vm.row.v4), vm.ports, vm.disks,
                                               metrics);
}

const frame::RouteRow kVmGetRoute = frame::route<&vm_get>("vm-get", kLogTarget);

}  // namespace ndd::methods::vm
