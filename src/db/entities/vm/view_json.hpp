// The JSON object clients receive for one VM, from its v4 row, NIC list, disk list and
// optionally its live metrics. Every object's keys come out in ascending byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/metrics.hpp"
#include "db/entities/vm/views.hpp"

namespace ndd::db::entities::vm {

// The hardware version callers present a VM with: its own, else 4.
inline std::int16_t effective_hw_version(const VmGetV4Row& row) { return row.hw_version.value_or(4); }

// hw_version decides the slot numbers: NICs slot-4 (15 without a slot; always 1 for version 3),
// disks slot-9 from version 4 on, else slot-3. hv_faults' figures are 0 where neither the VM nor
// its profile sets them (the agents' item).
nlohmann::json build_vm_get_v4_json(const VmGetV4Row& row, std::int16_t hw_version,
                                    std::span<const VmV4PortRow> ports, std::span<const VmV4DiskRow> disks,
                                    const std::optional<VmLiveMetrics>& metrics);

// The same for vm-get's row: boot_media_id, gc_id and gc_name null when the VM has none, and
// hv_faults' figures null where neither the VM nor its profile sets them.
nlohmann::json build_vm_get_detail_json(const VmGetDetailRow& row, std::int16_t hw_version,
                                        std::span<const VmV4PortRow> ports, std::span<const VmV4DiskRow> disks,
                                        const std::optional<VmLiveMetrics>& metrics);

// The root dataset GUID as a JSON number when it reads as a signed or unsigned 64-bit integer,
// else the text unchanged; null when absent.
nlohmann::json root_dataset_json(const std::optional<std::string>& text);

}  // namespace ndd::db::entities::vm
