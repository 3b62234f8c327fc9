/*
 * Finds a tenant's root dataset assignment and, by joining its guid to the datasets, the set of
 * pools behind several tenants.
 */
#include "db/entities/target/vdc_pool.hpp"

#include "db/tx.hpp"

namespace ndd::db::entities::target {

Result<std::optional<SanRootDatasetAssignmentRow>, DbError> find_root_dataset_assignment_of_vdc(Tx& tx,
                                                                                                std::int32_t vdc) {
  static const std::string kFindRootDatasetAssignmentOfVdc = [] {
    const Where where[] = {{"vdc"}};
    return build_select(kSanRootDatasetAssignment, where, {}, true);
  }();
  return read_one<SanRootDatasetAssignmentRow>(tx, kFindRootDatasetAssignmentOfVdc, vdc);
}

namespace {
// pool is not optional, so the statement below has to keep NULL pools out.
struct PoolGuidRow {
  Decimal pool;
  static Result<PoolGuidRow, DbError> decode(const Row& row, std::string_view p) {
    return decoding([&] { return PoolGuidRow{field<Decimal>(row, p, "pool")}; });
  }
};
}  // namespace

// A tenant with a mere reservation drops out of the join, because its NULL guid equals nothing.
// Two tenants with datasets on the same pool give one row through DISTINCT.
constexpr std::string_view kPoolsServingVdcs =
    "SELECT DISTINCT d.pool::text AS pool FROM san.root_dataset_assignment r JOIN storage.dataset d ON d.guid = "
    "r.guid WHERE r.vdc = ANY($1::integer[]) AND d.pool IS NOT NULL";

Result<std::set<Decimal>, DbError> pools_serving_vdcs(Tx& tx, const std::vector<std::int32_t>& vdcs) {
  std::set<Decimal> out;
  if (vdcs.empty()) return out;
  auto rows = read_all<PoolGuidRow>(tx, kPoolsServingVdcs, vdcs);
  if (!rows) return unexpected(std::move(rows.error()));
  for (auto& r : *rows) out.insert(std::move(r.pool));
  return out;
}

}  // namespace ndd::db::entities::target
