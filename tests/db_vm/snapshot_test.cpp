// Snapshot records and their holds, the restore from a snapshot and VM deletion.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/entities/vm/deletion.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/restore.hpp"
#include "db/entities/vm/snapshot.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"

namespace vm_test {
namespace {

using namespace ndd::db::entities::vm;
using ndd::db::DbError;
using ndd::db::DbErrorKind;
using ndd::db::Tx;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

class VmSnapshots : public VmStoreTest {
 protected:
  void SetUp() override {
    VmStoreTest::SetUp();
    seed_base();
    create_vm({.id = 1000, .name = "web"});
    sql("UPDATE vm.machine SET description = NULL, cpu_count = 4, memory_count = 4294967296 WHERE id = 1000");
    create_network(12, /*ext_managed=*/true);
  }
  ndd::Result<void, DbError> reg(const std::string& guid, std::int64_t crtime) {
    return nivaro_test::run(register_snapshot_in_db(pool(), 1000, guid, "z01/vm-1000@" + guid, crtime));
  }
  ndd::Result<void, DbError> remove(const std::string& guid) {
    return in_tx([&](Tx& tx) { return remove_vm_snapshot_record(tx, 1000, guid); });
  }
  std::string count(const std::string& table_and_condition) const {
    return scalar("SELECT count(*) FROM " + table_and_condition);
  }
  // Removing a NIC from the VM while a snapshot holds it: the port, its allocations and its
  // assignment go on hold.
  void hold_port(std::int32_t port) const {
    sql(fmt::format("UPDATE network.vale_port SET on_hold = true WHERE id = {0};"
                    "UPDATE network.ippool_port_allocations SET on_hold = true WHERE port = {0};"
                    "UPDATE vm.vale_port_assignment SET on_hold = true WHERE port_id = {0};", port));
  }
};

TEST_F(VmSnapshots, RegistrationRecordsHoldersAndDiskHolds) {
  create_port(1, 1000, 12, 6, "10.12.0.9");
  create_port(2, 1000, 12, 5, "");
  create_port(3, 1000, 12, 7, "10.12.0.7");
  hold_port(3);
  create_disk(1000, "111", 10);
  create_disk(1000, "222", 11);
  sql("UPDATE vm.disk_assignment SET on_hold = true WHERE disk_guid = 222");

  ASSERT_TRUE(reg("5001", 1700000000));
  EXPECT_EQ(scalar("SELECT type || '/' || volsize || '/' || pool FROM storage.dataset WHERE guid = 5001"),
            std::string("2/0/") + kPoolGuid);
  EXPECT_EQ(scalar("SELECT machine_id || ' ' || crtime FROM vm.snapshot_assignment WHERE guid = 5001"),
            "1000 2023-11-14 22:13:20");
  EXPECT_EQ(scalar("SELECT modified > now() - interval '1 minute' FROM vm.machine WHERE id = 1000"), "t");
  // Two holder rows in slot order (the held port gets none), each with the configuration.
  EXPECT_EQ(scalar("SELECT string_agg(port_id || ':' || coalesce(port_allocation_id::text, '-') || ':' || cpus "
                   "|| ':' || ram || ':' || name || ':[' || description || ']', ' ' ORDER BY port_id) "
                   "FROM vm.snap_cfg_holder WHERE guid = 5001"),
            "1:1:4:4294967296:web:[] 2:-:4:4294967296:web:[]");
  // The VM's modification time as the registration left it (it touches the row first), in UTC.
  EXPECT_EQ(scalar("SELECT bool_and(h.vm_modified = date_trunc('second', m.modified AT TIME ZONE 'UTC') OR "
                   "h.vm_modified = date_trunc('second', m.modified AT TIME ZONE 'UTC') + interval '1 second') "
                   "FROM vm.snap_cfg_holder h JOIN vm.machine m ON m.id = h.vm_id"),
            "t");
  EXPECT_EQ(scalar("SELECT string_agg(disk_guid::text, ' ') FROM vm.disk_holds WHERE snap_id = 5001"), "111");

  // Registering an existing dataset GUID again changes its name and pool only, adds nothing.
  sql("UPDATE storage.dataset SET volsize = 7, name = 'old' WHERE guid = 5001");
  ASSERT_TRUE(reg("5001", 1700000000));
  EXPECT_EQ(scalar("SELECT name || '/' || volsize FROM storage.dataset WHERE guid = 5001"), "z01/vm-1000@5001/7");
  EXPECT_EQ(count("vm.snap_cfg_holder"), "2");
  EXPECT_EQ(count("vm.disk_holds"), "1");
  EXPECT_EQ(count("vm.snapshot_assignment"), "1");
}

// A dual-stack port (an IPv4 and two IPv6 allocations) registers, records its IPv4 allocation,
// and its snapshot's removal releases the held port with all its addresses.
TEST_F(VmSnapshots, DualStackPortThroughRegistrationAndRemoval) {
  create_port(1, 1000, 12, 5, "10.12.0.9", "fd00:12::9");
  sql("INSERT INTO network.ippool_port_allocations (port, address, network) VALUES (1, 'fd00:12::a', 12);"
      "INSERT INTO network.ippool_blockaddr (network_id, an_address) VALUES (12, '10.12.0.9'), (12, 'fd00:12::9'), "
      "(12, 'fd00:12::a'), (12, '10.12.0.200');");
  const auto v4_allocation = scalar("SELECT id FROM network.ippool_port_allocations WHERE address = '10.12.0.9'");

  auto registered = reg("5001", 1700000000);
  ASSERT_TRUE(registered) << registered.error().text();
  EXPECT_EQ(scalar("SELECT port_allocation_id FROM vm.snap_cfg_holder WHERE guid = 5001 AND port_id = 1"),
            v4_allocation);

  hold_port(1);  // the NIC is removed while the snapshot holds it
  EXPECT_TRUE(in_tx([](Tx& tx) { return fetch_vm_v4_ports(tx, 1000); })->empty());
  ASSERT_TRUE(remove("5001"));
  EXPECT_EQ(count("network.vale_port"), "0");
  EXPECT_EQ(count("vm.vale_port_assignment"), "0");
  EXPECT_EQ(count("network.ippool_port_allocations"), "0");
  EXPECT_EQ(scalar("SELECT string_agg(host(an_address), ' ') FROM network.ippool_blockaddr"), "10.12.0.200");
  EXPECT_EQ(count("vm.snap_cfg_holder"), "0");
  EXPECT_EQ(count("vm.snapshot_assignment"), "0");
  EXPECT_EQ(count("storage.dataset WHERE guid = 5001"), "0");
}

// Registration is one transaction: a failure after the dataset row leaves nothing behind, and
// a retry writes each holder and disk hold once.
TEST_F(VmSnapshots, FailedRegistrationLeavesNothingAndRetryDoesNotDuplicate) {
  create_port(1, 1000, 12, 5, "10.12.0.9");
  create_disk(1000, "111", 10);
  sql("DELETE FROM vm.status_map WHERE vm_id = 1000");  // no v4 row
  auto failed = reg("5001", 1700000000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "RecordNotFound Error: vm.machine id=1000");
  EXPECT_EQ(count("storage.dataset WHERE guid = 5001"), "0");
  EXPECT_EQ(count("vm.snapshot_assignment"), "0");

  sql("INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES (1000, 1, 100, now())");
  ASSERT_TRUE(reg("5001", 1700000000));
  ASSERT_TRUE(reg("5001", 1700000000));
  EXPECT_EQ(count("vm.snap_cfg_holder"), "1");
  EXPECT_EQ(count("vm.disk_holds"), "1");

  // No VM, or a VM whose pool is gone: nothing written.
  for (const char* change : {"UPDATE vm.machine SET pool = 5 WHERE id = 1000", "DELETE FROM vm.nvmf_console_port"}) {
    sql(change);
    auto r = nivaro_test::run(register_snapshot_in_db(pool(), 4242, "5002", "x", 1700000000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "RecordNotFound Error: vm.machine pool for id=4242");
  }
  auto gone_pool = reg("5003", 1700000000);
  ASSERT_FALSE(gone_pool);
  EXPECT_EQ(gone_pool.error().text(), "RecordNotFound Error: vm.machine pool for id=1000");
  EXPECT_EQ(count("storage.dataset WHERE guid IN (5002, 5003)"), "0");
}

TEST_F(VmSnapshots, VmWithoutNicsOrDisksRegisters) {
  ASSERT_TRUE(reg("5001", 1700000000));
  EXPECT_EQ(count("vm.snap_cfg_holder"), "0");
  EXPECT_EQ(count("vm.disk_holds"), "0");
  EXPECT_EQ(count("vm.snapshot_assignment"), "1");
}

TEST_F(VmSnapshots, RemovalReleasesOnlyWhatNoOtherSnapshotHolds) {
  create_port(1, 1000, 12, 5, "10.12.0.9");   // held by both snapshots
  create_port(2, 1000, 12, 6, "10.12.0.10");  // held by the first only, taken off the VM
  create_port(3, 1000, 12, 7, "10.12.0.11");  // held, still in use by the VM
  create_disk(1000, "111", 10);
  ASSERT_TRUE(reg("5001", 1700000000));
  ASSERT_TRUE(reg("5002", 1700000100));
  sql("DELETE FROM vm.snap_cfg_holder WHERE guid = 5002 AND port_id = 2");
  hold_port(1);
  hold_port(2);

  ASSERT_TRUE(remove("5001"));
  EXPECT_EQ(scalar("SELECT string_agg(id::text, ' ' ORDER BY id) FROM network.vale_port"), "1 3");
  EXPECT_EQ(scalar("SELECT string_agg(port_id::text, ' ' ORDER BY port_id) FROM vm.vale_port_assignment"), "1 3");
  EXPECT_EQ(scalar("SELECT string_agg(port::text, ' ' ORDER BY port) FROM network.ippool_port_allocations"), "1 3");
  EXPECT_EQ(count("vm.disk_holds WHERE snap_id = 5001"), "0");
  EXPECT_EQ(count("vm.disk_holds WHERE snap_id = 5002"), "1");
  EXPECT_EQ(count("vm.disk_assignment"), "1");

  // A GUID that is not a snapshot of this VM deletes nothing: another VM's snapshot with its disk
  // hold, a snapshot row no VM holds, a dataset of another type.
  create_vm({.id = 1001});
  create_disk(1001, "333", 10);
  ASSERT_TRUE(nivaro_test::run(register_snapshot_in_db(pool(), 1001, "6003", "z01/vm-1001@6003", 1700000000)));
  sql("INSERT INTO storage.dataset (guid, name, type) VALUES (6001, 'x', 2), (6002, 'y', 3);"
      "INSERT INTO vm.disk_holds VALUES (6001, 999, 1), (6002, 999, 1);");
  for (const char* guid : {"6001", "6002", "6003"}) {
    SCOPED_TRACE(guid);
    ASSERT_TRUE(remove(guid));
  }
  EXPECT_EQ(count("storage.dataset WHERE guid IN (6001, 6002, 6003)"), "3");
  EXPECT_EQ(count("vm.disk_holds WHERE vm_id = 999"), "2");
  EXPECT_EQ(count("vm.disk_holds WHERE snap_id = 6003 AND vm_id = 1001"), "1");
  EXPECT_EQ(count("vm.snapshot_assignment WHERE machine_id = 1001"), "1");
  EXPECT_EQ(count("network.vale_port"), "2");
}

// A held port without any address: its snapshot's removal releases the port row too.
TEST_F(VmSnapshots, RemovalReleasesAHeldPortWithoutAddresses) {
  create_port(1, 1000, 12, 5, "");
  ASSERT_TRUE(reg("5001", 1700000000));
  hold_port(1);
  ASSERT_TRUE(remove("5001"));
  EXPECT_EQ(count("network.vale_port"), "0");
  EXPECT_EQ(count("vm.vale_port_assignment"), "0");
}

// --- Restore from a snapshot ---------------------------------------------------------------------

TEST_F(VmSnapshots, RestoreBringsBackTheConfigurationAndReleasesFutureHolds) {
  create_port(1, 1000, 12, 5, "10.12.0.9");
  create_disk(1000, "111", 10);
  ASSERT_TRUE(reg("5001", 1700000000));
  // After the target snapshot: a new port, held by a later snapshot and then taken off the VM, a
  // new configuration, and the target's disk put on hold.
  create_port(2, 1000, 12, 6, "10.12.0.10");
  sql("INSERT INTO network.ippool_blockaddr (network_id, an_address) VALUES (12, '10.12.0.10')");
  sql("UPDATE vm.machine SET cpu_count = 8, memory_count = 8589934592, name = 'renamed', description = 'new', "
      "status = 3 WHERE id = 1000");
  ASSERT_TRUE(reg("5002", 1700000100));
  hold_port(2);
  sql("UPDATE vm.disk_assignment SET on_hold = true WHERE disk_guid = 111;"
      "INSERT INTO storage.dataset (guid, name, pool, volsize) VALUES (333, 'other', 1, 5);");

  ScopedCapture cap(Level::Debug);
  const auto sizes = nlohmann::json{{"9", 1}, {"111", "2048"}, {"10x", 7}, {"333", 1.5}};
  auto r = in_tx([&](Tx& tx) { return vm_restore_cfg_from_snapshot(tx, 1000, "5001", sizes); });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(scalar("SELECT cpu_count || '/' || memory_count || '/' || name || '/[' || description || ']/' || status "
                   "FROM vm.machine WHERE id = 1000"),
            "4/4294967296/web/[]/1");
  EXPECT_EQ(scalar("SELECT on_hold FROM vm.disk_assignment WHERE disk_guid = 111"), "f");
  EXPECT_EQ(scalar("SELECT string_agg(id::text, ' ') FROM network.vale_port"), "1");
  EXPECT_EQ(scalar("SELECT string_agg(port::text, ' ') FROM network.ippool_port_allocations"), "1");
  EXPECT_EQ(count("network.ippool_blockaddr"), "0");
  EXPECT_EQ(count("vm.snap_cfg_holder WHERE port_id = 2"), "0");
  EXPECT_EQ(scalar("SELECT volsize FROM storage.dataset WHERE guid = 111"), "2048");
  EXPECT_EQ(scalar("SELECT volsize FROM storage.dataset WHERE guid = 333"), "5");  // unreadable size skipped

  EXPECT_EQ(cap.with_message("vm_id 1000: restored cpus==4; ram==4294967296; name==web; description==").size(), 1u);
  EXPECT_EQ(cap.with_message("Rollback: restoring config of VM id==1000; snap guid==5001").size(), 1u);
  std::vector<std::string> order;
  for (const auto& e : cap.events()) {
    if (e.target != kLogTarget) continue;
    if (e.message.starts_with("Restoring original size of volume ")) order.push_back(e.message);
    if (e.level == Level::Warn) order.push_back("WARN " + e.message);
  }
  EXPECT_THAT(order, ::testing::ElementsAre("Restoring original size of volume 10x to 7 bytes",
                                            "Restoring original size of volume 111 to 2048 bytes",
                                            "WARN Skipping volume 333: size 1.5 is not an integer",
                                            "Restoring original size of volume 9 to 1 bytes"));
}

// Rollback of a VM that had no NICs: no holder rows, so no stored configuration. The VM keeps
// its name, description, CPU count and memory.
TEST_F(VmSnapshots, RestoreOfAVmWithoutNicsKeepsItsConfiguration) {
  ASSERT_TRUE(reg("5001", 1700000000));
  sql("UPDATE vm.machine SET description = 'kept', status = 3 WHERE id = 1000");
  auto r = in_tx([](Tx& tx) { return vm_restore_cfg_from_snapshot(tx, 1000, "5001", nlohmann::json::object()); });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(scalar("SELECT cpu_count || '/' || memory_count || '/' || name || '/' || description || '/' || status "
                   "FROM vm.machine WHERE id = 1000"),
            "4/4294967296/web/kept/1");
  // A missing VM: no row, no line, and another VM's disk keeps its size.
  ScopedCapture cap(Level::Debug);
  create_disk(1001, "111", 10);
  const std::string size = scalar("SELECT coalesce(volsize::text, '-') FROM storage.dataset WHERE guid = 111");
  r = in_tx([](Tx& tx) { return vm_restore_cfg_from_snapshot(tx, 4242, "5001", nlohmann::json{{"111", 99}}); });
  ASSERT_TRUE(r);
  EXPECT_EQ(scalar("SELECT coalesce(volsize::text, '-') FROM storage.dataset WHERE guid = 111"), size);
  for (const auto& e : cap.events()) EXPECT_FALSE(e.message.starts_with("vm_id 4242: restored")) << e.message;
}

// The purge after a rollback: the later snapshots and the dropped disks of this VM go; a time
// before any snapshot could exist touches nothing; another VM's disk and held ports stay.
TEST_F(VmSnapshots, PurgeDeletesOnlyTheVmsLaterSnapshotsAndDisks) {
  create_port(1, 1000, 12, 5, "10.12.0.9");
  create_disk(1000, "111", 10);
  create_disk(1000, "222", 11);
  ASSERT_TRUE(reg("5001", 1700000000));
  ASSERT_TRUE(reg("5002", 1700000100));
  create_vm({.id = 1001});
  create_port(2, 1001, 12, 5, "10.12.0.10");
  create_disk(1001, "333", 10);
  ASSERT_TRUE(nivaro_test::run(register_snapshot_in_db(pool(), 1001, "6001", "z01/vm-1001@6001", 1700000000)));
  hold_port(2);
  const auto drops = nlohmann::json{{"222", "disk_2"}, {"333", "disk_1"}};

  ScopedCapture cap(Level::Warn);
  ASSERT_TRUE(in_tx([&](Tx& tx) { return purge_vm_snapshots(tx, 1000, 0, "5001", drops); }));
  EXPECT_EQ(cap.with_message("purge_vm_snapshots: Bad time (crtime=0)").size(), 1u);
  EXPECT_EQ(count("vm.snapshot_assignment"), "3");
  EXPECT_EQ(count("vm.disk_assignment"), "3");

  // Another VM's snapshot guid releases none of that VM's held ports.
  ASSERT_TRUE(in_tx([&](Tx& tx) { return purge_vm_snapshots(tx, 1000, 1700000000, "6001", drops); }));
  EXPECT_EQ(scalar("SELECT string_agg(guid::text, ' ' ORDER BY guid) FROM vm.snapshot_assignment"), "5001 6001");
  EXPECT_EQ(count("storage.dataset WHERE guid = 5002"), "0");
  EXPECT_EQ(count("vm.snap_cfg_holder WHERE guid = 5002"), "0");
  EXPECT_EQ(count("vm.disk_holds WHERE snap_id = 5002"), "0");
  EXPECT_EQ(scalar("SELECT string_agg(disk_guid::text, ' ' ORDER BY disk_guid) FROM vm.disk_assignment"), "111 333");
  EXPECT_EQ(count("storage.dataset WHERE guid = 222"), "0");
  EXPECT_EQ(count("storage.dataset WHERE guid = 333"), "1");
  EXPECT_EQ(scalar("SELECT on_hold FROM network.vale_port WHERE id = 2"), "t");
  EXPECT_EQ(cap.with_message("Skipping volume disk_1 (333): no disk of VM 1000").size(), 1u);
}

// A snapshot guid that is another VM's dataset is refused and that row stays as it was.
TEST_F(VmSnapshots, RegistrationRefusesAnotherVmsDataset) {
  create_vm({.id = 1001});
  create_disk(1001, "333", 10);
  ASSERT_TRUE(nivaro_test::run(register_snapshot_in_db(pool(), 1001, "6001", "z01/vm-1001@6001", 1700000000)));
  const std::string before = scalar("SELECT string_agg(guid || ' ' || name || ' ' || type, ', ' ORDER BY guid) "
                                    "FROM storage.dataset WHERE guid IN (333, 6001)");
  for (const char* guid : {"333", "6001"}) {
    SCOPED_TRACE(guid);
    auto r = reg(guid, 1700000100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("Custom Error: storage.dataset guid={} belongs to VM 1001", guid));
  }
  EXPECT_EQ(scalar("SELECT string_agg(guid || ' ' || name || ' ' || type, ', ' ORDER BY guid) "
                   "FROM storage.dataset WHERE guid IN (333, 6001)"),
            before);
  EXPECT_EQ(count("vm.snapshot_assignment WHERE machine_id = 1000"), "0");
}

// Nor is any other row that is not a snapshot of this VM: its own root dataset or disk, a dataset
// no VM holds, a snapshot row no VM has.
TEST_F(VmSnapshots, RegistrationRefusesEveryRowThatIsNotASnapshotOfTheVm) {
  create_disk(1000, "444", 10);
  sql("INSERT INTO storage.dataset (guid, name, pool, type) VALUES (7001, 'z01/tenant-5', 1, 1), "
      "(7002, 'z01/images/x', 1, NULL), (7003, 'z01/backup@b', 1, 2)");
  const std::string rows = "SELECT string_agg(guid || ' ' || name || ' ' || coalesce(type::text, '-') || ' ' || "
                           "coalesce(volsize::text, '-'), ', ' ORDER BY guid) FROM storage.dataset WHERE guid IN "
                           "(901000, 444, 7001, 7002, 7003)";
  const std::string before = scalar(rows);
  const struct {
    const char* guid;
    const char* type;
  } cases[] = {{"901000", "1"}, {"444", "3"}, {"7001", "1"}, {"7002", "null"}, {"7003", "2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guid);
    auto r = reg(c.guid, 1700000100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              fmt::format("Custom Error: storage.dataset guid={} (type {}) is no snapshot of VM 1000", c.guid, c.type));
  }
  EXPECT_EQ(scalar(rows), before);
  EXPECT_EQ(count("vm.snapshot_assignment"), "0");
  EXPECT_EQ(count("vm.disk_holds"), "0");
  // The VM's own snapshot is still taken again under its new name.
  ASSERT_TRUE(reg("7004", 1700000200));
  ASSERT_TRUE(nivaro_test::run(register_snapshot_in_db(pool(), 1000, "7004", "z01/vm-1000@renamed", 1700000300)));
  EXPECT_EQ(scalar("SELECT name || ' ' || type FROM storage.dataset WHERE guid = 7004"), "z01/vm-1000@renamed 2");
}

// --- Deletion --------------------------------------------------------------------------------------

TEST_F(VmSnapshots, DeleteVmRemovesEverythingItHolds) {
  create_network(13);
  create_port(1, 1000, 12, 5, "10.12.0.9", "fd00:12::9");
  create_port(2, 1000, 13, 6, "10.13.0.9");
  sql("INSERT INTO network.ippool_blockaddr (network_id, an_address) VALUES (12, '10.12.0.9'), (12, 'fd00:12::9'), "
      "(12, '10.12.0.50'), (13, '10.13.0.9');");
  create_disk(1000, "111", 10);
  create_disk(1000, "222", 11);
  create_vm({.id = 1001});
  sql("INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES (1001, 222, 10);"
      "INSERT INTO vm.console_port VALUES (1000, '10.1.0.1', 5900, 1);");
  ASSERT_TRUE(reg("5001", 1700000000));
  sql("INSERT INTO vm.status_history (vm_id, status_id, progress) VALUES (1000, 3, 100)");

  ScopedCapture cap(Level::Debug);
  auto r = nivaro_test::run(delete_vm(pool(), 1000));
  ASSERT_TRUE(r) << r.error().text();
  for (const char* table : {"vm.status_map", "vm.status_history", "vm.vale_port_assignment", "vm.disk_holds",
                            "vm.snap_cfg_holder", "vm.snapshot_assignment", "vm.console_port",
                            "vm.nvmf_console_port"}) {
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM {} WHERE {} = 1000", table,
                                 std::string_view(table) == "vm.vale_port_assignment" ||
                                         std::string_view(table) == "vm.snapshot_assignment"
                                     ? "machine_id"
                                     : "vm_id")),
              "0")
        << table;
  }
  EXPECT_EQ(count("vm.machine WHERE id = 1000"), "0");
  EXPECT_EQ(count("network.vale_port"), "0");
  EXPECT_EQ(count("network.ippool_port_allocations"), "0");
  // Only the externally managed pool's entries of the VM's addresses go.
  EXPECT_EQ(scalar("SELECT string_agg(host(an_address), ' ' ORDER BY an_address) FROM network.ippool_blockaddr"),
            "10.12.0.50 10.13.0.9");
  // Datasets: the disk only this VM used, the snapshot and the root go; a shared disk stays.
  EXPECT_EQ(scalar("SELECT string_agg(guid::text, ' ' ORDER BY guid) FROM storage.dataset"), "222 901001");
  std::vector<std::string> lines;
  for (const auto& e : cap.events()) {
    if (e.target == kLogTarget) lines.push_back(e.message);
  }
  EXPECT_THAT(lines, ::testing::ElementsAre("Removing blockaddr entry of network ID==12 ; address == 10.12.0.9",
                                            "Removing blockaddr entry of network ID==12 ; address == fd00:12::9",
                                            "VM ID==1000 has been deleted"));

