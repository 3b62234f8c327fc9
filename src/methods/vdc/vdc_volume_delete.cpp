/*
 * Deletes a tenant's volume in a fixed order: its LUN on the controller, the mapping row, the
 * volume on the controller, the volume row. Each row goes only after the controller has answered
 * for the object it describes, so a failure does not leave an object that no row names. Nothing is
 * rolled back when a later step fails. A repeated request carries on from what the rows still
 * show: with the mapping gone it goes straight to the destroy, and a volume the controller no
 * longer knows counts as destroyed.
 */
#include "methods/vdc/vdc_volume_delete.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "amqp/message_context.hpp"
#include "db/entities/target/volume.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "domain/unified_storage/lun_removal.hpp"
#include "domain/unified_storage/san_commands.hpp"
#include "domain/unified_storage/san_exchange.hpp"
#include "methods/vdc/tenant_storage.hpp"
#include "nivaro_observability/log.hpp"
#include "stores/callback_waiters.hpp"

namespace ndd::methods::vdc {

using error::DispatcherError;
using error::TargetError;
using nlohmann::json;
namespace target = db::entities::target;
namespace us = domain::unified_storage;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_volume_delete";

}  // namespace

// Reports both errors together. Tenant 0 is valid, but volume ids start at 1.
std::optional<std::string> VdcVolumeDeleteParams::validate() const {
  ValidationReport report;
  if (vdc_id < 0) report.add("vdc_id", "range", {{"min", 0}, {"value", vdc_id}});
  if (volume_id < 1) report.add("volume_id", "range", {{"min", 1}, {"value", volume_id}});
  if (report.empty()) return std::nullopt;
  return report.text();
}

// Decides from the error text whether a refused destroy means that the volume is already gone.
// Case is ignored, so "Volume Not Found" matches "not found". A reply with no error object or no
// text message gives false and is treated as a real refusal, which keeps the volume row.
bool destroy_reports_volume_gone(const json& reply) {
  if (!reply.is_object() || !reply.contains("error")) return false;
  const json& e = reply.at("error");
  if (!e.is_object() || !e.contains("message") || !e.at("message").is_string()) return false;
  std::string message = e.at("message").get<std::string>();
  // Taking the character as unsigned char matters: std::tolower is undefined for negative values,
  // which a plain char can hold for bytes above 127.
  std::ranges::transform(message, message.begin(), [](unsigned char c) { return std::tolower(c); });
  constexpr std::array kGone = {"not exists", "does not exist", "doesn't exist", "not found", "no such", "no volume"};
  return std::ranges::any_of(kGone, [&](const char* p) { return message.find(p) != std::string::npos; });
}

