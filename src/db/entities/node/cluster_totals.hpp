// The cluster's provisioned CPU, RAM and space against what its nodes and pools offer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"

namespace ndd::db::entities::node {

// Every figure is 0 when there is nothing to add up.
struct ClusterTotalsRow {
  std::int64_t cpu_cores_provisioned = 0;  // vCPUs of the active VMs
  std::int64_t ram_provisioned = 0;        // bytes of the active VMs
  std::int64_t cpu_cores_total = 0;
  std::int64_t ram_total = 0;
  std::int64_t space_provisioned = 0;  // volsize of the VM disks
  std::int64_t space_total = 0;
  std::int64_t space_used = 0;

  static Result<ClusterTotalsRow, DbError> decode(const Row& row, std::string_view prefix);
};

// One aggregate, so always one row; nothing only if the database returned none.
Result<std::optional<ClusterTotalsRow>, DbError> fetch_cluster_totals(Tx& tx);

}  // namespace ndd::db::entities::node
