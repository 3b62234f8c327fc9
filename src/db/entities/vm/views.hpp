// One VM as the client methods show it (the v4 view, 35 columns) and as the dispatcher needs it
// to command the VM agent (the v4 internal view, 49 columns). Both begin with the grants CTE:
// the role-scoped form finds a VM only in a VDC granted to the user. Every table of the join is
// required (os_name excepted in the internal view): a VM without a status map row, NVMe-oF
// console port, boot media or root dataset in its own pool is absent. Epochs are whole seconds
// as 64-bit integers (rounded). vm-get reads its own form of the v4 view (VmGetDetailRow), which
// shows every VM of the id whatever of its other rows are missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
class Row;
}  // namespace ndd::db

namespace ndd::db::entities::vm {

struct VmGetV4Row {
  std::int32_t vm_id = 0;
  std::int64_t created = 0;
  std::int64_t modified = 0;
  std::int64_t incarnation = 0;  // tenths of a second
  std::string vm_name;
  std::optional<std::string> description;
  std::string pool;  // decimal GUID
  std::int32_t os_type = 0;
  std::optional<core::Uuid> os_profile;
  std::int64_t memory_count = 0;
  std::int32_t cpu_count = 0;
  std::int32_t vdc = 0;
  std::optional<std::int16_t> hw_version;
  std::int32_t service = 0;
  std::int32_t cpu_priority = 0;
  std::int32_t vcpu_class = 0;
  std::optional<bool> gi_object;
  std::optional<bool> locked;
  std::int32_t status_id = 0;
  std::int64_t oper_status_ts = 0;
  std::int32_t admin_status = 0;
  std::optional<std::string> root_dataset;  // decimal GUID
  std::optional<bool> create_completed;
  std::optional<std::string> root_dataset_name;
  std::optional<std::string> pool_name;
  std::optional<std::string> ndmp_address;
  std::optional<std::int32_t> current_node;
  std::int32_t remotely_started = 0;
  std::int32_t boot_media_id = 0;
  std::int32_t gc_id = 0;
  std::string gc_name;
  std::optional<std::int32_t> hv_flt_sigabort_interval;
  std::optional<std::int32_t> hv_flt_sigabort_restarts;
  std::optional<std::string> uefi;
  bool nvme = false;

  static VmGetV4Row from_row(const Row& row);
};

struct VmGetV4InternalRow : VmGetV4Row {
  std::optional<std::string> vnc_host;  // without mask
  std::optional<std::int32_t> ncp_port;
  std::optional<std::int32_t> disk_sequencer;
  std::optional<std::int32_t> balloon_slot;
  std::optional<std::string> guest_json;
  std::optional<std::string> nvmf_inet;
  std::optional<std::string> os_name;
  std::optional<std::string> extra_opts;
  std::optional<std::string> boot_media_src;
  std::optional<std::int32_t> sockets;
  std::optional<std::int32_t> cores;
  std::optional<std::int32_t> threads;
  std::optional<std::string> net_link_pattern;
  std::optional<bool> zero_based_link;

  static VmGetV4InternalRow from_row(const Row& row);
};

// The v4 columns for vm-get: only the VM row and the caller's grants are required; the status
// map, pool, root dataset, boot media, OS profile and what the profile names are outer-joined.
// Without a status map row status and oper_status_ts read 0; boot media and guest customization
// are absent when missing, and so are the pool's and root dataset's columns.
struct VmGetDetailRow {
  VmGetV4Row v4;  // boot_media_id, gc_id and gc_name unused: see below
  std::optional<std::int32_t> boot_media_id;
  std::optional<std::int32_t> gc_id;
  std::optional<std::string> gc_name;

  static VmGetDetailRow from_row(const Row& row);
};

// The statement text of each form ($1 user id, $2 VM id).
std::string build_vm_get_v4_sql(bool unrestricted);
std::string build_vm_get_detail_sql(bool unrestricted);
std::string build_vm_get_v4_internal_sql(bool unrestricted);

// The first row, or absent (no such VM, or not visible to the user).
Result<std::optional<VmGetV4Row>, DbError> fetch_vm_get_v4(Tx& tx, std::int32_t user_id, VmId vm_id,
                                                           bool unrestricted);
Result<std::optional<VmGetDetailRow>, DbError> fetch_vm_get_detail(Tx& tx, std::int32_t user_id, VmId vm_id,
                                                                   bool unrestricted);
Result<std::optional<VmGetV4InternalRow>, DbError> fetch_vm_get_v4_internal(Tx& tx, std::int32_t user_id,
                                                                            VmId vm_id, bool unrestricted);

}  // namespace ndd::db::entities::vm
