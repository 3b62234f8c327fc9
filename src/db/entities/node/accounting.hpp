// How the cluster's RAM and CPU accounting counts one VM right now: the node it counts on, and
// whether it counts towards the node's load and the tenant's quota.
#pragma once

#include <cstdint>
#include <optional>

#include "core/result.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::node {

struct VmAccountingState {
  std::optional<std::int32_t> node_id;  // its own node, else its pool's
  // Its pool exists and its wanted and observed statuses are both outside INACTIVE_VM_STATUS_IDS.
  bool overcommit_counted = false;
  // It is observed running.
  bool quota_counted = false;

  friend bool operator==(const VmAccountingState&, const VmAccountingState&) = default;
};

// Absent when no VM has the id.
Result<std::optional<VmAccountingState>, DbError> fetch_vm_accounting_state(Tx& tx, std::int32_t vm_id);

}  // namespace ndd::db::entities::node