  // A missing VM: nothing to delete, success and the line.
  cap.clear();
  ASSERT_TRUE(nivaro_test::run(delete_vm(pool(), 4242)));
  EXPECT_EQ(cap.with_message("VM ID==4242 has been deleted").size(), 1u);
}

// A failure late in the deletion leaves the VM exactly as it was, pool addresses included.
TEST_F(VmSnapshots, FailedDeletionChangesNothing) {
  create_port(1, 1000, 12, 5, "10.12.0.9");
  sql("INSERT INTO network.ippool_blockaddr (network_id, an_address) VALUES (12, '10.12.0.9');"
      "CREATE TABLE vm.keeps_root (guid numeric REFERENCES storage.dataset (guid));"
      "INSERT INTO vm.keeps_root VALUES (901000);");
  ScopedCapture cap(Level::Debug);
  auto r = nivaro_test::run(delete_vm(pool(), 1000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sqlstate, "23503");
  EXPECT_EQ(count("vm.machine WHERE id = 1000"), "1");
  EXPECT_EQ(count("network.ippool_blockaddr"), "1");
  EXPECT_EQ(count("network.vale_port"), "1");
  EXPECT_EQ(cap.with_message("VM ID==1000 has been deleted").size(), 0u);
}

}  // namespace
}  // namespace vm_test
