// The VM agent item: the JSON description of one VM that every VM command to the node agents
// carries (start, stop, restart, settings, removal, the service VMs of the reply areas). Built
// from the agent-facing view of the VM (db/entities/vm/views.hpp, lists.hpp); it reads nothing,
// sends nothing and never fails. Callers may drop or rename members before they send it.
#pragma once

#include <cstdint>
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

namespace ndd::publish {

// Every NVMe qualified name the dispatcher hands out begins with it.
inline constexpr std::string_view kNqnPrefix = "nqn.2023-08.local.dispatcher:";
// The NVMe over TCP service port of every target.
inline constexpr std::int32_t kNvmfServicePort = 4420;

// The item of `vm` with its ports and disks (each in the order given). `remote_start` overrides
// the VM's own remote-start flag (remotely_started != 0): a remote-started VM carries no pool
// and, when its guest JSON is set, the suspend device and (when the JSON reads) the guest JSON
// and NVMe-oF targets on its disks.
nlohmann::json build_vm_agent_item(const db::entities::vm::VmGetV4InternalRow& vm,
                                   const std::vector<db::entities::vm::VmV4InternalPortRow>& ports,
                                   const std::vector<db::entities::vm::VmV4InternalDiskRow>& disks,
                                   std::optional<bool> remote_start = std::nullopt);

// The item of a rate limit command: a VM bound to a node (`rhost`) carries no "pool" and no
// "pool_name".
nlohmann::json build_ratelimit_agent_item(const db::entities::vm::VmGetV4InternalRow& vm,
                                          const std::vector<db::entities::vm::VmV4InternalPortRow>& ports,
                                          const std::vector<db::entities::vm::VmV4InternalDiskRow>& disks,
                                          std::optional<std::int32_t> rhost);

// The item of a VM started on a node of its own choosing rather than from its pool: no pool, the
// guest description ("guest_json") under "guest", and the console reached at `console_host`
// when one is given.
void bind_vm_agent_item_to_node(nlohmann::json& item, const std::optional<std::string>& console_host);

nlohmann::json build_vm_agent_disk_item(const db::entities::vm::VmV4InternalDiskRow& disk, bool vm_nvme,
                                        bool nvmf_enabled);

// `hw_version` after its default of 4, `zero_based_link` after its default of true,
// `link_pattern` after its default of "eth%d".
nlohmann::json build_vm_agent_port_item(const db::entities::vm::VmV4InternalPortRow& port, std::int16_t hw_version,
                                        bool zero_based_link, std::string_view link_pattern);

// What follows the prefix in a disk's subsystem name: for "zNN/.vm_VN/<9 digits>/disk_<9 digits>"
// the last two parts joined by "." ("000000123.disk_000000002"), any other name unchanged.
std::string zvol_nqn_suffix(std::string_view dataset_name);

}  // namespace ndd::publish
