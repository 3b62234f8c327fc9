// The writer of a node's hardware inventory: enclosures and slot disks, NVMe and SIM disks, the
// disk pass, network interfaces with their LACP flags, SMBIOS values.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/entities/node/disk_inventory.hpp"
#include "db/entities/node/hardware_inventory.hpp"
#include "db/entities/node/ifnet_inventory.hpp"
#include "db/entities/node/inventory_json.hpp"
#include "db/entities/node/smbios_inventory.hpp"
#include "nivaro_observability/testing.hpp"
#include "store_fixture.hpp"

namespace {

using namespace ndd::db;
using namespace ndd::db::entities;
using namespace ndd::db::entities::node;
using db_storage_test::StoreTest;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using json = nlohmann::json;

// Log target that count() matches on, so lines other parts of the program emit during a capture do
// not change the expected totals.
constexpr std::string_view kNodeLogTarget = "nivaro_dedezu_dispatcher::db::entities::node";

// Builds one reported disk from defaults. The update works on top-level keys, so an extra of the
// same name replaces the default: {"device", "da3"} takes the place of "da0", and {"serial", 44}
// turns the serial into a number.
json disk(const char* model, const char* serial, json extra = json::object()) {
  json d = {{"model", model}, {"serial", serial}, {"size", 1000}, {"device", "da0"}};
  d.update(extra);
  return d;
}

// Each test feeds a report through store() and then reads the tables back with SQL as one string.
// The expected strings depend on the rows SetUp leaves behind, above all on which node holds which
// pool.
class Inventory : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Rows that point at others go before the rows they point at. Pool 101 sits on node 1, 102 on
    // node 2, and the third has no node and the largest unsigned 64-bit guid. Only structure types
    // 1 and 17 are recorded. The property named 'type' is there to show that a structure's own
    // type key is not stored as a value. The table storage.sims is not reset here.
    exec(R"(
      DELETE FROM storage.physical_disk; DELETE FROM storage.enclosure; DELETE FROM storage.sim_disk;
      DELETE FROM network.lagg_port; DELETE FROM network.lagg; DELETE FROM network.physical_link;
      DELETE FROM node.smbios_values; DELETE FROM node.smbios_props; DELETE FROM node.smbios_dev_type;
      DELETE FROM storage.pool_capacity; DELETE FROM storage.dataset; DELETE FROM storage.pool;
      INSERT INTO storage.pool (guid, name, current_node, disks, redundancy) VALUES
        (101, 'tank', 1, 1, 0), (102, 'other', 2, 1, 0), (18446744073709551615, 'max', NULL, 1, 0);
      INSERT INTO node.smbios_dev_type (id, name) VALUES (1, 'system'), (17, 'memory');
      INSERT INTO node.smbios_props (prop_id, prop_name) VALUES (1, 'Manufacturer'), (2, 'Serial Number'), (3, 'type');
    )");
  }
  // Passes the connection pool and not an open transaction, so the writer decides what is
  // committed together. Tests of failing runs can therefore see which earlier steps stayed in the
  // database.
  static ndd::Result<HardwareInventoryOutcome, DbError> store(std::int32_t node, json inventory) {
    return await(store_node_hardware_inventory(pool(), node, std::move(inventory)));
  }
  // Gives one text per disk, ordered by model and serial. concat_ws leaves out NULL arguments,
  // which would shift the later fields, so the two nullable columns print '-' instead. An empty
  // enclosure id stays visible as two slashes in a row.
  static std::string disks() {
    return scalar("SELECT string_agg(concat_ws('/', model, serial, node_id, device, dev_index, coalesce(enclosure_id, "
                  "'-'), status, coalesce(ctl_serial, '-')), ' ' ORDER BY model, serial) FROM storage.physical_disk");
  }
  // The comparison yields a bool that adds 0 or 1 to the total.
  static std::size_t count(const ScopedCapture& capture, Level level) {
    std::size_t n = 0;
    for (const auto& e : capture.events()) n += e.level == level && e.target == kNodeLogTarget;
    return n;
  }
};

TEST_F(Inventory, AnInventoryWithoutKnownKeysWritesNothing) {
  // An empty object, a null and an array that is no object at all must each end as a complete run,
  // not as an error.
  for (const json& inv : {json::object(), json(nullptr), json::array({1})}) {
    ScopedCapture capture(Level::Debug);
    const auto r = store(7, inv);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->complete());
    // The line is expected once per run and carries the node id passed in, even when there is
    // nothing to store.
    EXPECT_EQ(capture.with_message("INV node_id==7").size(), 1u);
  }
  EXPECT_EQ(scalar("SELECT (SELECT count(*) FROM storage.enclosure) + (SELECT count(*) FROM storage.physical_disk)"), "0");
}

