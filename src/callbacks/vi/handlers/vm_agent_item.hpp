// The VM agent item: the JSON object that describes one VM to the agents on the nodes (identity,
// sizing, state, storage, console, fault handling, disks, network ports), built from the agent's
// view of the VM. The dispatcher's own start and stop send it; the VM methods send the same
// object.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ndd::db::entities::vm {
struct VmGetV4InternalRow;
struct VmV4InternalPortRow;
struct VmV4InternalDiskRow;
}  // namespace ndd::db::entities::vm

namespace ndd::callbacks::vi::handlers {

// `remote_start` overrides the view's own remote-start flag when given. Never fails.
nlohmann::json build_vm_agent_item(const db::entities::vm::VmGetV4InternalRow& view,
                                   const std::vector<db::entities::vm::VmV4InternalPortRow>& ports,
                                   const std::vector<db::entities::vm::VmV4InternalDiskRow>& disks,
                                   std::optional<bool> remote_start = std::nullopt);

// What follows the NVMe qualified name prefix for a disk's dataset name.
std::string zvol_nqn_suffix(std::string_view name);

}  // namespace ndd::callbacks::vi::handlers
