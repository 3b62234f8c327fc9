// The import area as its two methods read it, and the records an imported VM is written with:
// its row, its root dataset, its disks and ports and its import progress, all in the caller's
// transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "db/entities/vm/types.hpp"
#include "db/error.hpp"

namespace ndd::db {
class Tx;
}

namespace ndd::db::entities::vm {

// One item as the list shows it; epoch seconds for the times.
struct ImportAreaListRow {
  std::string dataset;
  std::optional<std::int32_t> duration;
  std::optional<std::int64_t> full_size;
  std::optional<std::int64_t> transferred;
  std::string local_ip;
  std::string peer_ip;
  std::optional<std::int64_t> start_ts;
  std::optional<std::int64_t> finish_ts;
  std::optional<std::string> pool_name;
  std::optional<std::string> pool_guid;
  std::optional<bool> finished;
  std::optional<std::string> vm_item;
  std::optional<bool> gi_object;
};

// Every item (`unrestricted`), or those whose VM description names a vDC where `uid` holds the
// vDC administrator role; ordered by start time. A row that does not decode fails the list.
Result<std::vector<ImportAreaListRow>, DbError> fetch_import_area_list(Tx& tx, std::int32_t uid, bool unrestricted);

// One item as its processing reads it; numeric columns as decimal text.
struct ImportAreaItemRow {
  std::optional<std::string> vm_item;
  bool finished = false;
  std::optional<std::string> pool_guid;
  std::optional<std::string> guid;
  std::optional<std::string> pool_name;
  std::optional<std::string> disks;
  std::optional<std::string> r_snapshot_name;
  std::optional<std::string> r_snapshot_guid;
};

// The item `dataset`, scoped as the list; absent when there is none the caller may see.
Result<std::optional<ImportAreaItemRow>, DbError> fetch_import_area_item(Tx& tx, const std::string& dataset,
                                                                         std::int32_t uid, bool unrestricted);

// Whether a dataset row with that guid (decimal text) exists, whoever it belongs to.
Result<bool, DbError> dataset_guid_taken(Tx& tx, const std::string& guid);

// The VM row of an import that keeps the source id, with its root dataset and its first progress
// entry (status 100 at 10); created locked.
struct ImportedVmKept {
  VmId vm_id = 0;
  std::string root_guid;
  std::string dst_fs;
  std::string pool_guid;
  std::string name;
  std::string description;
  std::int32_t os_type = 0;
  std::optional<std::string> os_profile;  // a UUID
  std::int64_t ram = 0;
  std::int32_t cpus = 0;
  std::int32_t vdc = 0;
  std::int32_t disk_sequencer = 0;
  std::int32_t service = 0;
  std::int32_t vcpu_class = 0;
  std::string pool_lif;
  std::int32_t vnc_port = 0;
  std::int32_t rtty_port = 0;
};
Result<void, DbError> insert_imported_vm_kept(Tx& tx, const ImportedVmKept& vm);

// The VM row of an import that takes a new id (status 10, disk sequencer 0); returns the id.
struct ImportedVmNew {
  std::string name;
  std::optional<std::string> description;
  std::int32_t os_type = 0;
  std::optional<std::string> os_profile;
  std::int64_t ram = 0;
  std::int32_t cpus = 0;
  std::string pool_guid;
  std::int32_t vdc = 0;
  std::int32_t service = 0;
  bool gi_object = false;
};
Result<std::optional<VmId>, DbError> insert_imported_vm_new(Tx& tx, const ImportedVmNew& vm);

Result<void, DbError> set_imported_disk_sequencer(Tx& tx, VmId vm_id, std::int32_t sequencer);

// The root dataset of an import with a new id, and its first progress entry (status 100 at 15).
Result<void, DbError> insert_imported_root_dataset(Tx& tx, VmId vm_id, const std::string& root_guid,
                                                   const std::string& dst_fs, const std::string& pool_guid);

// One received disk: its dataset (type 3), its assignment, a progress entry (status 100 at 20),
// and the VM's root dataset and console ports.
struct ImportedDisk {
  std::string guid;
  std::string name;
  std::int64_t size = 0;
  std::int32_t logical = 512;
  std::int32_t physical = 4096;
  std::optional<std::int32_t> iops_limit;
  std::optional<std::int32_t> mbps_limit;
  std::optional<std::string> label;
  std::int32_t slot = 0;
};
Result<void, DbError> insert_imported_disk(Tx& tx, VmId vm_id, const std::string& pool_guid,
                                           const std::string& root_guid, std::int32_t vnc_port,
                                           std::int32_t txt_port, const ImportedDisk& disk);

// How often a MAC is used by any port, and an address in a network; either absent when the
// statement gives no value.
struct ImportedPortUse {
  std::optional<std::int64_t> mac_exists;
  std::optional<std::int64_t> ip_exists;
};
Result<std::optional<ImportedPortUse>, DbError> fetch_imported_port_use(Tx& tx, const std::string& mac,
                                                                        std::int32_t network_id,
                                                                        const std::string& address);

// One port with its source id, its assignment and address, a progress entry (status 100 at 30);
// the VM's status becomes 1.
struct ImportedPort {
  std::int32_t port_id = 0;
  std::int32_t network_id = 0;
  std::optional<std::int32_t> ratelimit_mbits;
  std::string mac;
  std::int32_t ip_guard = 1;
  std::int32_t slot = 0;
  std::string address;
};
Result<void, DbError> insert_imported_port(Tx& tx, VmId vm_id, const ImportedPort& port);

// The last progress entries before the commit: history 100 at 45, the status map 100 at 50.
Result<void, DbError> record_import_progress(Tx& tx, VmId vm_id);

// After rows written with explicit ids: the VM and port id sequences never hand out an id that
// is already taken.
Result<void, DbError> advance_import_sequences(Tx& tx);

}  // namespace ndd::db::entities::vm