TEST_F(Inventory, EnclosuresAndTheirSlotDisks) {
  // The slots cover the readings of index and status: 3 with "OK", a negative index, a fraction, a
  // number given as text, and a slot without a disk. The second enclosure has no id.
  const json inv = {{"ses_devices",
                     {{{"id", "enc0"},
                       {"name", "front"},
                       {"device", "ses0"},
                       {"elements",
                        {{{"index", 3}, {"status", "OK"}, {"disk", disk("M", "S1")}},
                         {{"index", -1}, {"status", "Nope"}, {"disk", disk("M", "S2")}},
                         {{"index", 2.5}, {"disk", disk("M", "S3")}},
                         {{"index", "3"}, {"disk", disk("M", "S4")}},
                         {{"index", 9}, {"status", "OK"}}}}},
                      {{"name", "anonymous"}, {"elements", {{{"index", 1}, {"disk", disk("M", "S5")}}}}}}}};
  const auto r = store(1, inv);
  ASSERT_TRUE(r) << r.error().text();
  // Six slots are reported, but slot 9 holds no disk and so gives neither a row nor a count.
  EXPECT_EQ(r->disks_written, 5u);
  // The fields are model, serial, node, device, index, enclosure, status and ctl_serial. "OK"
  // becomes 1, while "Nope" and a missing status become 0. Index -1 is kept, but 2.5 and "3" are
  // not integers and become 0. S5 is filed under the empty enclosure id.
  EXPECT_EQ(disks(), "M/S1/1/da0/3/enc0/1/- M/S2/1/da0/-1/enc0/0/- M/S3/1/da0/0/enc0/0/- M/S4/1/da0/0/enc0/0/- "
                     "M/S5/1/da0/1//0/-");
  // quote_literal makes the empty id visible as ''. The slash after 'anonymous' shows that a
  // missing device is stored as empty text, since concat_ws would have dropped a NULL together
  // with its separator.
  EXPECT_EQ(scalar("SELECT string_agg(concat_ws('/', quote_literal(id), name, device), ' ' ORDER BY id) FROM storage.enclosure"),
            "''/anonymous/ 'enc0'/front/ses0");

  // Ages the rows by a day. Without this the time set by the first store would already satisfy the
  // one-minute check below, and a missing refresh would go unnoticed.
  exec("UPDATE storage.enclosure SET last_seen = now() - interval '1 day'");
  // This report has no elements key, and the enclosure must still be updated in place under its
  // id.
  ASSERT_TRUE(store(1, json{{"ses_devices", {{{"id", "enc0"}, {"name", "renamed"}, {"device", "ses7"}}}}}));
  EXPECT_EQ(scalar("SELECT concat_ws('/', name, device, last_seen > now() - interval '1 minute') FROM storage.enclosure "
                   "WHERE id = 'enc0'"),
            "front/ses7/t");
}

TEST_F(Inventory, OnlineMarksFollowTheReport) {
  // One disk is already on the reporting node and two are on node 2, each with an old mark, so the
  // result tells a cleared mark from one that was kept.
  exec(R"(
    INSERT INTO storage.physical_disk (model, serial, size, device, dev_index, enclosure_id, node_id, status, ctl_serial)
    VALUES ('M', 'here', 1, 'da1', 1, 'e', 1, 1, 'old-here'),
           ('M', 'moved', 1, 'da2', 2, 'e', 2, 1, 'old-moved'),
           ('M', 'marked', 1, 'da3', 3, 'e', 2, 1, 'old-marked');
  )");
  // All four disks are reported by node 1. Only 'marked' names a ctl_device; the one of 'new' is
  // empty, which counts as no mark.
  const json inv = {{"ses_devices",
                     {{{"id", "e"},
                       {"elements",
                        {{{"index", 1}, {"disk", disk("M", "here")}},
                         {{"index", 2}, {"disk", disk("M", "moved")}},
                         {{"index", 3}, {"disk", disk("M", "marked", {{"ctl_device", "ctl3"}})}},
                         {{"index", 4}, {"disk", disk("M", "new", {{"ctl_device", ""}})}}}}}}}};
  ASSERT_TRUE(store(1, inv));
  // 'here' was on node 1 before the run and loses its mark, while 'moved' arrives from node 2 and
  // keeps 'old-moved'. Clearing the marks by node after the upserts had changed node_id would wipe
  // that one too. The coalesce is needed because || with a NULL gives NULL, and string_agg would
  // then drop the disk.
  EXPECT_EQ(scalar("SELECT string_agg(serial || '@' || node_id || '=' || coalesce(ctl_serial, '-'), ' ' ORDER BY serial) "
                   "FROM storage.physical_disk"),
            "here@1=- marked@1=ctl3 moved@1=old-moved new@1=-");
}

TEST_F(Inventory, ZfsMembershipNeedsThePoolGuid) {
  // Guids come as text or as numbers. The first disk has a usable vdev_guid and pool name but no
  // pool_guid, and each of the other two has a valid pool_guid next to one unusable field.
  const json inv = {
      {"ses_devices",
       {{{"id", "e"},
         {"elements",
          {{{"index", 1}, {"disk", disk("M", "nopool", {{"zfs", {{"vdev_guid", "5"}, {"pool_name", "tank"}}}})}},
           {{"index", 2},
            {"disk", disk("M", "max", {{"zfs", {{"pool_guid", 18446744073709551615ULL}, {"vdev_guid", 7}, {"pool_name", 5}}}})}},
           {{"index", 3},
            {"disk", disk("M", "tank", {{"zfs", {{"pool_guid", "101"}, {"vdev_guid", -7}, {"pool_name", "tank"}}}})}}}}}}}};
  ASSERT_TRUE(store(1, inv));
  // Without pool_guid all three columns stay NULL. With it the other two are judged one by one:
  // the name 5 is not text and the guid -7 is negative, so only that column is NULL. The casts to
  // text let '-' stand in for a missing number.
  EXPECT_EQ(scalar("SELECT string_agg(concat_ws('/', serial, coalesce(vdev_guid::text, '-'), coalesce(vdev_pool_guid::text, "
                   "'-'), coalesce(vdev_pool_name, '-')), ' ' ORDER BY serial) FROM storage.physical_disk"),
            "max/7/18446744073709551615/- nopool/-/-/- tank/-/101/tank");
}

