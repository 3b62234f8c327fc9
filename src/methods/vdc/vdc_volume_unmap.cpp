/*
 * Unmaps a tenant's volume in three steps: a database read that checks the request and gathers
 * what the controller call needs, the removal on the SAN controller, and a transaction that
 * deletes the mapping row. A failed step ends the request with its error, so a later step runs
 * only after the earlier ones succeeded. The row goes last: while the controller has not confirmed
 * the removal, the mapping stays on record and a repeated request can still find it.
 */
#include "methods/vdc/vdc_volume_unmap.hpp"

#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "db/entities/target/volume.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "domain/unified_storage/lun_removal.hpp"
#include "domain/unified_storage/san_exchange.hpp"
#include "methods/vdc/tenant_storage.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vdc {

using error::DispatcherError;
using error::TargetError;
using nlohmann::json;
namespace target = db::entities::target;
namespace us = domain::unified_storage;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_volume_unmap";

// Carries the rows out of the read's callback, so that the controller call works on owned values
// after that read has ended.
struct Checked {
  target::SanVolumeRow volume;
  target::SanLunMappingRow mapping;
  std::string pool;
};

}  // namespace

// Both fields are checked before the report is rendered, so one answer can name both. A vdc_id of
// 0 passes, while a volume_id of 0 is refused.
std::optional<std::string> VdcVolumeUnmapParams::validate() const {
  ValidationReport report;
  if (vdc_id < 0) report.add("vdc_id", "range", {{"min", 0}, {"value", vdc_id}});
  if (volume_id < 1) report.add("volume_id", "range", {{"min", 1}, {"value", volume_id}});
  if (report.empty()) return std::nullopt;
  return report.text();
}

boost::asio::awaitable<frame::MethodResult> vdc_volume_unmap(frame::RouteContext& ctx,
                                                                  VdcVolumeUnmapParams params) {
  if (auto on = require_unified_storage(ctx); !on) co_return unexpected(std::move(on.error()));
  NLOG_DEBUG(kLogTarget, "vdc-volume-unmap: uid={} vdc={} volume={}", ctx.caller.uid, params.vdc_id, params.volume_id);
  if (auto scoped = require_vdc_scope(ctx, params.vdc_id); !scoped) co_return unexpected(std::move(scoped.error()));
  const std::int32_t vdc = params.vdc_id;
  const std::int32_t volume_id = params.volume_id;
  const auto area = storage_area(ctx);

  auto checked = co_await frame::method_tx(
      ctx.db, area, ctx.method(),
      [&](db::Tx& tx) -> Result<Checked, frame::TxFailure> {
        auto volume = find_tenant_volume(tx, vdc, volume_id, false);
        if (!volume) return unexpected(std::move(volume.error()));
        // Two layers: the outer result carries a database failure, the empty optional inside it
        // means a volume without a mapping, which is answered as VolumeNotMapped.
        auto mapping = target::find_lun_mapping(tx, volume_id);
        if (!mapping) return unexpected(std::move(mapping.error()));
        if (!*mapping) return unexpected(DispatcherError(TargetError::VolumeNotMapped(volume_id)));
        // A mapping still in progress is its request's: it completes it or takes it back.
        if ((*mapping)->pending()) return unexpected(mapping_in_progress(ctx.method(), volume_id));
        auto pool = us::find_vdc_root_dataset_pool(tx, vdc);
        if (!pool) return unexpected(std::move(pool.error()));
        return Checked{std::move(*volume), std::move(**mapping), std::move(*pool)};
      },
      {.mode = frame::TxMode::Connection});
  if (!checked) co_return unexpected(std::move(checked.error()));

  // Target and initiator group come from the mapping row and the name from the volume row, so the
  // controller is addressed with what was recorded at mapping time; the request itself supplies
  // only the tenant's id.
  auto removed = co_await us::remove_volume_lun(ctx, us::kSanCallTimeout, checked->pool, checked->volume.volname,
                                                checked->mapping.target, std::string(ctx.method()), vdc,
                                                checked->mapping.ig);
  if (!removed) co_return unexpected(std::move(removed.error()));
  // The number of deleted rows is not examined: a mapping row that is already gone by now still
  // ends in success.
  auto deleted = co_await frame::method_tx(ctx.db, area, ctx.method(),
                                                [&](db::Tx& tx) -> Result<std::uint64_t, frame::TxFailure> {
                                                  auto n = target::delete_lun_mapping(tx, volume_id);
                                                  if (!n) return unexpected(std::move(n.error()));
                                                  return *n;
                                                });
  if (!deleted) co_return unexpected(std::move(deleted.error()));
  NLOG_INFO(kLogTarget, "vdc-volume-unmap: rpc_id={} vdc={} pool_name={} volume={} target={} → unmapped",
            ctx.request.id.to_string(), vdc, checked->pool, volume_id, checked->mapping.target);
  co_return json::object();
}

// The LUN's mask, then the LUN.
const frame::RouteRow kVdcVolumeUnmapRoute =
    frame::route<&vdc_volume_unmap>("vdc-volume-unmap", kLogTarget).waiting_for_agents(2 * us::kSanCallTimeout);

}  // namespace ndd::methods::vdc
