// The tenant's root dataset assignment read by tenant, for finding the storage pool whose SAN
// controller serves the tenant.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "db/entities/target/root_dataset.hpp"
#include "db/error.hpp"

namespace ndd::db::entities::target {

// The tenant's row, or nothing.
Result<std::optional<SanRootDatasetAssignmentRow>, DbError> find_root_dataset_assignment_of_vdc(Tx& tx,
                                                                                                std::int32_t vdc);

// The guids (decimal text) of the pools holding a confirmed root dataset of one of the tenants:
// the pools whose SAN objects those tenants may see. An empty list reads nothing.
Result<std::set<Decimal>, DbError> pools_serving_vdcs(Tx& tx, const std::vector<std::int32_t>& vdcs);

}  // namespace ndd::db::entities::target
