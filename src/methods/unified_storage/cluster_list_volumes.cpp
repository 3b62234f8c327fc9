/*
 * Serves one page of SAN volumes across tenants, with the number of matches and a flag telling
 * whether the cluster has volumes at all. The handler checks that unified storage is enabled and
 * that the caller's grants are global, then settles the defaults and the pool filter, and only
 * then goes to the database. The existence checks of the filters, the page query and the counts
 * run in one database callback that fills a local Page. The JSON reply is built from that Page
 * after the callback has returned.
 */
#include "methods/unified_storage/cluster_list_volumes.hpp"

#include <limits>
#include <vector>

#include "auth/grants.hpp"
#include "db/entities/storage/pool.hpp"
#include "db/entities/vdc/vdc.hpp"
#include "db/pool.hpp"
#include "db/tx.hpp"
#include "frame/caller.hpp"
#include "error/target.hpp"
#include "frame/route_row.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/unified_storage/portal_common.hpp"
#include "domain/unified_storage/san_exchange.hpp"
#include "domain/unified_storage/san_inputs.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::unified_storage {

using error::DispatcherError;
using error::TargetError;
using nlohmann::json;
namespace target = db::entities::target;

namespace {

constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::unified_storage::cluster_list_volumes";
constexpr std::int64_t kDefaultLimit = 50;
constexpr std::int64_t kMaxLimit = 500;

// (page - 1) * limit, or none when no 64-bit number holds it.
std::optional<std::int64_t> page_offset(std::int64_t page, std::int64_t limit) {
  std::int64_t offset = 0;
  // The builtin reports overflow instead of wrapping: page 3 with limit 50 gives 100, while page
  // 9223372036854775807 with limit 500 gives none.
  if (__builtin_mul_overflow(page - 1, limit, &offset)) return std::nullopt;
  return offset;
}

}  // namespace

// Gathers the failed rules instead of stopping at the first, so a client sees them together.
// Absent fields are not checked. A limit of 1 or 500 passes; 0 or 501 fails.
std::optional<std::string> ClusterListVolumesParams::validate() const {
  std::vector<domain::unified_storage::FieldRule> rules;
  if (filters) {
    if (filters->vdc_id && *filters->vdc_id < 1)
      rules.push_back({"filters.vdc_id", "range", {{"min", 1}, {"value", *filters->vdc_id}}});
    if (filters->protocol && *filters->protocol != "iscsi")
      rules.push_back({"filters.protocol", "protocol_must_be_iscsi", {{"value", *filters->protocol}}});
  }
  if (page && *page < 1) rules.push_back({"page", "range", {{"min", 1}, {"value", *page}}});
  if (limit && (*limit < 1 || *limit > kMaxLimit))
    rules.push_back({"limit", "range", {{"max", kMaxLimit}, {"min", 1}, {"value", *limit}}});
  if (rules.empty()) return std::nullopt;
  return domain::unified_storage::render_rules(rules);
}

json volume_to_json(const target::ClusterVolumeRow& r) {
  // A missing value is written as null, so an item has the same keys whatever the row lacks.
  auto opt = [](const auto& o) { return o ? json(*o) : json(nullptr); };
  // The guid is the row id as text. The protocol follows from the mapping, so an unmapped volume
  // shows null. The size is divided by 2^30: a volsize of 10737418240 gives 10.
  return json{{"block_size", opt(r.volblocksize)},
              {"guid", std::to_string(r.id)},
              {"mapped", r.mapped},
              {"name", r.name},
              {"pool_guid", domain::unified_storage::display_to_json_number(r.pool_guid)},
              {"pool_name", opt(r.pool_name)},
              {"protocol", r.mapped ? json("iscsi") : json(nullptr)},
              {"size_gb", r.volsize / 1073741824},
              {"target_qn", opt(r.target_qn)},
              {"vdc_id", r.vdc_id},
              {"vdc_name", opt(r.vdc_name)}};
}