TEST_F(Inventory, RolesFromTheReportedUse) {
  // This row starts with lifecycle 1, so a role that is left alone can be told from one that is
  // reset to NULL.
  exec("INSERT INTO storage.physical_disk (model, serial, size, device, dev_index, enclosure_id, node_id, status, "
       "lifecycle, spare_magic) VALUES ('M', 'lower', 1, 'da1', 1, 'e', 1, 1, 1, false)");
  ScopedCapture capture(Level::Debug);
  // Beside the two known literals the report holds a lower-case one, an empty one and one that is
  // a number.
  const json inv = {{"ses_devices",
                     {{{"id", "e"},
                       {"elements",
                        {{{"index", 1}, {"disk", disk("M", "spare", {{"used", "SPARE"}})}},
                         {{"index", 2}, {"disk", disk("M", "pool", {{"used", "ZFS-POOL"}})}},
                         {{"index", 3}, {"disk", disk("M", "lower", {{"used", "spare"}})}},
                         {{"index", 4}, {"disk", disk("M", "empty", {{"used", ""}})}},
                         {{"index", 5}, {"disk", disk("M", "number", {{"used", 2}})}}}}}}}};
  ASSERT_TRUE(store(1, inv));
  // "SPARE" gives lifecycle 2 with spare_magic set, and "ZFS-POOL" gives 1 without it. Literals
  // are case-sensitive, so 'lower' keeps its old 1. Joined with ||, a boolean prints as true or
  // false, where concat_ws prints t or f.
  EXPECT_EQ(scalar("SELECT string_agg(serial || '=' || coalesce(lifecycle::text, '-') || '/' || spare_magic, ' ' ORDER BY "
                   "serial) FROM storage.physical_disk"),
            "empty=-/false lower=1/false number=-/false pool=1/false spare=2/true");
  const auto warn = capture.with_message("INV: unknown disk role literal 'spare' for (M/lower), role left untouched");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, Level::Warn);
  // The total of one shows that the empty and the numeric value are passed over without a warning.
  EXPECT_EQ(count(capture, Level::Warn), 1u);
  EXPECT_EQ(count(capture, Level::Error), 0u);
}

// A disk that names a pool not recorded yet, and a disk the database refuses for another reason:
// both are counted, only the second is logged, and the later steps still run.
TEST_F(Inventory, FailedUpsertsAreCountedAndTheRunIsNotASuccess) {
  // The row for 'unknown-pool' exists beforehand because its upsert is going to fail; the later
  // steps need a row under that key to update. The trigger makes the database refuse one other
  // disk with an error that has nothing to do with pools.
  exec(R"(
    INSERT INTO storage.physical_disk (model, serial, size, device, dev_index, enclosure_id, node_id, status)
    VALUES ('M', 'unknown-pool', 1, 'da1', 1, 'e', 1, 1);
    CREATE FUNCTION refuse_disk() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'disk refused'; END $$;
    CREATE TRIGGER refuse_disk BEFORE INSERT ON storage.physical_disk FOR EACH ROW
      WHEN (NEW.serial = 'refused') EXECUTE FUNCTION refuse_disk();
  )");
  ScopedCapture capture(Level::Debug);
  // Pool 999 has no row, so the first upsert fails. The refused disk comes second and a good one
  // last, which shows that a failure does not stop the disks behind it.
  const json inv = {
      {"ses_devices",
       {{{"id", "e"},
         {"elements",
          {{{"index", 1},
            {"disk", disk("M", "unknown-pool", {{"zfs", {{"pool_guid", "999"}}}, {"ctl_device", "c1"}, {"used", "SPARE"}})}},
           {{"index", 2}, {"disk", disk("M", "refused")}},
           {{"index", 3}, {"disk", disk("M", "fine")}}}}}}}};
  const auto r = store(1, inv);
  // Dropped before the assertions, because a failing ASSERT returns from the test at once and
  // would leave the trigger in the database.
  exec("DROP TRIGGER refuse_disk ON storage.physical_disk; DROP FUNCTION refuse_disk()");
  ASSERT_TRUE(r) << r.error().text();
  // Only 'fine' is written. The call itself succeeds, and the two failures show in the counter and
  // in complete().
  EXPECT_EQ(r->disks_written, 1u);
  EXPECT_EQ(r->disk_upserts_failed, 2u);
  EXPECT_FALSE(r->complete());
  const auto errors = capture.with_message(
      "DB error inserting physical_disk: Execution Error: error returned from database: disk refused");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, Level::Error);
  EXPECT_EQ(count(capture, Level::Error), 1u) << "the unknown pool is not logged";
  // The summary line covers both failures, so the pool case is still reported as part of the total
  // although it has no line of its own.
  EXPECT_EQ(capture.with_message("INV node_id==1: 2 of 3 reported disks could not be written").size(), 1u);
  // The online and role steps still ran for the row of that key.
  EXPECT_EQ(scalar("SELECT concat_ws('/', ctl_serial, lifecycle, spare_magic) FROM storage.physical_disk "
                   "WHERE serial = 'unknown-pool'"),
            "c1/2/t");
}

