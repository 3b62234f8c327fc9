// The RAM check before a VM runs on a node: one read that compares the node's RAM with the
// memory of the VMs already active there plus the VM's own. It reserves nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "db/entities/common.hpp"
#include "db/error.hpp"

namespace ndd::db::entities::node {

// The VM statuses that do not count towards a node's or the cluster's RAM and CPU; a VM counts
// only when its wanted status and its current status are both outside this list.
inline constexpr std::string_view INACTIVE_VM_STATUS_IDS = "1, 4, 7, 8, 9, 10, 11, 15, 16, 17, 100, 101";

struct NodeRamCheckRow {
  std::int64_t node_ram_avail = 0;  // the node's RAM minus the memory of the VMs active on it
  std::optional<std::int64_t> memory_count;
  std::int32_t running_node = 0;

  static Result<NodeRamCheckRow, DbError> decode(const Row& row, std::string_view prefix);
};

struct RamCheckVerdict {
  enum class Kind : std::uint8_t { Pass, Undefined, Depleted };
  static constexpr std::string_view kUndefinedText = "Unable to identify cluster RAM utilization";
  static constexpr std::string_view kDepletedText = "Cluster RAM has been depleted";

  Kind kind = Kind::Pass;
  std::int64_t ram_left = 0;  // Depleted only: node_ram_avail minus the VM's memory

  bool passed() const noexcept { return kind == Kind::Pass; }
  // The verdict's text; empty for Pass.
  std::string_view text() const noexcept {
    switch (kind) {
      case Kind::Undefined: return kUndefinedText;
      case Kind::Depleted: return kDepletedText;
      case Kind::Pass: break;
    }
    return {};
  }
};

// Checks the VM against `node_id`, or against its own node (the node it runs on, else the node
// serving its pool) when none is given. `is_restart`: the VM's memory is already part of the
// node's active total. An unknown VM or node, or a VM whose node cannot be told, is Undefined.
Result<RamCheckVerdict, DbError> check_ram_overcommit(Tx& tx, std::int32_t vm_id, std::optional<std::int32_t> node_id,
                                                      bool is_restart);

}  // namespace ndd::db::entities::node