boost::asio::awaitable<frame::MethodResult> cluster_list_volumes(frame::RouteContext& ctx,
                                                                      ClusterListVolumesParams params) {
  using R = frame::MethodResult;
  if (auto on = domain::unified_storage::require_unified_storage(ctx); !on) co_return R(unexpected(std::move(on.error())));
  NLOG_DEBUG(kLogTarget, "cluster-list-volumes: uid={}", ctx.caller.uid);
  if (!ctx.grants.is_global) co_return R(unexpected(DispatcherError(error::AccessDenied{})));
  const std::int64_t page = params.page.value_or(1);
  // The upper bound is applied here as well as in validate(), so the query never gets a limit
  // above 500.
  const std::int64_t limit = params.limit ? std::min(*params.limit, kMaxLimit) : kDefaultLimit;
  const bool keyed = params.objective.has_value() && !params.objective->is_null();

  target::VolumeFilter filter;
  std::optional<std::string> pool_text;
  if (params.filters) {
    filter.vdc = params.filters->vdc_id;
    filter.mapped = params.filters->mapped;
    // An absent protocol compares unequal to the literal, so the flag is set only when the client
    // named iscsi.
    filter.iscsi_only = params.filters->protocol == "iscsi";
    // The client's own text is kept beside the parsed guid because the UnknownPool error below
    // quotes it as given.
    pool_text = params.filters->pool_guid;
    if (pool_text) {
      auto guid = domain::unified_storage::pool_guid_or_unknown(*pool_text);
      if (!guid) co_return R(unexpected(std::move(guid.error())));
      filter.pool = std::move(*guid);
    }
  }

  struct Page {
    std::vector<target::ClusterVolumeRow> rows;
    std::int64_t total = 0;
    bool any = false;
  };
  // The callback captures locals by reference. They live in this coroutine's frame, which stays
  // alive while the call is awaited.
  auto found = co_await frame::method_tx(
      ctx.db, domain::unified_storage::kArea, "cluster-list-volumes",
      [&](db::Tx& tx) -> Result<Page, frame::TxFailure> {
        // A tenant or pool that does not exist is an error, not an empty page. In both lookups the
        // outer test catches a database failure and the inner one a missing row.
        if (filter.vdc) {
          auto vdc = db::entities::vdc::find_vdc_by_id(tx, *filter.vdc);
          if (!vdc) return unexpected(frame::TxFailure(std::move(vdc.error())));
          if (!*vdc)
            return unexpected(
                frame::TxFailure(DispatcherError(TargetError::UnknownVdc(std::to_string(*filter.vdc)))));
        }
        if (filter.pool) {
          auto pool = db::entities::storage::find_pool_by_guid(tx, *filter.pool);
          if (!pool) return unexpected(frame::TxFailure(std::move(pool.error())));
          if (!*pool) return unexpected(frame::TxFailure(DispatcherError(TargetError::UnknownPool(*pool_text))));
        }
        Page out;
        // The offset is computed only to see whether it fits; the query itself takes page and
        // limit. When it does not fit, the rows stay empty but the count below still runs, so the
        // total remains correct.
        if (const auto offset = page_offset(page, limit)) {
          auto rows = target::list_volumes(tx, filter, page, limit);
          if (!rows) return unexpected(frame::TxFailure(std::move(rows.error())));
          out.rows = std::move(*rows);
        }
        auto total = target::count_volumes(tx, filter);
        if (!total) return unexpected(frame::TxFailure(std::move(total.error())));
        out.total = *total;
        // A match already proves that volumes exist, so the second, unfiltered count runs only
        // when the filters matched nothing. This lets the reply tell an empty cluster from filters
        // that are too narrow.
        if (out.total > 0) {
          out.any = true;
        } else {
          auto all = target::count_volumes(tx, target::VolumeFilter{});
          if (!all) return unexpected(frame::TxFailure(std::move(all.error())));
          out.any = *all > 0;
        }
        return out;
      },
      {.mode = frame::TxMode::Connection});
  if (!found) co_return R(unexpected(std::move(found.error())));
  NLOG_INFO(kLogTarget, "cluster-list-volumes: rpc_id={} rows={} page={} limit={} total={}", ctx.request.id.to_string(),
            found->rows.size(), page, limit, found->total);
  // Choosing the container up front makes an empty page come out as {} or [] to suit the requested
  // form.
  json items = keyed ? json::object() : json::array();
  for (const auto& row : found->rows) {
    // The key is the same text as the item's guid. A nlohmann::json object sorts its keys as
    // strings, so "10" comes before "9" and the query's row order survives only in the array form.
    if (keyed) items[std::to_string(row.id)] = volume_to_json(row);
    else items.push_back(volume_to_json(row));
  }
  co_return R(json{{"cluster_has_volumes", found->any},
                   {"items", std::move(items)},
                   {"limit", limit},
                   {"page", page},
                   {"total", found->total}});
}

const frame::RouteRow kClusterListVolumesRoute = frame::route<&cluster_list_volumes>("cluster-list-volumes", kLogTarget);

}  // namespace ndd::methods::unified_storage
