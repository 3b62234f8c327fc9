// Snapshot records and the restore from a snapshot, VM deletion, creation completion and the
// import area, console ports and the OS profile queries.
#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/entities/vm/completion.hpp"
#include "db/entities/vm/console.hpp"
#include "db/entities/vm/deletion.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/os_profile.hpp"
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

  // A GUID that is not the VM's: only its disk holds and its snapshot dataset row go.
  sql("INSERT INTO storage.dataset (guid, name, type) VALUES (6001, 'x', 2), (6002, 'y', 3);"
      "INSERT INTO vm.disk_holds VALUES (6001, 999, 1), (6002, 999, 1);");
  ASSERT_TRUE(remove("6001"));
  ASSERT_TRUE(remove("6002"));
  EXPECT_EQ(count("storage.dataset WHERE guid = 6001"), "0");
  EXPECT_EQ(count("storage.dataset WHERE guid = 6002"), "1");  // another type stays
  EXPECT_EQ(count("vm.disk_holds WHERE vm_id = 999"), "0");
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
  // A missing VM: no row, no line, the sizes still written.
  ScopedCapture cap(Level::Debug);
  create_disk(1001, "111", 10);
  r = in_tx([](Tx& tx) { return vm_restore_cfg_from_snapshot(tx, 4242, "5001", nlohmann::json{{"111", 99}}); });
  ASSERT_TRUE(r);
  EXPECT_EQ(scalar("SELECT volsize FROM storage.dataset WHERE guid = 111"), "99");
  for (const auto& e : cap.events()) EXPECT_FALSE(e.message.starts_with("vm_id 4242: restored")) << e.message;
}

