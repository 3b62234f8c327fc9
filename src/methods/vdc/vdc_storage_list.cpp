/*
 * Answers with one storage summary per tenant within the caller's grants, either as an array or as
 * an object keyed by tenant id. The grants become a list of ids handed to the query, and the rows
 * that come back are not filtered again here. The shape is decided once at the start and holds for
 * the empty answer too.
 */
#include "methods/vdc/vdc_storage_list.hpp"

#include <map>
#include <string>

#include "amqp/message_context.hpp"
#include "auth/grants.hpp"
#include "db/entities/target/root_dataset.hpp"
#include "db/pool.hpp"
#include "frame/caller.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vdc/tenant_storage.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vdc {

using nlohmann::json;
namespace target = db::entities::target;

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vdc::vdc_storage_list";
}  // namespace

boost::asio::awaitable<frame::MethodResult> vdc_storage_list(frame::RouteContext& ctx,
                                                                  VdcStorageListParams params) {
  if (auto on = require_unified_storage(ctx); !on) co_return unexpected(std::move(on.error()));
  // Only presence counts, the value is not read: false or 0 also selects the object form, while
  // null or no parameter selects the array.
  const bool keyed = params.objective && !params.objective->is_null();
  NLOG_DEBUG(kLogTarget, "vdc-storage-list: uid={} objective={}", ctx.caller.uid, keyed);
  // No list and an empty list are opposites: no list means every tenant, an empty one means none.
  // Mixing them up would show all tenants to a caller granted none.
  const auto granted = auth::granted_vdc_ids(ctx.grants);
  if (!granted) {
    NLOG_DEBUG(kLogTarget, "vdc-storage-list: global scope, fetching all VDCs");
  } else if (granted->empty()) {
    NLOG_DEBUG(kLogTarget, "vdc-storage-list: empty scope, returning empty response");
    // Answers without touching the database, in the shape the caller asked for.
    co_return keyed ? json::object() : json::array();
  } else {
    NLOG_DEBUG(kLogTarget, "vdc-storage-list: scoped to {} VDCs", granted->size());
  }
  auto rows = co_await frame::method_tx(
      ctx.db, storage_area(ctx), "vdc-storage-list",
      [&](db::Tx& tx) -> Result<std::vector<target::VdcStorageRow>, frame::TxFailure> {
        auto r = target::list_vdc_storage(tx, granted);
        if (!r) return unexpected(std::move(r.error()));
        return std::move(*r);
      },
      {.mode = frame::TxMode::Connection});
  if (!rows) co_return unexpected(std::move(rows.error()));
  NLOG_DEBUG(kLogTarget, "vdc-storage-list: rows={}", rows->size());
  json out = keyed ? json::object() : json::array();
  for (const auto& r : *rows) {
    json item{{"capacity_used", r.capacity_used},
              {"quota_space_gb", r.quota_space_gb ? json(*r.quota_space_gb) : json(nullptr)},
              {"storage_enabled", r.storage_enabled},
              {"vdc", r.vdc}};
    // JSON object keys are strings, so tenant 12 is found under "12"; the item still carries the
    // number in "vdc".
    if (keyed) out[std::to_string(r.vdc)] = std::move(item);
    else out.push_back(std::move(item));
  }
  co_return out;
}

const frame::RouteRow kVdcStorageListRoute = frame::route<&vdc_storage_list>("vdc-storage-list", kLogTarget);

}  // namespace ndd::methods::vdc