// A disk without a serial is keyed by its model alone: it is recorded unless the same report
// holds another disk of that model without a serial, whose row it would overwrite.
TEST_F(Inventory, DisksWithoutASerialAreRecordedUnlessTheirKeyIsShared) {
  // Takes the disk by value so that it can be moved into the slot.
  const auto slot = [](int index, json d) { return json{{"index", index}, {"disk", std::move(d)}}; };
  // The slots as a vector: a braced single slot passed as json would be the slot, not an array.
  const auto enclosure = [](const char* id, std::vector<json> elements) {
    // The vector converts to a JSON array whatever its length, so one slot stays an array of one.
    return json{{"id", id}, {"elements", std::move(elements)}};
  };
  // The braces build, from the inside out, the pair, the object around it and an array of one
  // namespace.
  const auto nvme = [](json d) { return json{{"namespaces", {{{"disk", std::move(d)}}}}}; };
  // These two have no model or serial key at all. They must share the key of an empty model and an
  // empty serial, and the warnings print the model as ''.
  const json bare1 = {{"size", 5}, {"device", "da1"}};
  const json bare2 = {{"size", 6}, {"device", "da2"}};
  // One report with its expected rows, counters and log lines. An empty list of warnings only
  // means that the texts are not compared; their number is still checked against skipped.
  struct Case {
    const char* name;
    json inventory;
    std::string rows;  // quoted model / serial of each row
    std::uint32_t written;
    std::uint32_t skipped;
    std::vector<std::string> warnings;
  };
  // Every disk without a usable serial counts towards its model, wherever in the report it stands,
  // and from two on none of them is written. In the last case the NVMe disk belongs to pool 102 on
  // node 2: it is neither written nor counted as skipped, yet it brings the count for 'Same' to
  // two, so the enclosure disk is skipped and the result is 0 written, 1 skipped.
  const Case cases[] = {
      {"a lone disk without a serial",
       {{"ses_devices", {enclosure("e", {slot(3, disk("Same", ""))})}}},
       "'Same'/''", 1, 0, {}},
      {"two of one model without a serial",
       {{"ses_devices", {enclosure("e", {slot(3, disk("Same", "", {{"device", "da3"}})),
                                         slot(4, disk("Same", "", {{"device", "da4"}}))})}}},
       "", 0, 2,
       {"INV: disk without serial number skipped on node 1 (model 'Same', device 'da3'): 2 disks of that model were "
        "reported without one",
        "INV: disk without serial number skipped on node 1 (model 'Same', device 'da4'): 2 disks of that model were "
        "reported without one"}},
      {"two without model and serial",
       {{"ses_devices", {enclosure("e", {slot(1, bare1), slot(2, bare2), slot(4, disk("", "only-serial"))})}}},
       "''/'only-serial'", 1, 2,
       {"INV: disk without serial number skipped on node 1 (model '', device 'da1'): 2 disks of that model were "
        "reported without one",
        "INV: disk without serial number skipped on node 1 (model '', device 'da2'): 2 disks of that model were "
        "reported without one"}},
      {"two models, one disk each without a serial",
       {{"ses_devices", {enclosure("e", {slot(3, disk("A", "")), slot(4, disk("B", ""))})}}},
       "'A'/'' 'B'/''", 2, 0, {}},
      {"the other disk of the model has a serial",
       {{"ses_devices", {enclosure("e", {slot(3, disk("Same", "")), slot(4, disk("Same", "s4"))})}}},
       "'Same'/'' 'Same'/'s4'", 2, 0, {}},
      {"a serial that is not text counts as none",
       {{"ses_devices", {enclosure("e", {slot(3, disk("Same", "")), slot(4, disk("Same", "", {{"serial", 44}}))})}}},
       "", 0, 2, {}},
      {"the two in different enclosures",
       {{"ses_devices", {enclosure("e1", {slot(3, disk("Same", ""))}), enclosure("e2", {slot(3, disk("Same", ""))})}}},
       "", 0, 2, {}},
      {"one in an enclosure, one on NVMe",
       {{"ses_devices", {enclosure("e", {slot(3, disk("Same", ""))})}},
        {"nvme_devices", {nvme(disk("Same", "", {{"device", "nvd1"}}))}}},
       "", 0, 2, {}},
      {"an NVMe namespace left to its pool's owner still shares the key",
       {{"ses_devices", {enclosure("e", {slot(3, disk("Same", ""))})}},
        {"nvme_devices", {nvme(disk("Same", "", {{"device", "nvd1"}, {"zfs", {{"pool_guid", 102}}}}))}}},
       "", 0, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, so rows of the previous case have to go before the next
    // one is compared.
    exec("DELETE FROM storage.physical_disk");
    ScopedCapture capture(Level::Warn);
    const auto r = store(1, c.inventory);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->disks_written, c.written);
    EXPECT_EQ(r->disks_skipped, c.skipped);
    // A skipped disk does not make the run incomplete, in contrast to a failed upsert.
    EXPECT_TRUE(r->complete());
    // string_agg over no rows gives NULL, which the outer coalesce turns into the empty text that
    // cases without rows expect.
    EXPECT_EQ(scalar("SELECT coalesce(string_agg(quote_literal(model) || '/' || quote_literal(serial), ' ' "
                     "ORDER BY model, serial), '') FROM storage.physical_disk"),
              c.rows);
    EXPECT_EQ(count(capture, Level::Warn), c.skipped) << "one line per skipped disk";
    for (const auto& line : c.warnings) EXPECT_EQ(capture.with_message(line).size(), 1u) << line;
  }
}

