/*
 * Answers with two reads joined in memory: the image rows for the vDCs granted to the caller, then
 * the vDC links of just those images, grouped by image id. One pass over the rows turns each into
 * a JSON object and adds up minimum sizes per owning vDC. The objective parameter changes the
 * shape of the images value alone, an object keyed by id or an array. If either read fails, the
 * request ends with GoldenImagesDbError and no partial list.
 */
#include "methods/vm/golden_images_list.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include "auth/grants.hpp"
#include "db/entities/vm/golden_images.hpp"
#include "db/entities/vm/os_profile.hpp"
#include "error/vm.hpp"
#include "frame/caller.hpp"
#include "frame/method_tx.hpp"
#include "frame/route_row.hpp"
#include "nivaro_observability/log.hpp"

namespace ndd::methods::vm {

namespace {
constexpr std::string_view kLogTarget = "nivaro_dedezu_dispatcher::methods::vm::golden_images_list";
namespace vmdb = db::entities::vm;
using nlohmann::json;

// An absent value becomes JSON null, so its key stays in the object and clients see the same set
// of keys for every image.
template <class T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json image_json(const vmdb::GoldenImageListRow& r, const std::vector<std::int32_t>& vdc_ids) {
  json download = nullptr;
  // Null until a byte count is recorded. With 5 bytes done and no known size this gives bytes_done
  // 5 and bytes_total null.
  if (r.download_bytes_done) download = json{{"bytes_done", *r.download_bytes_done}, {"bytes_total", or_null(r.size)}};
  return json{{"id", r.id.to_string()},
              {"name", r.name},
              {"version", or_null(r.version)},
              {"os_name", or_null(r.os_name)},
              {"size", or_null(r.size)},
              {"state", std::string(r.state.as_str())},
              {"progress_pct", or_null(r.progress_pct)},
              {"download", std::move(download)},
              {"fail_reason", or_null(r.fail_reason)},
              {"fail_error", or_null(r.fail_error)},
              {"per_pool_status", r.per_pool_status ? *r.per_pool_status : json::object()},
              {"sha256", or_null(r.sha256)},
              {"is_cluster_shared", r.is_cluster_shared},
              {"owner_vdc", or_null(r.owner_vdc)},
              {"library_id", or_null(r.library_id)},
              {"vdc_ids", vdc_ids}};
}
}  // namespace

boost::asio::awaitable<frame::MethodResult> golden_images_list(frame::RouteContext& ctx, GoldenImagesListParams p) {
  NLOG_DEBUG(kLogTarget, "golden-images-list: uid={}", ctx.caller.uid);
  // No value here means no limit by vDC. When there is a list, the binary search further down
  // needs it in ascending order.
  const auto granted = ::ndd::auth::granted_vdc_ids(ctx.grants);
  const auto db_error = frame::text_as<&error::VmError::GoldenImagesDbError>;
  auto rows = co_await frame::method_tx(
      ctx.db, db_error, [&](db::Tx& tx) { return vmdb::list_golden_image_rows(tx, granted); },
      frame::TxMode::Connection);
  if (!rows) co_return unexpected(std::move(rows.error()));

  std::unordered_map<core::Uuid, std::vector<std::int32_t>> links;
  // With no images there are no ids to look up, so the second read is skipped.
  if (!rows->empty()) {
    std::vector<core::Uuid> ids;
    ids.reserve(rows->size());
    for (const auto& r : *rows) ids.push_back(r.id);
    auto link_rows = co_await frame::method_tx(
        ctx.db, db_error, [&](db::Tx& tx) { return vmdb::fetch_image_vdc_links(tx, ids); }, frame::TxMode::Connection);
    if (!link_rows) co_return unexpected(std::move(link_rows.error()));
    for (const auto& l : *link_rows) links[l.os_profile_id].push_back(l.vdc_id);
  }

  const bool keyed = p.objective && !p.objective->is_null();
  json images = keyed ? json::object() : json::array();
  std::map<std::int32_t, std::int64_t> min_size_by_vdc;
  static const std::vector<std::int32_t> kNone;
  for (const auto& r : *rows) {
    // An image without links has no entry in the map and gets an empty vdc_ids array, not null.
    auto it = links.find(r.id);
    json image = image_json(r, it == links.end() ? kNone : it->second);
    if (keyed)
      images[r.id.to_string()] = std::move(image);
    else
      images.push_back(std::move(image));
    // An image whose owner lies outside the granted vDCs is still listed but adds nothing to the
    // sums. Two images of vDC 7 with minimum sizes 10 and none give 10 for that vDC.
    if (r.owner_vdc && (!granted || std::ranges::binary_search(*granted, *r.owner_vdc)))
      min_size_by_vdc[*r.owner_vdc] += r.min_size.value_or(0);
  }
  json sums = json::object();
  for (const auto& [vdc, sum] : min_size_by_vdc) sums[std::to_string(vdc)] = sum;
  NLOG_INFO(kLogTarget, "golden-images-list: uid={} images={}", ctx.caller.uid, rows->size());
  co_return json{{"images", std::move(images)}, {"min_size_by_vdc", std::move(sums)}};
}

const frame::RouteRow kGoldenImagesListRoute = frame::route<&golden_images_list>("golden-images-list", kLogTarget);

}  // namespace ndd::methods::vm
