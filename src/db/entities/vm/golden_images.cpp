/*
 * Reads the image catalogue in a single query put together from fixed SQL pieces: columns, an
 * optional vDC filter and the order. The caller's optional vDC list picks the filtered or the
 * unfiltered text, and both return the same columns, so one loop decodes either result into rows.
 */
#include "db/entities/vm/golden_images.hpp"

#include <string>

#include "db/tx.hpp"

namespace ndd::db::entities::vm {

namespace {
// The LEFT JOIN keeps an image whose os_name is null or matches no name row; its os_name then
// comes back empty. The text ends in a blank so that the next piece can follow directly.
constexpr std::string_view kGoldenImageColumns =
    "SELECT \"os_profile\".\"id\" AS \"id\", \"os_profile\".\"name\" AS \"name\", "
    "\"os_profile\".\"version\" AS \"version\", \"os_name\".\"name\" AS \"os_name\", "
    "\"os_profile\".\"size\" AS \"size\", \"os_profile\".\"min_size\" AS \"min_size\", "
    "\"os_profile\".\"state\" AS \"state\", \"os_profile\".\"per_pool_status\" AS \"per_pool_status\", "
    "\"os_profile\".\"sha256\" AS \"sha256\", \"os_profile\".\"is_cluster_shared\" AS \"is_cluster_shared\", "
    "\"os_profile\".\"owner_vdc\" AS \"owner_vdc\", \"os_profile\".\"library_id\" AS \"library_id\", "
    "\"os_profile\".\"progress_pct\" AS \"progress_pct\", \"os_profile\".\"fail_reason\" AS \"fail_reason\", "
    "\"os_profile\".\"fail_error\" AS \"fail_error\", "
    "\"os_profile\".\"download_bytes_done\" AS \"download_bytes_done\" "
    "FROM \"vm\".\"os_profile\" LEFT JOIN \"vm\".\"os_name\" ON \"os_profile\".\"os_name\" = \"os_name\".\"id\" ";
// The link table is tested with IN rather than joined, so an image linked to two of the listed
// vDCs still appears once. An empty array matches no link and leaves just the cluster-shared
// images.
constexpr std::string_view kGoldenImageScope =
    "WHERE (\"os_profile\".\"is_cluster_shared\" = TRUE OR \"os_profile\".\"id\" IN "
    "(SELECT \"link_image_vdc\".\"os_profile_id\" FROM \"vm\".\"link_image_vdc\" "
    "WHERE \"link_image_vdc\".\"vdc_id\" = ANY($1))) ";
constexpr std::string_view kGoldenImageOrder = "ORDER BY \"os_profile\".\"id\" ASC";
}  // namespace

Result<std::vector<GoldenImageListRow>, DbError> list_golden_image_rows(
    Tx& tx, const std::optional<std::vector<std::int32_t>>& vdc_ids) {
  // Both texts are built on the first call and reused; C++ makes this initialisation of local
  // statics thread-safe.
  static const std::string kAll = std::string(kGoldenImageColumns) + std::string(kGoldenImageOrder);
  static const std::string kScoped =
      std::string(kGoldenImageColumns) + std::string(kGoldenImageScope) + std::string(kGoldenImageOrder);
  return decoding([&]() -> Result<std::vector<GoldenImageListRow>, DbError> {
    // The test is whether a list was given, not whether it has entries: an empty list still takes
    // the scoped query, while an absent one lifts the restriction.
    auto rows = vdc_ids ? tx.query(kScoped, *vdc_ids) : tx.query(kAll);
    if (!rows) return unexpected(std::move(rows.error()));
    std::vector<GoldenImageListRow> out;
    out.reserve(rows->size());
    for (const Row& r : *rows) {
      // A state that cannot be decoded fails the whole list instead of dropping the one image.
      auto state = ImageState::decode(r, "state");
      if (!state) return unexpected(std::move(state.error()));
      out.push_back(GoldenImageListRow{
          .id = r.get<core::Uuid>("id"),
          .name = r.get<std::string>("name"),
          .version = r.get<std::optional<std::int32_t>>("version"),
          .os_name = r.get<std::optional<std::string>>("os_name"),
          .size = r.get<std::optional<std::int64_t>>("size"),
          .min_size = r.get<std::optional<std::int64_t>>("min_size"),
          .state = *state,
          .per_pool_status = r.get<std::optional<nlohmann::json>>("per_pool_status"),
          .sha256 = r.get<std::optional<std::string>>("sha256"),
          .is_cluster_shared = r.get<bool>("is_cluster_shared"),
          .owner_vdc = r.get<std::optional<std::int32_t>>("owner_vdc"),
          .library_id = r.get<std::optional<std::int32_t>>("library_id"),
          .progress_pct = r.get<std::optional<std::int16_t>>("progress_pct"),
          .fail_reason = r.get<std::optional<std::string>>("fail_reason"),
          .fail_error = r.get<std::optional<std::string>>("fail_error"),
          .download_bytes_done = r.get<std::optional<std::int64_t>>("download_bytes_done"),
      });
    }
    return out;
  });
}

}  // namespace ndd::db::entities::vm