TEST_F(Inventory, NvmeDisksOfPoolsOwnedElsewhereAreLeftToTheirOwner) {
  ScopedCapture capture(Level::Debug);
  // Pool 101 is on this node, pool 102 is on node 2, and 'free' names no pool. A namespace without
  // a disk and a namespaces value that is not an array are passed over without an error.
  const json inv = {{"nvme_devices",
                     {{{"namespaces",
                        {{{"disk", {{"model", "N"}, {"serial", "own"}, {"device", "nvd12"}, {"zfs", {{"pool_guid", "101"}}}}}},
                         {{"disk", {{"model", "N"}, {"serial", "foreign"}, {"device", "nvd2"}, {"zfs", {{"pool_guid", 102}}}}}},
                         {{"disk", {{"model", "N"}, {"serial", "free"}, {"device", "nvd007"}}}},
                         {{"nodisk", true}}}}},
                      {{"namespaces", "none"}}}}};
  const auto r = store(1, inv);
  ASSERT_TRUE(r) << r.error().text();
  // The index comes from the digits at the end of the device name: nvd12 gives 12 and nvd007 gives
  // 7. Both rows have no enclosure and get status 6, though the report carries no status.
  EXPECT_EQ(disks(), "N/free/1/nvd007/7/-/6/- N/own/1/nvd12/12/-/6/-");
  // The owner is looked up through the pool's current_node, and the line names both the reporting
  // and the owning node.
  EXPECT_EQ(capture.with_message("INV: nvme disk foreign skipped on node 1: pool owned by node 2").size(), 1u);
}

TEST_F(Inventory, SimDisksOfKnownSimKinds) {
  // Builds one device with the three values that decide whether it is recorded: the sim name, the
  // peripheral device and the serial number.
  const auto cam = [](const char* sim, const char* periph, const char* serial) {
    return json{{"bus", {{"sim_name", sim}}}, {"periph", {{"dev", periph}}}, {"serial_num", serial}};
  };
  // The first two entries are good. Each later one breaks a single point: the device pass4, the
  // serial disk-d, the sim ahcich0, the device name d that is too short, and last a sim_name that
  // is a number with the other keys missing.
  const json inv = {{"cam_devices",
                     {cam("iscsi0", "da4", "node-a"), cam("camsim1", "da5", "node-b"), cam("iscsi0", "pass4", "node-c"),
                      cam("iscsi0", "da6", "disk-d"), cam("ahcich0", "da7", "node-e"), cam("iscsi0", "d", "node-f"),
                      json{{"bus", {{"sim_name", 5}}}}}}};
  ASSERT_TRUE(store(1, inv));
  // The sim id comes from the name without its unit number: iscsi0 is looked up as iscsi and gives
  // 2, camsim1 as camsim and gives 1.
  EXPECT_EQ(scalar("SELECT string_agg(concat_ws('/', sim_id, periph_dev, serial_num, node_id), ' ' ORDER BY periph_dev) "
                   "FROM storage.sim_disk"),
            "2/da4/node-a/1 1/da5/node-b/1");

  // Takes one kind out of the table and stores the same report again. A list of kinds kept from
  // the first call would still record da5.
  exec("DELETE FROM storage.sim_disk; DELETE FROM storage.sims WHERE name = 'camsim'");
  ASSERT_TRUE(store(1, inv));
  EXPECT_EQ(scalar("SELECT string_agg(periph_dev, ' ') FROM storage.sim_disk"), "da4");
  // Puts the kind back, since SetUp does not refill storage.sims and other tests expect it.
  exec("INSERT INTO storage.sims (id, name) VALUES (1, 'camsim')");
}