boost::asio::awaitable<frame::MethodResult> vdc_volume_delete(frame::RouteContext& ctx,
                                                                   VdcVolumeDeleteParams params) {
  if (auto on = require_unified_storage(ctx); !on) co_return unexpected(std::move(on.error()));
  NLOG_DEBUG(kLogTarget, "vdc-volume-delete: uid={} vdc={} volume={}", ctx.caller.uid, params.vdc_id, params.volume_id);
  // Checked before the transaction, so a caller refused here is not told whether the volume
  // exists.
  if (auto scoped = require_vdc_scope(ctx, params.vdc_id); !scoped) co_return unexpected(std::move(scoped.error()));
  const std::string rpc_id = ctx.request.id.to_string();
  const std::int32_t vdc = params.vdc_id;
  const std::int32_t volume_id = params.volume_id;

  // A volume still being created is not deleted: the controller's reply to its creation would
  // otherwise leave a volume behind that no row names.
  auto checked = co_await frame::method_tx(
      ctx.db, storage_area(ctx), ctx.method(),
      [&](db::Tx& tx) { return read_mapped_tenant_volume(tx, vdc, volume_id); },
      {.mode = frame::TxMode::Connection});
  if (!checked) co_return unexpected(std::move(checked.error()));
  // A volume being mapped is not deleted under its mapping: the map completes or takes it back.
  if (checked->mapping && checked->mapping->pending())
    co_return unexpected(mapping_in_progress(ctx.method(), volume_id));
  // A reference into checked, which lives until the coroutine ends; checked must not be moved from
  // while the steps below still use the name.
  const std::string& volname = checked->volume.volname;

  // A volume without a mapping skips this block and goes straight to the destroy.
  if (checked->mapping) {
    auto removed = co_await us::remove_volume_lun(ctx, us::kSanCallTimeout, checked->pool, volname,
                                                  checked->mapping->target, std::string(ctx.method()), vdc,
                                                  checked->mapping->ig);
    // The mapping row is still in place here, so a repeated request finds the target and ig it
    // needs to try again.
    if (!removed) co_return unexpected(std::move(removed.error()));
    auto unmapped = co_await frame::method_tx(ctx.db, storage_area(ctx), ctx.method(),
                                                   [&](db::Tx& tx) -> Result<std::uint64_t, frame::TxFailure> {
                                                     // The number of deleted rows is not checked, so a
                                                     // mapping row that has already gone does not stop
                                                     // the deletion.
                                                     auto n = target::delete_lun_mapping(tx, volume_id);
                                                     if (!n) return unexpected(std::move(n.error()));
                                                     return *n;
                                                   });
    if (!unmapped) co_return unexpected(std::move(unmapped.error()));
    NLOG_INFO(kLogTarget, "vdc-volume-delete: rpc_id={} volume={} target={} → unmapped before destroy", rpc_id, volume_id,
              checked->mapping->target);
  }

  // The controller is given the volume by name, while the database steps use its id.
  auto destroyed = co_await us::call_san_and_wait(
      ctx, checked->pool, "volume-destroy", vdc, us::kSanCallTimeout,
      [&](const std::string& id) { return us::san_request(id, "volume-destroy", json{{"name", volname}}); });
  if (!destroyed) {
    const auto kind = destroyed.error().kind();
    // When the wait times out or is closed, the outcome is unknown: the controller may or may not
    // have destroyed the volume. That gets its own error, apart from other failures of the call.
    // The volume row stays in either case, so the request can be repeated.
    if (kind == DispatcherError::Kind::WaitTimeout || kind == DispatcherError::Kind::WaitClosed)
      co_return unexpected(DispatcherError(TargetError::TeardownTimeout("vdc-volume-delete: volume-destroy")));
    co_return unexpected(DispatcherError(
        TargetError::TeardownFailed(fmt::format("vdc-volume-delete: volume-destroy: {}", destroyed.error().to_string()))));
  }
  // A refusal because the volume does not exist passes as success. Otherwise a volume destroyed by
  // an earlier request whose answer was lost could not have its row removed.
  if (!destroyed->ok && !destroy_reports_volume_gone(destroyed->reply)) {
    NLOG_WARN(kLogTarget,
              "VOLUME_DELETE_UNMAPPED_KEPT: rpc_id={} vdc={} volume={} volume-destroy refused by controller — volume "
              "kept, mapping already removed",
              rpc_id, vdc, volume_id);
    // Returns before the row is deleted, so the volume the controller kept stays listed.
    co_return unexpected(us::controller_error_of(destroyed->reply));
  }

  auto deleted = co_await frame::method_tx(ctx.db, storage_area(ctx), ctx.method(),
                                                [&](db::Tx& tx) -> Result<std::uint64_t, frame::TxFailure> {
                                                  // Comes last because this row holds the volume's
                                                  // name, without which the destroy could not be
                                                  // repeated.
                                                  auto n = target::delete_volume_by_id(tx, volume_id);
                                                  if (!n) return unexpected(std::move(n.error()));
                                                  return *n;
                                                });
  if (!deleted) co_return unexpected(std::move(deleted.error()));
  NLOG_INFO(kLogTarget, "vdc-volume-delete: rpc_id={} vdc={} pool_name={} volume={} volname={} → deleted", rpc_id, vdc,
            checked->pool, volume_id, volname);
  co_return json::object();
}

// The LUN's mask and the LUN of a mapped volume, then the volume.
const frame::RouteRow kVdcVolumeDeleteRoute =
    frame::route<&vdc_volume_delete>("vdc-volume-delete", kLogTarget).waiting_for_agents(3 * us::kSanCallTimeout);

}  // namespace ndd::methods::vdc
