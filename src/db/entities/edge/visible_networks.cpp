/*
 * Turns the two optional filters into one of five fixed SQL statements and runs it in the caller's
 * transaction. Each statement yields a single network_id column, so one row type decodes them all,
 * and ids_of then reduces the rows to plain integers. Sorting and the removal of repeats happen in
 * the SQL; the C++ keeps the order it gets.
 */
#include "db/entities/edge/visible_networks.hpp"

namespace ndd::db::entities::edge {

namespace {

constexpr std::string_view kAllNetworks = "SELECT id AS network_id FROM network.network_instance ORDER BY 1";
constexpr std::string_view kVdcNetworks =
    "SELECT DISTINCT va.network_id FROM network.vdc_assignment va WHERE va.vdc_id = ANY($1) ORDER BY 1";
// Zero rows under the same column name, so an empty vDC list goes through the same read as the
// others.
constexpr std::string_view kNoNetworks = "SELECT id AS network_id FROM network.network_instance WHERE false ORDER BY 1";
constexpr std::string_view kCreatedNetworks =
    "SELECT id AS network_id FROM network.network_instance WHERE creator = $1 ORDER BY 1";
// UNION drops a network found by both halves: 3 and 5 by vDC with 5 and 8 by creator give 3, 5, 8.
constexpr std::string_view kVdcOrCreatedNetworks =
    "SELECT DISTINCT network_id FROM (\n"
    "    SELECT va.network_id FROM network.vdc_assignment va WHERE va.vdc_id = ANY($1)\n"
    "    UNION\n"
    "    SELECT id AS network_id FROM network.network_instance WHERE creator = $2\n"
    ") sub\n"
    "ORDER BY 1";

struct VisibleNetworkRow {
  std::int32_t network_id = 0;
  static Result<VisibleNetworkRow, DbError> decode(const Row& row, std::string_view p = {}) {
    return decoding([&] { return VisibleNetworkRow{field<std::int32_t>(row, p, "network_id")}; });
  }
};

std::vector<std::int32_t> ids_of(const std::vector<VisibleNetworkRow>& rows) {
  std::vector<std::int32_t> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.network_id);
  return out;
}

}  // namespace

Result<std::vector<std::int32_t>, DbError> list_visible_network_ids(
    Tx& tx, const std::optional<std::vector<std::int32_t>>& vdc_ids, std::optional<std::int32_t> creator) {
  Result<std::vector<VisibleNetworkRow>, DbError> rows = std::vector<VisibleNetworkRow>{};
  // Absent means unrestricted, and creator is then ignored; present but empty means no vDC at all.
  // This test must stay first, as the later branches dereference vdc_ids.
  if (!vdc_ids)
    rows = read_all<VisibleNetworkRow>(tx, kAllNetworks);
  else if (!vdc_ids->empty() && !creator)
    rows = read_all<VisibleNetworkRow>(tx, kVdcNetworks, *vdc_ids);
  else if (vdc_ids->empty() && !creator)
    rows = read_all<VisibleNetworkRow>(tx, kNoNetworks);
  else if (vdc_ids->empty())
    rows = read_all<VisibleNetworkRow>(tx, kCreatedNetworks, *creator);
  else
    rows = read_all<VisibleNetworkRow>(tx, kVdcOrCreatedNetworks, *vdc_ids, *creator);
  if (!rows) return unexpected(std::move(rows.error()));
  return ids_of(*rows);
}

}  // namespace ndd::db::entities::edge