TEST_F(Inventory, ADatabaseErrorOnTheThirdEnclosureEndsTheRun) {
  // The trigger refuses enc3 only, so two enclosures go through before the error and one would
  // follow it.
  exec(R"(
    CREATE FUNCTION refuse_enclosure() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'no enc3'; END $$;
    CREATE TRIGGER refuse_enclosure BEFORE INSERT ON storage.enclosure FOR EACH ROW
      WHEN (NEW.id = 'enc3') EXECUTE FUNCTION refuse_enclosure();
  )");
  const auto enclosure = [](const char* id, const char* serial) {
    return json{{"id", id}, {"elements", {{{"index", 1}, {"disk", disk("M", serial)}}}}};
  };
  // Holds something for each later step as well, so any step that still ran after the error would
  // leave a row behind.
  const json inv = {
      {"ses_devices", {enclosure("enc1", "a"), enclosure("enc2", "b"), enclosure("enc3", "c"), enclosure("enc4", "d")}},
      {"nvme_devices", {{{"namespaces", {{{"disk", disk("N", "n")}}}}}}},
      {"cam_devices", {{{"bus", {{"sim_name", "iscsi"}}}, {"periph", {{"dev", "da1"}}}, {"serial_num", "node1"}}}},
      {"ifnet_devices", {{{"if_name", "em0"}, {"mac", "00:11:22:33:44:55"}}}},
      {"smbios", {{"dmi", {{{"type", 1}, {"Manufacturer", "X"}}}}}}};
  const auto r = store(1, inv);
  // Removed before the assertions, so that an early return cannot leave the trigger in place.
  exec("DROP TRIGGER refuse_enclosure ON storage.enclosure; DROP FUNCTION refuse_enclosure()");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Execution Error: error returned from database: no enc3");
  // The first two enclosures and their disks stay: the run is not one transaction, and an error
  // ends it without undoing earlier steps. Serial 'n' is missing below, so the NVMe step did not
  // run either.
  EXPECT_EQ(scalar("SELECT string_agg(id, ' ' ORDER BY id) FROM storage.enclosure"), "enc1 enc2");
  EXPECT_EQ(scalar("SELECT string_agg(serial, ' ' ORDER BY serial) FROM storage.physical_disk"), "a b");
  EXPECT_EQ(scalar("SELECT (SELECT count(*) FROM storage.sim_disk) + (SELECT count(*) FROM network.physical_link) + "
                   "(SELECT count(*) FROM node.smbios_values)"),
            "0");
}

// ---- Interfaces -------------------------------------------------------------------------------