TEST(JsonValueAsI64, ReadsIntegersAndDecimalTexts) {
  using nlohmann::json;
  const std::pair<json, std::optional<std::int64_t>> cases[] = {
      {json(42), 42},
      {json(-42), -42},
      {json("+17"), 17},
      {json("-9223372036854775808"), INT64_MIN},
      {json("9223372036854775808"), std::nullopt},
      {json(9223372036854775808ull), std::nullopt},
      {json(1.5), std::nullopt},
      {json(""), std::nullopt},
      {json("+"), std::nullopt},
      {json(" 1"), std::nullopt},
      {json("1x"), std::nullopt},
      {json(nullptr), std::nullopt},
      {json(true), std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(json_value_as_i64(value), expected) << value.dump();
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

// --- Completion and the import area --------------------------------------------------------------

class VmCompletion : public VmStoreTest {
 protected:
  void SetUp() override {
    VmStoreTest::SetUp();
    seed_base();
    create_vm({.id = 1000, .status_map = false});
    sql("UPDATE vm.machine SET create_completed = false");
  }
  std::string count_history() const { return scalar("SELECT count(*) FROM vm.status_history"); }
  std::string import_row(const std::string& columns) const {
    return scalar("SELECT " + columns + " FROM vm.import_area WHERE dataset = 'z01/import/1'");
  }
};

TEST_F(VmCompletion, CompletionWritesMapAndHistoryTogether) {
  ScopedCapture cap(Level::Debug);
  ASSERT_TRUE(in_tx([](Tx& tx) { return update_vm_completion(tx, 1000, std::nullopt, std::nullopt); }));
  EXPECT_EQ(scalar("SELECT create_completed FROM vm.machine WHERE id = 1000"), "t");
  EXPECT_EQ(scalar("SELECT status_id || '/' || progress FROM vm.status_map WHERE vm_id = 1000"), "10/100");
  EXPECT_EQ(count_history(), "0");
  EXPECT_EQ(cap.with_message("VM id=1000 marked as completed").size(), 1u);

  sql("INSERT INTO vm.import_area (dataset, full_size) VALUES ('z01/import/1', 1)");
  ASSERT_TRUE(in_tx([](Tx& tx) { return update_vm_completion(tx, 1000, "z01/import/1", 3); }));
  EXPECT_EQ(scalar("SELECT status_id || '/' || progress FROM vm.status_map WHERE vm_id = 1000"), "3/100");
  // The history row carries the status the map got.
  EXPECT_EQ(scalar("SELECT string_agg(status_id || '/' || progress, ' ') FROM vm.status_history"), "3/100");
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.import_area"), "0");
  // A dataset without a row still gets its history row.
  ASSERT_TRUE(in_tx([](Tx& tx) { return update_vm_completion(tx, 1000, "z01/none", std::nullopt); }));
  EXPECT_EQ(count_history(), "2");

  // A history failure takes the map change back with it.
  sql("ALTER TABLE vm.status_history ADD CONSTRAINT no_imports CHECK (status_id <> 11)");
  auto failed = in_tx([](Tx& tx) { return update_vm_completion(tx, 1000, "z01/none", 11); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(scalar("SELECT status_id FROM vm.status_map WHERE vm_id = 1000"), "10");
}

TEST_F(VmCompletion, MissingVmFailsOnTheForeignKeyWithoutALogLine) {
  ScopedCapture cap(Level::Debug);
  auto r = in_tx([](Tx& tx) { return update_vm_completion(tx, 4242, std::nullopt, std::nullopt); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sqlstate, "23503");
  EXPECT_EQ(r.error().constraint, "status_map_vm_id_fkey");
  for (const auto& e : cap.events()) EXPECT_FALSE(e.message.starts_with("DB error: ")) << e.message;
  // Another failure of the map write is logged.
  sql("ALTER TABLE vm.status_map ADD CONSTRAINT no_nine CHECK (status_id <> 9)");
  r = in_tx([](Tx& tx) { return update_vm_completion(tx, 1000, std::nullopt, 9); });
  ASSERT_FALSE(r);
  EXPECT_EQ(cap.with_message("DB error: " + r.error().text()).size(), 1u);
}

TEST_F(VmCompletion, ImportAreaOpensAndCompletes) {
  const nlohmann::json opening = {{"dataset", "z01/import/1"}, {"full_size", 1000}, {"local_ip", ""},
                                  {"duration", 4294967297LL}, {"transferred", 77}};
  ASSERT_TRUE(in_tx([&](Tx& tx) { return update_import_area(tx, "backup-recv", opening); }));
  EXPECT_EQ(import_row("full_size || ' ' || host(local_ip) || ' ' || host(peer_ip) || ' ' || finished"),
            "1000 0.0.0.0 0.0.0.0 false");
  EXPECT_EQ(import_row("duration IS NULL AND transferred IS NULL"), "t");  // not written on insert

  nlohmann::json done = {{"dataset", "z01/import/1"}, {"full_size", 5}, {"local_ip", "10.0.0.1"},
                         {"duration", 12}, {"transferred", 900}, {"pool_name", "z01"},
                         {"pool_guid", "18446744073709551615"}, {"vm", {{"id", 7}, {"name", "web"}}},
                         {"guid", 42}, {"disks", nlohmann::json::array({1, 2})}, {"snapshot", "z01/x@s"},
                         {"snapshot_guid", ""}, {"GI_object", false}};
  ASSERT_TRUE(in_tx([&](Tx& tx) { return update_import_area(tx, "restore-done", done); }));
  EXPECT_EQ(import_row("full_size || ' ' || duration || ' ' || transferred || ' ' || pool_name || ' ' || pool_guid "
                       "|| ' ' || vm_item::text || ' ' || finished || ' ' || guid || ' ' || disks::text || ' ' || "
                       "r_snapshot_name || ' ' || coalesce(r_snapshot_guid::text, '-') || ' ' || gi_object"),
            R"(1000 12 900 z01 18446744073709551615 {"id":7,"name":"web"} true 42 [1,2] z01/x@s - true)");
  // The string "42" stores the same guid; a missing GI_object key stores false.
  done["guid"] = "42";
  done.erase("GI_object");
  ASSERT_TRUE(in_tx([&](Tx& tx) { return update_import_area(tx, "restore-done", done); }));
  EXPECT_EQ(import_row("guid || ' ' || gi_object"), "42 false");

  // Another kind (letter case, trailing blank) reopens it, keeping start_ts.
  const auto start = import_row("start_ts");
  for (const char* kind : {"Restore-done", "restore-done "}) {
    ASSERT_TRUE(in_tx([&](Tx& tx) { return update_import_area(tx, kind, opening); }));
    EXPECT_EQ(import_row("finished || ' ' || (pool_name IS NULL) || ' ' || (guid IS NULL) || ' ' || "
                         "(gi_object IS NULL) || ' ' || duration"),
              "false true true true 1")
        << kind;  // the low 32 bits of 4294967297
    EXPECT_EQ(import_row("start_ts"), start);
  }
  // Not an object: every key missing.
  ASSERT_TRUE(in_tx([](Tx& tx) { return update_import_area(tx, "x", nlohmann::json::array()); }));
  EXPECT_EQ(scalar("SELECT full_size FROM vm.import_area WHERE dataset = ''"), "0");
}

// --- Console ports -----------------------------------------------------------------------------------

class VmConsolePorts : public VmStoreTest {
 protected:
  void SetUp() override {
    VmStoreTest::SetUp();
    seed_base();
    sql("DELETE FROM vm.nvmf_console_port_pool;"
        "INSERT INTO vm.console_lif_port (lif, port) SELECT '10.1.0.1', g FROM generate_series(5900, 5909) g;"
        "INSERT INTO vm.console_lif_port (lif, port) VALUES ('10.1.0.2', 5900), ('10.1.0.2', 5901), ('10.1.0.3', 5900);"
        "INSERT INTO vm.nvmf_console_port_pool (port) VALUES (4420), (4421), (4422);");
    for (std::int32_t id : {1000, 1001, 1002, 1003}) create_vm({.id = id, .nvmf_port = false});
  }
  using Pair = std::pair<std::int32_t, std::int32_t>;
  ndd::Result<Pair, DbError> allocate(const std::string& lif, std::int32_t vm) {
    return in_tx([&](Tx& tx) -> ndd::Result<Pair, DbError> {
      auto ports = allocate_console_port(tx, lif, vm);
      if (!ports) return ports;
      if (auto set = set_vm_console_ports(tx, vm, lif, ports->first, ports->second); !set) {
        return std::unexpected(set.error());
      }
      return ports;
    });
  }
};

TEST_F(VmConsolePorts, AllocatesTheTwoLowestFreePortsAndOneNvmfPort) {
  sql("INSERT INTO vm.console_port VALUES (999, '10.1.0.1', 5900, 1)");
  auto ports = allocate("10.1.0.1", 1000);
  ASSERT_TRUE(ports) << ports.error().text();
  EXPECT_EQ(*ports, Pair(5901, 5902));
  EXPECT_EQ(scalar("SELECT string_agg(port || ':' || ordinal, ' ' ORDER BY port) FROM vm.console_port WHERE vm_id = 1000"),
            "5901:1 5902:2");
  EXPECT_EQ(scalar("SELECT host(vnc_host) || ' ' || vnc_port || ' ' || txt_console_port FROM vm.machine WHERE id = 1000"),
            "10.1.0.1 5901 5902");
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.nvmf_console_port WHERE vm_id = 1000"), "1");

  // Release and allocate again in one transaction: the lowest free ports again.
  auto again = in_tx([](Tx& tx) -> ndd::Result<Pair, DbError> {
    if (auto r = release_vm_console_ports(tx, 1000); !r) return std::unexpected(r.error());
    return allocate_console_port(tx, "10.1.0.1", 1000);
  });
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, Pair(5901, 5902));
  ASSERT_TRUE(in_tx([](Tx& tx) { return release_vm_console_ports(tx, 4242); }));
}

TEST_F(VmConsolePorts, TooFewConsolePortsFailWithTheirCount) {
  const std::pair<const char*, int> cases[] = {{"10.1.0.3", 1}, {"10.1.0.9", 0}};
  for (const auto& [lif, rows] : cases) {
    auto r = allocate(lif, 1000);
    ASSERT_FALSE(r) << lif;
    EXPECT_EQ(r.error().kind, DbErrorKind::Custom);
    EXPECT_EQ(r.error().text(), fmt::format("Custom Error: Console ports fetch returned {} rows instead of 2", rows));
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.console_port"), "0");  // rolled back
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.nvmf_console_port"), "0");
}

// With the NVMe-oF console pool used up the allocation fails: a VM without that row would vanish
// from both VM views.
TEST_F(VmConsolePorts, NvmfPoolExhaustionFails) {
  ASSERT_TRUE(allocate("10.1.0.1", 1000));
  ASSERT_TRUE(allocate("10.1.0.1", 1001));
  ASSERT_TRUE(allocate("10.1.0.2", 1002));
  auto r = allocate("10.1.0.1", 1003);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Custom Error: NVMe-oF console port fetch returned 0 rows instead of 1");
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.console_port WHERE vm_id = 1003"), "0");
  EXPECT_EQ(scalar("SELECT count(DISTINCT port) FROM vm.nvmf_console_port"), "3");
}

// Allocations on two addresses at once must not take the same NVMe-oF console port; two on one
// address get disjoint pairs.
TEST_F(VmConsolePorts, ConcurrentAllocationsNeverShareAPort) {
  for (int round = 0; round < 3; ++round) {
    sql("DELETE FROM vm.console_port; DELETE FROM vm.nvmf_console_port;");
    std::atomic<int> arrived{0};
    auto caller = [&](std::string lif, std::int32_t vm) {
      return in_tx([&, lif, vm](Tx& tx) -> ndd::Result<Pair, DbError> {
        if (auto r = tx.exec("SELECT 1"); !r) return std::unexpected(r.error());
        ++arrived;
        while (arrived.load() < 3) std::this_thread::yield();
        auto ports = allocate_console_port(tx, lif, vm);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // hold the locks a while
        return ports;
      });
    };
    ndd::Result<Pair, DbError> a = Pair{}, b = Pair{}, c = Pair{};
    std::thread t1([&] { a = caller("10.1.0.1", 1000); });
    std::thread t2([&] { b = caller("10.1.0.2", 1001); });
    std::thread t3([&] { c = caller("10.1.0.1", 1002); });
    t1.join();
    t2.join();
    t3.join();
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_NE(a->first, c->first);
    EXPECT_NE(a->second, c->second);
    EXPECT_EQ(scalar("SELECT count(DISTINCT port) FROM vm.nvmf_console_port"), "3");
  }
}

// --- OS profiles ----------------------------------------------------------------------------------

class VmOsProfiles : public VmStoreTest {
 protected:
  void SetUp() override {
    VmStoreTest::SetUp();
    seed_base();
    sql(R"(
      INSERT INTO vm.os_profile (id, name, os_name, type_id, state, is_cluster_shared, per_pool_status) VALUES
          ('00000000-0000-4000-8000-000000000001', 'private', NULL, 3, 'deleting', false,
           '{"z01": {"status": "pending", "progress_pct": 40}, "z02": {"status": "active"}, "_op": {"rpc_id": "r"}}'),
          ('00000000-0000-4000-8000-000000000002', 'linked', 2, 3, 'importing', false, NULL);
      INSERT INTO vm.link_image_vdc (os_profile_id, vdc_id) VALUES
          ('00000000-0000-4000-8000-000000000001', 7), ('00000000-0000-4000-8000-000000000002', 8),
          ('00000000-0000-4000-8000-000000000002', 9);
    )");
    create_vm({.id = 1002});
    create_vm({.id = 1001});
  }
  static ndd::core::Uuid id(int n) {
    return *ndd::core::Uuid::parse(fmt::format("00000000-0000-4000-8000-00000000000{}", n));
  }
  static ndd::core::Uuid shared() { return *ndd::core::Uuid::parse(kProfileId); }
};

TEST_F(VmOsProfiles, LinksAndVmsOfImages) {
  EXPECT_TRUE(in_tx([](Tx& tx) { return fetch_image_vdc_links(tx, {}); })->empty());
  auto links = in_tx([](Tx& tx) { return fetch_image_vdc_links(tx, {id(2), shared()}); });
  ASSERT_TRUE(links) << links.error().text();
  std::vector<std::int32_t> vdcs;
  for (const auto& l : *links) vdcs.push_back(l.vdc_id);
  std::sort(vdcs.begin(), vdcs.end());
  EXPECT_THAT(vdcs, ::testing::ElementsAre(8, 9));

  auto vms = in_tx([](Tx& tx) { return fetch_vms_using_os_profile(tx, shared()); });
  ASSERT_TRUE(vms);
  ASSERT_EQ(vms->size(), 2u);
  EXPECT_EQ((*vms)[0].vm_id, 1001);
  EXPECT_EQ((*vms)[1].vm_id, 1002);
  EXPECT_TRUE(in_tx([](Tx& tx) { return fetch_vms_using_os_profile(tx, id(1)); })->empty());
}

TEST_F(VmOsProfiles, GoldenImageAsATenantScopeSeesIt) {
  using Scope = std::optional<std::vector<std::int32_t>>;
  auto visible = [&](const Scope& scope, ndd::core::Uuid image) {
    auto r = in_tx([&](Tx& tx) { return fetch_golden_image_profile(tx, scope, image); });
    EXPECT_TRUE(r) << r.error().text();
    return r && r->has_value();
  };
  EXPECT_TRUE(visible(Scope({1}), shared()));     // cluster-shared
  EXPECT_TRUE(visible(Scope(std::vector<std::int32_t>{}), shared()));
  EXPECT_TRUE(visible(Scope({9, 3}), id(2)));     // linked to a listed VDC
  EXPECT_FALSE(visible(Scope({7}), id(2)));       // linked only to others
  EXPECT_FALSE(visible(Scope(std::vector<std::int32_t>{}), id(2)));
  EXPECT_TRUE(visible(std::nullopt, id(2)));      // no scope: every image
  auto row = in_tx([](Tx& tx) { return fetch_golden_image_profile(tx, std::nullopt, id(1)); });
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, ImageState::Deleting);
  EXPECT_EQ((*row)->name, "private");
  EXPECT_FALSE((*row)->is_cluster_shared);
  sql("ALTER TABLE vm.os_profile DROP CONSTRAINT os_profile_state_check;"
      "UPDATE vm.os_profile SET state = 'zombie' WHERE id = '00000000-0000-4000-8000-000000000001'");
  auto bad = in_tx([](Tx& tx) { return fetch_golden_image_profile(tx, std::nullopt, id(1)); });
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), ::testing::HasSubstr("unexpected value for ImageState enum: zombie"));
}

TEST_F(VmOsProfiles, NetLinkNaming) {
  auto naming = in_tx([](Tx& tx) { return fetch_vm_net_link_naming(tx, 3, id(2)); });
  ASSERT_TRUE(naming && *naming);
  EXPECT_EQ((*naming)->net_link_pattern, "eth");
  EXPECT_TRUE((*naming)->zero_based_link);
  EXPECT_FALSE(*in_tx([](Tx& tx) { return fetch_vm_net_link_naming(tx, 2, id(2)); }));  // other type
  EXPECT_FALSE(*in_tx([](Tx& tx) { return fetch_vm_net_link_naming(tx, 3, id(1)); }));  // no OS name
}

TEST_F(VmOsProfiles, StateChanges) {
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return mark_os_profile_failed(tx, id(1), "download", std::nullopt); })), 1u);
  EXPECT_EQ(nlohmann::json::parse(scalar("SELECT per_pool_status FROM vm.os_profile WHERE name = 'private'")),
            (nlohmann::json{{"z01", {{"status", "failed"}, {"reason", "not_distributed"}, {"progress_pct", 40}}},
                            {"z02", {{"status", "active"}}},
                            {"_op", {{"rpc_id", "r"}}}}));
  EXPECT_EQ(scalar("SELECT state || ' ' || fail_reason || ' ' || (fail_error IS NULL) FROM vm.os_profile "
                   "WHERE name = 'private'"),
            "failed download true");
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return mark_os_profile_failed(tx, id(2), "x", "detail"); })), 1u);
  EXPECT_EQ(scalar("SELECT per_pool_status::text FROM vm.os_profile WHERE name = 'linked'"), "{}");

  const nlohmann::json patch = {{"z03", {{"status", "active"}}}, {"_partial_reason", "ignored"}};
  EXPECT_EQ(ok(in_tx([&](Tx& tx) { return mark_os_profile_partial(tx, id(2), patch, "z09 offline"); })), 1u);
  EXPECT_EQ(nlohmann::json::parse(scalar("SELECT per_pool_status FROM vm.os_profile WHERE name = 'linked'")),
            (nlohmann::json{{"z03", {{"status", "active"}}}, {"_partial_reason", "z09 offline"}}));
  EXPECT_EQ(scalar("SELECT state FROM vm.os_profile WHERE name = 'linked'"), "partial_active");
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return mark_os_profile_failed(tx, id(9), "x", std::nullopt); })), 0u);
  EXPECT_EQ(ok(in_tx([&](Tx& tx) { return mark_os_profile_partial(tx, id(9), patch, "x"); })), 0u);
}

}  // namespace
}  // namespace vm_test