TEST(LaggPortFlags, NamesBetweenTheBrackets) {
  // The expected flags are listed in the order active, collecting, distributing, and an empty pair
  // of braces means that none is set.
  struct Case {
    const char* text;
    LaggPortFlags flags;
  };
  // Names are cut at the commas and compared exactly, without trimming or folding case, so in
  // "<ACTIVE, COLLECTING>" the second name keeps its leading space and is not recognised. Order
  // does not matter. In "ACTIVE>x<COLLECTING>" the first '>' stands before the '<', so nothing is
  // read although a later pair of brackets would match.
  const Case cases[] = {
      {"flags=1c<ACTIVE,COLLECTING,DISTRIBUTING>", {true, true, true}},
      {"<DISTRIBUTING,ACTIVE,COLLECTING>", {true, true, true}},
      {"flags=4<ACTIVE>", {true, false, false}},
      {"<active,collecting,distributing>", {}},
      {"ACTIVE,COLLECTING", {}},
      {"", {}},
      {"<ACTIVE, COLLECTING>", {true, false, false}},
      {"<ACTIVE", {}},
      {"ACTIVE>x<COLLECTING>", {}},
      {"<>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_lagg_port_flags(c.text), c.flags) << c.text;
}

TEST_F(Inventory, LaggsWithTheirPortsAndPhysicalLinks) {
  // lagg0 is complete, lagg1 has a null laggproto and ports that are not an object, and em9 has no
  // laggproto and is expected as a physical link.
  const json inv = {
      {"ifnet_devices",
       {{{"if_name", "lagg0"},
         {"mac", "00:11:22:33:44:00"},
         {"flags", "UP"},
         {"options", "o"},
         {"status", "active"},
         {"laggproto", "lacp"},
         {"lagghash", "l2,l3"},
         {"ports", {{"igb1", {{"flags", "<ACTIVE>"}}}, {"em0", {{"flags", "<ACTIVE,COLLECTING,DISTRIBUTING>"}}}}}},
        {{"if_name", "lagg1"}, {"mac", "00:11:22:33:44:01"}, {"status", "ACTIVE"}, {"laggproto", nullptr},
         {"ports", {"em5"}}},
        {{"if_name", "em9"}, {"mac", "00:11:22:33:44:09"}, {"media", "Ethernet autoselect"}, {"status", "no carrier"}}}}};
  ASSERT_TRUE(store(1, inv));
  // The status is compared by case: "active" gives 2, while "ACTIVE" gives 1. A null laggproto and
  // a missing lagghash are stored as empty text, and lagg1 still counts as a lagg.
  EXPECT_EQ(scalar("SELECT string_agg(concat_ws('/', name, mac, status, quote_literal(laggproto), lagghash), ' ' ORDER BY name) "
                   "FROM network.lagg"),
            "lagg0/00:11:22:33:44:00/2/'lacp'/l2,l3 lagg1/00:11:22:33:44:01/1/''/");
  // Ordering by ctid shows the order of insertion. em0 comes first although igb1 is listed first,
  // because a JSON object keeps its keys sorted. lagg1 gets no port row.
  EXPECT_EQ(scalar("SELECT string_agg(concat_ws('/', lagg, name, flag_active, flag_collecting, flag_distributing), ' ' "
                   "ORDER BY ctid) FROM network.lagg_port"),
            "lagg0/em0/t/t/t lagg0/igb1/t/f/f");
  // The subquery-free SELECT works only while there is exactly one physical link. The laggs must
  // not appear here, and "no carrier" gives status 1.
  EXPECT_EQ(scalar("SELECT concat_ws('/', name, media, status) FROM network.physical_link"), "em9/Ethernet autoselect/1");

  // A port the next report leaves out keeps its row.
  const json later = {{"ifnet_devices",
                       {{{"if_name", "lagg0"}, {"mac", "00:11:22:33:44:00"}, {"laggproto", "lacp"},
                         {"ports", {{"em0", {{"flags", ""}}}}}}}}};
  ASSERT_TRUE(store(1, later));
  // em0 is reported again with empty flags, so its flag is overwritten with false, while igb1
  // keeps the true it had.
  EXPECT_EQ(scalar("SELECT string_agg(name || '/' || flag_active, ' ' ORDER BY name) FROM network.lagg_port"),
            "em0/false igb1/true");
}

TEST_F(Inventory, AnInterfaceWithoutMacIsSkippedAndTheRunGoesOn) {
  ScopedCapture capture(Level::Warn);
  // Two interfaces lack a mac, one of them a lagg with a port. A valid interface and an SMBIOS
  // value follow, to show that the run reaches them.
  const json inv = {{"ifnet_devices",
                     {{{"if_name", "lagg0"}, {"laggproto", "lacp"}, {"ports", {{"em0", {{"flags", "<ACTIVE>"}}}}}},
                      {{"if_name", "lo0"}, {"flags", "LOOPBACK"}},
                      {{"if_name", "em1"}, {"mac", "00:11:22:33:44:01"}}}},
                    {"smbios", {{"dmi", {{{"type", 1}, {"Manufacturer", "X"}}}}}}};
  const auto r = store(1, inv);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->interfaces_skipped, 2u);
  EXPECT_EQ(r->interfaces_written, 1u);
  EXPECT_EQ(scalar("SELECT string_agg(name, ' ') FROM network.physical_link"), "em1");
  // A skipped lagg takes its ports with it; otherwise em0 would be recorded for a lagg that has no
  // row.
  EXPECT_EQ(scalar("SELECT (SELECT count(*) FROM network.lagg) + (SELECT count(*) FROM network.lagg_port)"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM node.smbios_values"), "1");
  EXPECT_EQ(capture.with_message("INV: interface 'lo0' on node 1 reported without a MAC address, skipped").size(), 1u);
}

TEST_F(Inventory, AMacTheDatabaseRefusesEndsTheRun) {
  // An old value that the empty dmi array below would delete if the SMBIOS step were reached.
  exec("INSERT INTO node.smbios_values VALUES (1, 1, 1, 1, 'old')");
  // A mac that is present but malformed goes to the database, unlike a missing one, which is
  // skipped beforehand. The refusal ends the run, so the valid em1 after it is not written.
  const json inv = {{"ifnet_devices", {{{"if_name", "em0"}, {"mac", "zz"}}, {{"if_name", "em1"}, {"mac", "00:11:22:33:44:01"}}}},
                    {"smbios", {{"dmi", json::array()}}}};
  const auto r = store(1, inv);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sqlstate, "22P02");  // invalid text for macaddr
  EXPECT_EQ(scalar("SELECT count(*) FROM network.physical_link"), "0");
  EXPECT_EQ(scalar("SELECT string_agg(prop_value, ' ') FROM node.smbios_values"), "old");
}

// ---- SMBIOS -----------------------------------------------------------------------------------

TEST_F(Inventory, SmbiosValuesOfRecordedTypesAndProperties) {
  // One old row for this node and one for node 2, so that the replacement can be shown to stay
  // within the reporting node.
  exec("INSERT INTO node.smbios_values VALUES (1, 1, 1, 1, 'stale'), (2, 1, 1, 1, 'other node')");
  // Mixes recorded structures with ones to pass over: type 3 is not in the type table, 17.0 is not
  // an integer, one entry has no type and one is plain text.
  const json dmi = {{{"type", 1}, {"Manufacturer", "Acme"}, {"Serial Number", 42}, {"Unlisted", "x"}},
                    {{"type", 3}, {"Manufacturer", "Chassis"}},
                    {{"type", 1}, {"Manufacturer", "Acme2"}},
                    {{"type", 17.0}, {"Manufacturer", "fraction"}},
                    {{"Manufacturer", "typeless"}},
                    "not an object",
                    {{"type", 17}, {"Serial Number", "DIMM0"}}};
  ASSERT_TRUE(store(1, json{{"smbios", {{"dmi", dmi}}}}));
  // dev_serial counts the recorded structures across all types: the two of type 1 get 1 and 2, and
  // the type 17 one gets 3, since the entries passed over use up no number. The value 42 is not
  // text and is stored empty, and "Unlisted" has no property row and is left out.
  EXPECT_EQ(scalar("SELECT string_agg(concat_ws('/', dev_id, dev_serial, prop_id, quote_literal(prop_value)), ' ' "
                   "ORDER BY dev_serial, prop_id) FROM node.smbios_values WHERE node_id = 1"),
            "1/1/1/'Acme' 1/1/2/'' 1/2/1/'Acme2' 17/3/2/'DIMM0'");
  EXPECT_EQ(scalar("SELECT count(*) FROM node.smbios_values WHERE node_id = 2"), "1");

  // Without /smbios/dmi the values stay; with an empty array they go.
  ASSERT_TRUE(store(1, json{{"smbios", {{"dmi", "none"}}}}));
  // A dmi that is not an array is treated like a missing one, so the four values from above
  // remain.
  EXPECT_EQ(scalar("SELECT count(*) FROM node.smbios_values WHERE node_id = 1"), "4");
  ASSERT_TRUE(store(1, json{{"smbios", {{"dmi", json::array()}}}}));
  EXPECT_EQ(scalar("SELECT count(*) FROM node.smbios_values WHERE node_id = 1"), "0");
}

TEST_F(Inventory, SmbiosTypeTableEmptyDeletesAndRecordsNothing) {
  // With no recorded types no structure can be stored, yet the array is there, so the old values
  // are still deleted.
  exec("DELETE FROM node.smbios_dev_type; INSERT INTO node.smbios_values VALUES (1, 1, 1, 1, 'stale')");
  ASSERT_TRUE(store(1, json{{"smbios", {{"dmi", {{{"type", 1}, {"Manufacturer", "Acme"}}}}}}}));
  EXPECT_EQ(scalar("SELECT count(*) FROM node.smbios_values"), "0");
}

TEST_F(Inventory, SmbiosReplacementIsAllOrNothing) {
  // The trigger refuses one value in the middle of the replacement, after the delete and a first
  // insert.
  exec(R"(
    INSERT INTO node.smbios_values VALUES (1, 1, 1, 1, 'old');
    CREATE FUNCTION refuse_value() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'value refused'; END $$;
    CREATE TRIGGER refuse_value BEFORE INSERT ON node.smbios_values FOR EACH ROW
      WHEN (NEW.prop_value = 'boom') EXECUTE FUNCTION refuse_value();
  )");
  // 'new' is inserted before 'boom' fails, so both the deletion and that insert have to be rolled
  // back for 'old' to survive.
  const json dmi = {{{"type", 1}, {"Manufacturer", "new"}}, {{"type", 1}, {"Manufacturer", "boom"}}};
  const auto r = store(1, json{{"smbios", {{"dmi", dmi}}}});
  exec("DROP TRIGGER refuse_value ON node.smbios_values; DROP FUNCTION refuse_value()");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Execution Error: error returned from database: value refused");
  EXPECT_EQ(scalar("SELECT string_agg(prop_value, ' ') FROM node.smbios_values"), "old");

  // Called directly on a connection without a transaction, where a delete followed by an error
  // could not be undone. The function must refuse by itself with a Custom error, before touching
  // anything: an empty array that went through would have removed the remaining row.
  const auto outside = on_conn([](Tx& tx) { return store_smbios_inventory(tx, 1, json::array(), {}, {}); });
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind, DbErrorKind::Custom);
  EXPECT_EQ(scalar("SELECT count(*) FROM node.smbios_values"), "1");
}

TEST(InventoryJson, IdTextsDeviceNumbersAndStructureTypes) {
  // Text is returned as it stands, with its leading zeros.
  EXPECT_EQ(json_id_text(json("0042")), "0042");
  // The largest unsigned 64-bit value must come back digit for digit, without passing through a
  // signed or floating type.
  EXPECT_EQ(json_id_text(json(18446744073709551615ULL)), "18446744073709551615");
  EXPECT_EQ(json_id_text(json(5)), "5");
  // Negative numbers, fractions and anything that is neither text nor a number have no id text.
  for (const json& none : {json(-1), json(1.5), json(true), json(nullptr), json::array(), json::object()}) {
    EXPECT_EQ(json_id_text(none), std::nullopt) << none.dump();
  }
  EXPECT_EQ(trailing_device_number("nda12"), 12);
  EXPECT_EQ(trailing_device_number("nvd007"), 7);
  EXPECT_EQ(trailing_device_number("nvd0"), 0);
  EXPECT_EQ(trailing_device_number("ses"), 0);
  // Digits that do not fit give 0, the same as no digits at all, so a 0 does not tell nvd0 from a
  // name without a number.
  EXPECT_EQ(trailing_device_number("da99999999999999999999"), 0);
  EXPECT_EQ(smbios_structure_type(json{{"type", -2}}), -2);
  // 4294967297 is 2^32 + 1, so its low 32 bits are 1.
  EXPECT_EQ(smbios_structure_type(json{{"type", 4294967297LL}}), 1);  // low 32 bits
  // All 64 bits are set, so the low 32 bits read as -1. That is also the result for a type that is
  // text or missing.
  EXPECT_EQ(smbios_structure_type(json{{"type", 18446744073709551615ULL}}), -1);
  EXPECT_EQ(smbios_structure_type(json{{"type", "1"}}), -1);
  EXPECT_EQ(smbios_structure_type(json::object()), -1);
}

}  // namespace
