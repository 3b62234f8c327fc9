// Pools and their capacity, datasets, physical disks and their dictionaries, boot media.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/entities/storage/boot_media.hpp"
#include "db/entities/storage/dataset.hpp"
#include "db/entities/storage/physical_disk.hpp"
#include "db/entities/storage/pool.hpp"
#include "nivaro_observability/testing.hpp"
#include "store_fixture.hpp"

namespace {

using namespace ndd::db;
using namespace ndd::db::entities;
using namespace ndd::db::entities::storage;
using db_storage_test::StoreTest;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
using json = nlohmann::json;

// This is 2^64 - 1, the largest unsigned 64-bit value and above the signed 64-bit maximum of
// 9223372036854775807. A guid read through a signed integer or a double would fail or change here,
// so the tests compare guids as text.
constexpr const char* kMaxGuid = "18446744073709551615";

// Starts each test from three pools that differ where the queries branch: 'tank' has a node, an
// address with a prefix and a capacity sample; 'fast' has a sample but neither node nor address;
// 'edge' has a node and the largest guid but no sample.
class Pools : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Old rows go first, so counts and whole-table aggregates in the tests see these rows alone.
    // The samples are dated two hours back so that a later "newer than one minute" check can tell
    // a rewritten sample from an untouched one.
    exec(R"(
      DELETE FROM storage.pool_capacity; DELETE FROM storage.dataset; DELETE FROM storage.physical_disk;
      DELETE FROM storage.pool;
      INSERT INTO storage.pool (guid, name, size, current_node, lif, disks, redundancy) VALUES
        (101, 'tank', 1000, 1, '10.1.1.1/24', 4, 1),
        (102, 'fast', 500, NULL, NULL, 2, 0),
        (18446744073709551615, 'edge', 10, 2, '10.1.1.9', 1, 0);
      INSERT INTO storage.pool_capacity (guid, capacity_pct, ts, used, avail) VALUES
        (101, 10, now() - interval '2 hours', 1, 2), (102, 20, now() - interval '2 hours', 3, 4);
    )");
  }
};

// Covers the three outcomes of the lookup: a row, success with an empty optional for an unknown
// guid, and an error when a required column cannot be decoded.
TEST_F(Pools, BriefOfOnePoolByGuid) {
  const auto brief = on_conn([](Tx& tx) { return fetch_pool_brief(tx, "101"); });
  // The result has two levels: the outer one carries a database error, the inner optional says
  // whether a row was found. The message tests the outer level first because error() may be read
  // only when there is no value.
  ASSERT_TRUE(brief && brief->has_value()) << (brief ? "no row" : brief.error().text());
  EXPECT_EQ((*brief)->guid, "101");
  EXPECT_EQ((*brief)->name, "tank");
  EXPECT_EQ((*brief)->lif, "10.1.1.1");  // without its prefix length
  // The fixture's insert does not mention this column, yet the brief gives a definite false and
  // not an absent value.
  EXPECT_EQ((*brief)->consuming, false);
  EXPECT_EQ((*brief)->current_node, 1);

  const auto max = on_conn([](Tx& tx) { return fetch_pool_brief(tx, kMaxGuid); });
  ASSERT_TRUE(max && max->has_value());
  EXPECT_EQ((*max)->guid, kMaxGuid);

  const auto none = on_conn([](Tx& tx) { return fetch_pool_brief(tx, "999"); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // The name is required in a brief, so a NULL there makes the whole read fail with the column's
  // name in the text; it is not reported as a missing row.
  exec("UPDATE storage.pool SET name = NULL WHERE guid = 102");
  const auto nameless = on_conn([](Tx& tx) { return fetch_pool_brief(tx, "102"); });
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().text(), "Type Error: A null value was encountered while decoding \"name\"");
}

// Pool 102 has a NULL current_node and is left out, so three pools give two entries. Keys are guid
// texts, which lets the largest guid appear unchanged.
TEST_F(Pools, CurrentNodesOfServedPoolsOnly) {
  auto map = on_conn([](Tx& tx) { return fetch_pool_current_nodes(tx); });
  ASSERT_TRUE(map) << map.error().text();
  EXPECT_EQ(*map, (std::map<std::string, std::int32_t>{{"101", 1}, {kMaxGuid, 2}}));

  // With no pool on any node the call still succeeds, with an empty map.
  exec("UPDATE storage.pool SET current_node = NULL");
  map = on_conn([](Tx& tx) { return fetch_pool_current_nodes(tx); });
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->empty());
}

// Reads pools as whole rows and checks what the brief hides: prefix lengths stay in the address
// text, and a flag that was never set stays absent instead of turning into false.
TEST_F(Pools, WholeRowsWithTheAddressCastsAndFlags) {
  exec("UPDATE storage.pool SET nvmf_inet = 'fd00::7' WHERE guid = 101");
  // The setters return the number of rows changed. An unknown guid such as 404 is therefore a
  // success with 0, and callers that need the pool to exist must check the count.
  EXPECT_EQ(on_conn([](Tx& tx) { return set_pool_scrubbing(tx, "101", true); }).value(), 1u);
  EXPECT_EQ(on_conn([](Tx& tx) { return set_pool_resilvering(tx, "404", true); }).value(), 0u);
  const auto row = on_conn([](Tx& tx) { return find_pool_by_name(tx, "tank"); });
  ASSERT_TRUE(row && row->has_value()) << (row ? "no row" : row.error().text());
  EXPECT_EQ((*row)->guid, "101");
  // The stored prefix is kept here, while fetch_pool_brief gives the same address as 10.1.1.1.
  EXPECT_EQ((*row)->lif, "10.1.1.1/24");
  EXPECT_EQ((*row)->nvmf_inet, "fd00::7/128");  // ::text keeps the prefix length
  EXPECT_EQ((*row)->disks, 4);
  EXPECT_EQ((*row)->scrubbing, true);
  // Still absent because the resilvering update above was aimed at guid 404 and touched no row.
  EXPECT_FALSE((*row)->resilvering.has_value());
  EXPECT_FALSE(on_conn([](Tx& tx) { return find_pool_by_name(tx, "nope"); })->has_value());

  const auto max = on_conn([](Tx& tx) { return find_pool_by_guid(tx, kMaxGuid); });
  ASSERT_TRUE(max && max->has_value());
  EXPECT_EQ((*max)->name, "edge");
  const auto all = on_conn([](Tx& tx) { return list_pools(tx); });
  ASSERT_TRUE(all && all->size() == 3u);
  EXPECT_EQ(all->back().guid, kMaxGuid);

  // An equality built from the declaration casts its value to inet.
  static const std::string by_lif = [] {
    // The query text is built once and kept static, so the captureless lambda below can name it.
    const Where where[] = {{"lif"}};
    return build_select(kStoragePool, where, {}, true);
  }();
  const auto lif = on_conn([](Tx& tx) { return read_one<StoragePoolRow>(tx, by_lif, "10.1.1.9"); });
  ASSERT_TRUE(lif && lif->has_value()) << (lif ? "no row" : lif.error().text());
  EXPECT_EQ((*lif)->name, "edge");
}

// A pool name alone does not identify a pool. With two pools called 'tank', the node decides which
// guid comes back, and a node that serves neither gets no row.
TEST_F(Pools, APoolByNameOnlyWhereTheNodeServesIt) {
  // The second 'tank' sits on node 2 beside the fixture's one on node 1; the insert succeeds, so
  // names may repeat and a lookup by name only could meet both.
  exec("INSERT INTO storage.pool (guid, name, current_node, disks, redundancy) VALUES (103, 'tank', 2, 1, 0)");
  struct Case {
    const char* name;
    std::int32_t node;
    std::optional<std::string> guid;
  };
  // The last case asks for a pool whose current_node is NULL: it matches no node number, so the
  // answer is empty and not an error.
  const Case cases[] = {{"tank", 1, "101"}, {"tank", 2, "103"}, {"tank", 3, std::nullopt}, {"fast", 1, std::nullopt}};
  for (const auto& c : cases) {
    const auto found = on_conn([&](Tx& tx) { return find_pool_served_by(tx, c.name, c.node); });
    ASSERT_TRUE(found) << found.error().text();
    // Reduces the optional row to an optional guid, so that a missing row compares equal to the
    // nullopt of the case and is never dereferenced.
    EXPECT_EQ(found->has_value() ? std::optional<std::string>((*found)->guid) : std::nullopt, c.guid)
        << c.name << " " << c.node;
  }
}

// The returned count tells a real move from a repeated one, so a caller can see whether anything
// changed.
TEST_F(Pools, SetCurrentNodeOnlyWhenItDiffers) {
  struct Case {
    const char* name;
    const char* pool;
    std::int32_t node;
    std::uint64_t changed;
  };
  // The cases share one table and must run in this order: the first moves 'tank' from 1 to 3, and
  // only because of that does the second find it there and change 0 rows. Moving 'fast' from NULL
  // to 3 counts as a change, which a plain SQL <> would miss, since comparing with NULL is not
  // true.
  const Case cases[] = {
      {"another node", "tank", 3, 1},
      {"the same node", "tank", 3, 0},
      {"a pool without node", "fast", 3, 1},
      {"an unknown pool", "nope", 3, 0},
  };
  for (const auto& c : cases) {
    const auto n = on_conn([&](Tx& tx) { return set_pool_current_node(tx, c.pool, c.node); });
    ASSERT_TRUE(n) << c.name << ": " << n.error().text();
    EXPECT_EQ(*n, c.changed) << c.name;
  }
  // The final state shows that 'edge', named by no case, keeps its node 2.
  EXPECT_EQ(scalar("SELECT string_agg(name || '=' || coalesce(current_node::text, '-'), ',' ORDER BY name) FROM storage.pool"),
            "edge=2,fast=3,tank=3");
}

// One argument serves as either a name or a guid in text form. The value "fast" is no number, so
// the match has to work without failing on it, and the largest guid has to match in full.
TEST_F(Pools, SetCurrentNodeByNameOrGuidText) {
  for (auto [pool, node] : {std::pair{"101", 5}, std::pair{"fast", 6}, std::pair{kMaxGuid, 7}}) {
    const auto n = on_conn([&](Tx& tx) { return set_pool_current_node_by_name_or_guid(tx, pool, node); });
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 1u) << pool;
  }
  // Ordered by guid, the pools are 101, 102 and the largest one, which gives 5, 6 and 7 in the
  // order the loop wrote them.
  EXPECT_EQ(scalar("SELECT string_agg(current_node::text, ',' ORDER BY guid) FROM storage.pool"), "5,6,7");
}

// Separates two ways of processing nothing. An array, a string or a null gives 0 with no event at
// all, while an empty object also gives 0 but leaves a debug message naming the node.
TEST_F(Pools, CapacityPayloadsThatAreNotObjectsProcessNothingSilently) {
  for (const json& payload : {json::array({1, 2}), json("text"), json(nullptr)}) {
    // A fresh capture for each payload, at the lowest level, so that even a trace event would fail
    // the check and events of one payload cannot count against the next.
    ScopedCapture capture(Level::Trace);
    const auto n = on_conn([&](Tx& tx) { return update_pool_capacity_batch(tx, 7, payload); });
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    EXPECT_TRUE(capture.events().empty()) << payload.dump();
  }
  ScopedCapture capture(Level::Debug);
  const auto n = on_conn([&](Tx& tx) { return update_pool_capacity_batch(tx, 7, json::object()); });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(capture.with_message("No pools has been processed from nodeID 7").size(), 1u);
}

// Follows a mixed payload through the batch. Usable entries rewrite their sample's figures and
// time and move the pool to the reporting node; a bad guid or a value that is no object is passed
// over without ending the batch.
TEST_F(Pools, CapacityBatchWritesSamplesAndMovesPoolsToTheReportingNode) {
  ScopedCapture capture(Level::Debug);
  // Numbers may come as JSON integers or as text, so "42" is stored as 42 and "+6" as 6. The
  // fractional 42.5 is no integer and ends up as capacity 0, while avail and used that are missing
  // or unusable become NULL.
  const json payload = {
      {"101", {{"capacity", "42"}, {"avail", 5}, {"used", "+6"}, {"health", "ONLINE"}}},
      {"102", {{"capacity", 42.5}}},
      {kMaxGuid, {{"capacity", 7}, {"used", 18446744073709551615ULL}}},  // used beyond int64: NULL
      {"abc", {{"capacity", 1}}},
      {"103", "not an object"},
  };
  const auto n = on_conn([&](Tx& tx) { return update_pool_capacity_batch(tx, 3, payload); });
  ASSERT_TRUE(n) << n.error().text();
  // Counts 101, 102 and the largest guid. The last one counts although it has no sample row to
  // update; "abc" and "103" do not.
  EXPECT_EQ(*n, 3u);
  // concat_ws drops NULL arguments, so the nullable columns are spelled out as 'null' to keep each
  // figure in its place. The closing t shows that the two-hour-old sample time was renewed.
  EXPECT_EQ(scalar("SELECT string_agg(concat_ws('/', guid, capacity_pct, coalesce(avail::text, 'null'), "
                   "coalesce(used::text, 'null'), ts > now() - interval '1 minute'), ' ' ORDER BY guid) "
                   "FROM storage.pool_capacity"),
            "101/42/5/6/t 102/0/null/null/t");  // the edge pool has no sample row and gets none
  // quote_literal shows an empty string as '' and yields NULL for NULL, which concat_ws would
  // drop. The '' after 'fast' and 'edge' thus proves that a missing health is written as an empty
  // string and not as NULL.
  EXPECT_EQ(scalar("SELECT string_agg(concat_ws('/', name, current_node, quote_literal(health)), ' ' ORDER BY guid) "
                   "FROM storage.pool"),
            "tank/3/'ONLINE' fast/3/'' edge/3/''");
  // The rejected guid is reported once, as a warning that gives the offending character and its
  // position.
  const auto warns = capture.with_message("update_pool_capacity_batch: invalid guid 'abc': invalid character 'a' at position 0");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, Level::Warn);
  EXPECT_EQ(warns[0].target, "nivaro_dedezu_dispatcher::db::entities::storage");
  EXPECT_EQ(capture.with_message("nodeID: 3; pool=101; health=ONLINE").size(), 1u);
}

// Makes the database refuse the middle entry of three. The call returns that error, the entry
// before it stays written and the entry after it is never tried, so a failed batch may be partly
// applied.
TEST_F(Pools, CapacityBatchStopsAtTheFirstDatabaseErrorKeepingEarlierEntries) {
  // The trigger fires only for pool 102, so the entry for 101 passes unhindered. Despite its name
  // the function is not in the pg_temp schema; it would outlive this test if it were not dropped.
  exec(R"(
    CREATE OR REPLACE FUNCTION pg_temp_refuse() RETURNS trigger LANGUAGE plpgsql AS
      $$ BEGIN RAISE EXCEPTION 'capacity refused'; END $$;
    CREATE TRIGGER refuse_102 BEFORE UPDATE ON storage.pool_capacity FOR EACH ROW
      WHEN (OLD.guid = 102) EXECUTE FUNCTION pg_temp_refuse();
  )");
  // A json object keeps its keys in text order, so the entries run as 101, 102 and then the
  // largest guid, whatever the order written here.
  const json payload = {{"101", {{"capacity", 50}}}, {"102", {{"capacity", 60}}}, {kMaxGuid, {{"capacity", 70}}}};
  const auto n = on_conn([&](Tx& tx) { return update_pool_capacity_batch(tx, 9, payload); });
  // Dropped before the first assertion, because a failing ASSERT leaves the test at once and the
  // trigger would then stay behind for later tests.
  exec("DROP TRIGGER refuse_102 ON storage.pool_capacity; DROP FUNCTION pg_temp_refuse()");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "Execution Error: error returned from database: capacity refused");
  EXPECT_EQ(scalar("SELECT string_agg(concat_ws('/', guid, capacity_pct), ' ' ORDER BY guid) FROM storage.pool_capacity"),
            "101/50 102/20");
  // Pool 101 has moved to node 9. Pool 102 still has no node, so its failed capacity update did
  // not move it either, and 'edge' keeps node 2 because the batch had already stopped.
  EXPECT_EQ(scalar("SELECT string_agg(coalesce(current_node::text, '-'), ',' ORDER BY guid) FROM storage.pool"),
            "9,-,2");
}

// Each machine in the payload may carry "snap", whose sizes go to volsize of the snapshot's
// dataset, and "top", whose figures go to the three usedby columns. Datasets are found by the guid
// inside the entry, not by the machine's name.
TEST_F(Pools, SnapshotSizesAndDatasetSpace) {
  exec(R"(
    INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES
      (201, 'tank/vm1', 101, 1, NULL), (202, 'tank/vm1@a', 101, 2, 0),
      (18446744073709551615, 'tank/vm1@b', 101, 2, 0), (203, 'tank/vm2', 101, 1, NULL);
  )");
  ScopedCapture capture(Level::Debug);
  // Guids are accepted as text or as numbers up to 2^64 - 1. Snapshot "c" has a boolean guid,
  // "vm3" a guid that is no number and "vm4" a value that is no object; none of them writes
  // anything, and none makes the call fail.
  const json payload = {
      {"vm1",
       {{"snap",
         {{"a", {{"guid", "202"}, {"size", 1024}}},
          {"b", {{"guid", 18446744073709551615ULL}, {"size", "2048"}}},
          {"c", {{"guid", true}, {"size", 1}}}}},
        {"top", {{"guid", "201"}, {"dataset", 10}, {"children", "20"}, {"snapshots", 30}}}}},
      {"vm2", {{"top", {{"guid", 203}, {"dataset", 5}}}}},
      {"vm3", {{"top", {{"guid", "x"}, {"dataset", 5}}}}},
      {"vm4", 17},
  };
  const auto r = on_conn([&](Tx& tx) { return update_vm_snapshot_sizes(tx, 4, payload); });
  ASSERT_TRUE(r) << r.error().text();
  // Dataset 201 gets 10, 20 and 30 from "top" and keeps its NULL volsize. Dataset 203 was sent
  // only "dataset", so its other two columns stay NULL, shown as '-'.
  EXPECT_EQ(scalar("SELECT string_agg(concat_ws('/', guid, coalesce(volsize::text, '-'), coalesce(usedbydataset::text, '-'), "
                   "coalesce(usedbychildren::text, '-'), coalesce(usedbysnapshots::text, '-')), ' ' ORDER BY guid) "
                   "FROM storage.dataset"),
            "201/-/10/20/30 202/1024/-/-/- 203/-/5/-/- 18446744073709551615/2048/-/-/-");
  // Snapshots "a" and "b" make up the 2; "c" is not counted.
  EXPECT_EQ(capture.with_message("nodeID: 4; 2 snapshots of 1 datasets has been processed").size(), 1u);
  // The brackets are empty because a boolean guid yields an empty guid text, yet the snapshot is
  // still logged with its size of 1.
  EXPECT_EQ(capture.with_message("nodeId: 4; snap c: 1 ()").size(), 1u);
  EXPECT_EQ(capture.with_message("Starting to process").size(), 1u);
}

// Checks the payload readers directly; no fixture and no database are needed. Unusable input gives
// an absent value or an empty string, never an exception.
TEST(PayloadReaders, LenientNumbersGuidTextsAndDecimals) {
  const json o = {{"i", -5},        {"u", 9223372036854775807ULL}, {"big", 9223372036854775808ULL},
                  {"f", 1.5},       {"s", "+12"},                  {"neg", "-3"},
                  {"bad", "1e3"},   {"pm", "+-1"},                 {"n", nullptr},
                  {"g", 18446744073709551615ULL}};
  EXPECT_EQ(json_lenient_i64(o, "i"), -5);
  // 9223372036854775807 is the largest signed 64-bit value and still fits. One more, as in "big",
  // is refused instead of wrapping round to a negative number.
  EXPECT_EQ(json_lenient_i64(o, "u"), 9223372036854775807LL);
  EXPECT_EQ(json_lenient_i64(o, "big"), std::nullopt);
  // A fraction is refused, not rounded or cut to 1.
  EXPECT_EQ(json_lenient_i64(o, "f"), std::nullopt);
  // Text may carry one leading sign, plus or minus. An exponent as in "1e3" or two signs as in
  // "+-1" make the whole text unusable; no leading part of it is taken.
  EXPECT_EQ(json_lenient_i64(o, "s"), 12);
  EXPECT_EQ(json_lenient_i64(o, "neg"), -3);
  EXPECT_EQ(json_lenient_i64(o, "bad"), std::nullopt);
  EXPECT_EQ(json_lenient_i64(o, "pm"), std::nullopt);
  EXPECT_EQ(json_lenient_i64(o, "n"), std::nullopt);
  // A missing key reads the same as a null, so callers cannot tell the two apart.
  EXPECT_EQ(json_lenient_i64(o, "missing"), std::nullopt);
  // Guids go beyond the signed range, so this reader prints the integer as it stands where
  // json_lenient_i64 would give nothing. It does not check the sign either: -5 becomes "-5".
  EXPECT_EQ(json_guid_text(o, "g"), kMaxGuid);
  EXPECT_EQ(json_guid_text(o, "i"), "-5");
  // A value of an unfit type gives an empty text, which callers must treat as "no guid".
  EXPECT_EQ(json_guid_text(o, "f"), "");
  // A decimal is an optional sign, digits and, if there is a point, at least one digit after it.
  // Hence "1." fails, as do an empty text and an exponent.
  EXPECT_TRUE(parse_decimal("123"));
  EXPECT_TRUE(parse_decimal("-1.5"));
  EXPECT_FALSE(parse_decimal(""));
  EXPECT_FALSE(parse_decimal("1."));
  EXPECT_FALSE(parse_decimal("1e5"));
}

// Sets up three datasets on two pool guids. Pool 101 is served by node 2, while dataset 303 names
// pool 999, which has no row, so a lookup that joins the pool finds nothing for it.
class Datasets : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    exec(R"(
      DELETE FROM vm.disk_assignment; DELETE FROM storage.dataset; DELETE FROM storage.pool_capacity;
      DELETE FROM storage.physical_disk; DELETE FROM storage.pool;
      INSERT INTO storage.pool (guid, name, current_node, disks, redundancy) VALUES (101, 'tank', 2, 1, 0);
      INSERT INTO storage.dataset (guid, name, pool, type) VALUES
        (301, 'tank/disk0', 101, 3), (302, 'tank/disk1', 101, 3), (303, 'gone/disk', 999, 3);
    )");
  }
  // Gives a machine one disk in slot 0. The vdc is pasted in as SQL text, so "5" becomes a number
  // and "NULL" a real NULL, which an int parameter could not express. ON CONFLICT applies only to
  // the machine; a conflicting disk assignment would still raise an error.
  static void vm_with_disk(int vm, const char* vdc, int disk_guid) {
    exec(fmt::format("INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool) "
                     "VALUES ({0}, {1}, 'vm{0}', 1, 1, 1, 1, 101) ON CONFLICT DO NOTHING; "
                     "INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES ({0}, {2}, 0)",
                     vm, vdc, disk_guid));
  }
};

// A location is the dataset with its pool's node and one vdc taken from the machines that use it.
// Where several machines share the disk, the smallest vdc wins, so the answer does not depend on
// row order.
TEST_F(Datasets, LocationNamesTheServingNodeAndTheSmallestTenant) {
  exec("INSERT INTO management.vdc (id, name) VALUES (3, 'c'), (4, 'd'), (5, 'e') ON CONFLICT DO NOTHING");
  vm_with_disk(9001, "5", 301);
  // Disk 301 is shared by vdc 5 and vdc 3, inserted larger first, so picking the first row would
  // give 5 and not the expected 3. For disk 302 the NULL is passed over and 4 remains.
  vm_with_disk(9002, "3", 301);
  vm_with_disk(9003, "NULL", 302);
  vm_with_disk(9004, "4", 302);
  struct Case {
    const char* guid;
    bool found;
    std::optional<std::int32_t> vdc;
  };
  // The two empty cases differ in cause: 303 exists but its pool does not, and 404 is no dataset
  // at all. Both come back as success without a row.
  const Case cases[] = {{"301", true, 3}, {"302", true, 4}, {"303", false, {}}, {"404", false, {}}};
  for (const auto& c : cases) {
    const auto loc = on_conn([&](Tx& tx) { return fetch_dataset_location(tx, c.guid); });
    ASSERT_TRUE(loc) << loc.error().text();
    ASSERT_EQ(loc->has_value(), c.found) << c.guid;
    // A case without a row has nothing to dereference below.
    if (!c.found) continue;
    EXPECT_EQ((*loc)->current_node, 2);
    EXPECT_EQ((*loc)->vdc, c.vdc) << c.guid;
  }
  // A dataset that no machine uses still has a location; only its vdc is absent. The machines must
  // therefore be joined in a way that keeps unmatched datasets.
  exec("INSERT INTO storage.dataset (guid, name, pool, type) VALUES (304, 'tank/free', 101, 3)");
  const auto free = on_conn([&](Tx& tx) { return fetch_dataset_location(tx, "304"); });
  ASSERT_TRUE(free && free->has_value());
  EXPECT_EQ((*free)->name, "tank/free");
  EXPECT_FALSE((*free)->vdc.has_value());
  // Assignments go before the machines they refer to. The fixture clears assignments but not
  // machines, so the four machines are removed here.
  exec("DELETE FROM vm.disk_assignment; DELETE FROM vm.machine WHERE id BETWEEN 9001 AND 9004");
}

// Reads datasets whole, with NULL columns as absent values, and lists those of one vdc filtered by
// type.
TEST_F(Datasets, WholeRowsAbsentColumnsAbsent) {
  // Two of the three datasets get vdc 5; 303 stays without one and must not show up in the list.
  exec("UPDATE storage.dataset SET vdc = 5 WHERE guid IN (301, 302)");
  const auto row = on_conn([](Tx& tx) { return find_dataset_by_guid(tx, "301"); });
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->name, "tank/disk0");
  EXPECT_EQ((*row)->pool, "101");
  EXPECT_EQ((*row)->type, kDatasetTypeVmDisk);
  EXPECT_EQ((*row)->sds, false);  // the column's default
  EXPECT_FALSE((*row)->volsize.has_value());
  EXPECT_FALSE(on_conn([](Tx& tx) { return find_dataset_by_guid(tx, "404"); })->has_value());
  const auto of_vdc = on_conn([](Tx& tx) { return list_datasets_of_vdc(tx, 5, kDatasetTypeVmDisk); });
  ASSERT_TRUE(of_vdc) << of_vdc.error().text();
  ASSERT_EQ(of_vdc->size(), 2u);
  EXPECT_EQ((*of_vdc)[1].guid, "302");
  // The same vdc with another type gives an empty list, so both conditions have to hold.
  EXPECT_TRUE(on_conn([](Tx& tx) { return list_datasets_of_vdc(tx, 5, kDatasetTypeSnapshot); })->empty());
}

// Sets up disks that clash on purpose: 'da1' at index 1 exists on nodes 1 and 2, so a device or a
// slot identifies a disk only together with its node. S2 has a NULL ctl_serial, which the queries
// read as not online.
class Disks : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    exec(R"(
      DELETE FROM storage.physical_disk;
      INSERT INTO storage.physical_disk (model, serial, size, device, dev_index, enclosure_id, node_id, status, ctl_serial)
      VALUES ('M1', 'S1', 100, 'da1', 1, 'enc0', 1, 1, 'ctl-1'),
             ('M1', 'S2', 100, 'da2', 2, 'enc0', 1, 1, NULL),
             ('M2', 'S3', 200, 'da1', 1, 'enc9', 2, 1, 'ctl-3');
    )");
  }
};

// Names are matched exactly: "SPARE" gives 2 while "spare" gives nothing. An unknown or empty name
// is a success without an id, so the caller has to decide what that means.
TEST_F(Disks, RolesComeFromTheDictionaryByExactName) {
  struct Case {
    const char* role;
    std::optional<std::int32_t> id;
  };
  const Case cases[] = {{"SPARE", 2}, {"ZFS-POOL", 1}, {"spare", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) {
    const auto id = on_conn([&](Tx& tx) { return resolve_lifecycle_id(tx, c.role); });
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(*id, c.id) << c.role;
  }
  const auto status = on_conn([](Tx& tx) { return resolve_status_id(tx, "Unknown"); });
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 6);
}

// The role id and the spare flag are written together, so leaving the spare role also clears the
// flag.
TEST_F(Disks, SpareFlagFollowsTheLastRoleSet) {
  // Takes the steps a caller has to take: resolve the name to an id, pass on a lookup error, then
  // update by model and serial with a flag derived from the role's name.
  auto set_role = [&](const char* role) {
    return on_conn([&](Tx& tx) -> ndd::Result<std::uint64_t, DbError> {
      auto id = resolve_lifecycle_id(tx, role);
      if (!id) return ndd::unexpected(id.error());
      return update_disk_role(tx, *id, std::string_view(role) == kDiskRoleSpare, "M1", "S1");
    });
  };
  ASSERT_EQ(set_role("SPARE").value(), 1u);
  // Joining a boolean with || gives 'true' or 'false', unlike concat_ws elsewhere in these tests,
  // which gives 't' or 'f'.
  EXPECT_EQ(scalar("SELECT lifecycle || '/' || spare_magic FROM storage.physical_disk WHERE serial = 'S1'"), "2/true");
  ASSERT_EQ(set_role("ZFS-POOL").value(), 1u);
  EXPECT_EQ(scalar("SELECT lifecycle || '/' || spare_magic FROM storage.physical_disk WHERE serial = 'S1'"), "1/false");
  // A disk with an unknown model and serial is no error; the count of 0 is the only sign.
  const auto none = on_conn([](Tx& tx) { return update_disk_role(tx, 1, false, "M9", "S9"); });
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

// The online mark is the ctl_serial column. The test clears and sets it through two different
// keys, then checks which lookups are bound to a node and which search the whole cluster.
TEST_F(Disks, OnlineMarksAndLookups) {
  // Cleared by key: the global lookup no longer finds it.
  ASSERT_EQ(on_conn([](Tx& tx) { return update_disk_online_by_key(tx, std::nullopt, "M2", "S3"); }).value(), 1u);
  EXPECT_EQ(scalar("SELECT coalesce(ctl_serial, 'NULL') FROM storage.physical_disk WHERE serial = 'S3'"), "NULL");
  auto global = on_conn([](Tx& tx) { return fetch_disk_identity_by_ctl_serial_global(tx, "ctl-3"); });
  ASSERT_TRUE(global);
  EXPECT_FALSE(global->has_value());

  // Set by device on its node only.
  EXPECT_EQ(on_conn([](Tx& tx) { return update_disk_online_by_device(tx, "ctl-2", 1, "da2"); }).value(), 1u);
  // Node 1 has no disk at 'da7', so nothing is marked and the count is 0.
  EXPECT_EQ(on_conn([](Tx& tx) { return update_disk_online_by_device(tx, "ctl-x", 1, "da7"); }).value(), 0u);

  auto by_device = on_conn([](Tx& tx) { return fetch_disk_identity_by_device(tx, 2, "da2"); });
  ASSERT_TRUE(by_device);
  EXPECT_FALSE(by_device->has_value()) << "da2 exists, but on node 1";
  by_device = on_conn([](Tx& tx) { return fetch_disk_identity_by_device(tx, 1, "da2"); });
  ASSERT_TRUE(by_device && by_device->has_value());
  EXPECT_EQ((*by_device)->serial, "S2");
  // The mark written by device a few steps earlier is what this lookup reads back.
  EXPECT_EQ((*by_device)->ctl_serial, "ctl-2");
  EXPECT_EQ((*by_device)->enclosure_id, "enc0");
  // The insert set neither column. The spare flag is a plain bool and reads false, while the
  // lifecycle is optional and stays absent.
  EXPECT_FALSE((*by_device)->spare_magic);
  EXPECT_FALSE((*by_device)->lifecycle.has_value());

  auto by_mark = on_conn([](Tx& tx) { return fetch_disk_identity_by_node_ctl_serial(tx, 1, "ctl-1"); });
  ASSERT_TRUE(by_mark && by_mark->has_value());
  EXPECT_EQ((*by_mark)->serial, "S1");
  // The mark exists, but on node 1. The node-bound lookup must not return it for node 2, whereas
  // the global one below finds it and reports its node.
  by_mark = on_conn([](Tx& tx) { return fetch_disk_identity_by_node_ctl_serial(tx, 2, "ctl-1"); });
  ASSERT_TRUE(by_mark);
  EXPECT_FALSE(by_mark->has_value());
  global = on_conn([](Tx& tx) { return fetch_disk_identity_by_ctl_serial_global(tx, "ctl-1"); });
  ASSERT_TRUE(global && global->has_value());
  EXPECT_EQ((*global)->node_id, 1);
  const auto by_serial = on_conn([](Tx& tx) { return fetch_disk_identity_by_serial(tx, "S3"); });
  ASSERT_TRUE(by_serial && by_serial->has_value());
  EXPECT_EQ((*by_serial)->model, "M2");
}

// Status is updated by model and serial, LEDs by node, slot and enclosure. Only S2 at node 1, slot
// 2, enc0 matches the LED call; naming enc9 for the same slot changes nothing.
TEST_F(Disks, StatusAndLedsOfOneSlot) {
  EXPECT_EQ(on_conn([](Tx& tx) { return update_disk_status_by_key(tx, 2, "M1", "S1"); }).value(), 1u);
  // Ages every disk after the status update, so a recent last_seen at the end can come only from
  // the LED call.
  exec("UPDATE storage.physical_disk SET last_seen = now() - interval '1 day'");
  EXPECT_EQ(on_conn([](Tx& tx) { return sync_disk_leds(tx, true, false, 1, 2, "enc0"); }).value(), 1u);
  EXPECT_EQ(on_conn([](Tx& tx) { return sync_disk_leds(tx, true, true, 1, 2, "enc9"); }).value(), 0u);
  // concat_ws leaves out LED columns that are NULL, so S1 and S3 show serial, status and freshness
  // only. S2 reads as status 1, locate on, fault off, seen just now.
  EXPECT_EQ(scalar("SELECT string_agg(concat_ws('/', serial, status, led_uid, led_fault, last_seen > now() - interval "
                   "'1 minute'), ' ' ORDER BY serial) FROM storage.physical_disk"),
            "S1/2/f S2/1/t/f/t S3/1/f");
}

// A NULL in a required column has to surface as an error that names the column, not as a default
// value or a missing disk.
TEST_F(Disks, RequiredNullFailsTheDecode) {
  // The column refuses NULL by its constraint, which has to be lifted to create such a row.
  exec("ALTER TABLE storage.physical_disk ALTER COLUMN status DROP NOT NULL; "
       "UPDATE storage.physical_disk SET status = NULL WHERE serial = 'S1'");
  const auto row = on_conn([](Tx& tx) { return fetch_disk_identity_by_serial(tx, "S1"); });
  // The value is repaired before the constraint returns, since SET NOT NULL fails while a NULL
  // remains. Both happen ahead of the assertions, which could otherwise leave the changed table to
  // later tests.
  exec("UPDATE storage.physical_disk SET status = 1 WHERE serial = 'S1'; "
       "ALTER TABLE storage.physical_disk ALTER COLUMN status SET NOT NULL");
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().text(), "Type Error: A null value was encountered while decoding \"status\"");
}

// A node can clear only marks of its own disks: the request for node 2 leaves the mark of S1 in
// place, and the one for node 1 clears it.
TEST_F(Disks, ClearingAnOnlineMarkByItsSerialStaysOnTheNode) {
  EXPECT_EQ(on_conn([](Tx& tx) { return clear_disk_online_by_ctl_serial(tx, 2, "ctl-1"); }).value(), 0u)
      << "ctl-1 is online on node 1";
  EXPECT_EQ(on_conn([](Tx& tx) { return clear_disk_online_by_ctl_serial(tx, 1, "ctl-1"); }).value(), 1u);
  // S2 shows NULL because the fixture never marked it, so only S1 has changed.
  EXPECT_EQ(scalar("SELECT string_agg(concat_ws('/', serial, coalesce(ctl_serial, 'NULL')), ' ' ORDER BY serial) "
                   "FROM storage.physical_disk"),
            "S1/NULL S2/NULL S3/ctl-3");
}

// An enclosure is found through a disk: node and slot select the disk, its enclosure_id has to
// match an enclosure of that same node, and that enclosure has to have the given device.
TEST_F(Disks, EnclosureOfASlotOnlyWithAKnownDiskOfTheSameNode) {
  // The id enc9 is used on both nodes with different devices, so a join on the id without the node
  // would give wrong matches.
  exec(R"(
    DELETE FROM storage.enclosure;
    INSERT INTO storage.enclosure (id, node_id, name, device) VALUES ('enc0', 1, 'e0', '/dev/ses0'),
      ('enc9', 1, 'e9', '/dev/ses9'), ('enc9', 2, 'e9', '/dev/ses4');
  )");
  struct Case {
    std::int32_t node;
    std::int64_t slot;
    const char* device;
    std::optional<std::string> enclosure;
  };
  const Case cases[] = {
      {1, 2, "/dev/ses0", "enc0"},
      {1, 2, "/dev/ses9", std::nullopt},  // the disk sits in enc0
      {1, 7, "/dev/ses0", std::nullopt},  // no disk in that slot
      {2, 1, "/dev/ses4", "enc9"},
      {2, 1, "/dev/ses9", std::nullopt},  // that device is node 1's enclosure
  };
  for (const auto& c : cases) {
    const auto found = on_conn([&](Tx& tx) { return find_enclosure_id(tx, c.node, c.slot, c.device); });
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, c.enclosure) << c.node << " " << c.slot << " " << c.device;
  }
}

// The expected size is counted from the table, so new dictionary rows do not break the test; only
// the pair 1 and "OK" is fixed.
TEST_F(Disks, StatusDictionaryWhole) {
  const auto names = on_conn([](Tx& tx) { return fetch_disk_status_map(tx); });
  ASSERT_TRUE(names) << names.error().text();
  ASSERT_FALSE(names->empty());
  EXPECT_EQ(static_cast<std::size_t>(std::stoul(scalar("SELECT count(*) FROM storage.disk_status_map"))), names->size());
  EXPECT_TRUE(std::ranges::any_of(*names, [](const auto& r) { return r.id == 1 && r.name == "OK"; }));
}

// The list joins each disk to its enclosure and pool without dropping disks that have neither. S1
// has every joined value, S3 none.
TEST_F(Disks, ListWithEnclosurePoolAndTimes) {
  // S0 is inserted last but has index 0 on node 1, so it comes first only if the list sorts by
  // node and slot. Both vdev guids are above the signed 64-bit range and must come back as text.
  exec(R"(
    DELETE FROM storage.pool; DELETE FROM storage.enclosure;
    INSERT INTO storage.pool (guid, name, current_node, disks, redundancy) VALUES (18446744073709551615, 'tank', 1, 1, 0);
    INSERT INTO storage.enclosure (id, node_id, name, device) VALUES ('enc0', 1, 'e0', '/dev/ses0');
    UPDATE storage.physical_disk SET vdev_guid = 18446744073709551614, vdev_pool_guid = 18446744073709551615,
      vdev_pool_name = 'tank', lifecycle = 1, led_uid = true, led_fault = false,
      created = to_timestamp(1700000000), last_seen = to_timestamp(1700000100) WHERE serial = 'S1';
    INSERT INTO storage.physical_disk (model, serial, size, device, dev_index, enclosure_id, node_id, status)
      VALUES ('M0', 'S0', 50, 'da0', 0, 'enc0', 1, 2);
  )");
  const auto rows = on_conn([](Tx& tx) { return list_physical_disks(tx); });
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 4u);
  std::vector<std::string> order;
  for (const auto& r : *rows) order.push_back(r.serial);
  EXPECT_EQ(order, (std::vector<std::string>{"S0", "S1", "S2", "S3"})) << "by node, then slot";
  const auto& s1 = (*rows)[1];
  EXPECT_EQ(s1.node_id, 1);
  EXPECT_EQ(s1.enclosure_id, "enc0");
  EXPECT_EQ(s1.enclosure_device, "/dev/ses0");
  EXPECT_EQ(s1.device_index, 1);
  EXPECT_EQ(s1.vdev_guid, "18446744073709551614");
  EXPECT_EQ(s1.vdev_pool_guid, kMaxGuid);
  EXPECT_EQ(s1.vdev_pool_name, "tank");
  EXPECT_EQ(s1.pool_name, "tank");
  EXPECT_EQ(s1.lifecycle, 1);
  // Follows the ctl_serial column: S1 carries 'ctl-1' and counts as online, S2 has NULL and does
  // not.
  EXPECT_TRUE(s1.online_in_cluster);
  EXPECT_EQ(s1.led_locate, true);
  EXPECT_EQ(s1.led_fault, false);
  // Times come back as whole seconds since 1970, the same numbers that to_timestamp was given.
  EXPECT_EQ(s1.created, 1700000000);
  EXPECT_EQ(s1.last_seen, 1700000100);
  const auto& s3 = (*rows)[3];
  EXPECT_EQ(s3.enclosure_id, std::nullopt) << "enc9 is no enclosure of node 2";
  EXPECT_EQ(s3.enclosure_device, std::nullopt);
  EXPECT_EQ(s3.pool_name, std::nullopt);
  EXPECT_FALSE((*rows)[2].online_in_cluster);
  EXPECT_EQ((*rows)[2].led_locate, std::nullopt);
}

// Times after 2038 do not fit 32 bits: the list reads them whole.
TEST_F(Disks, ListReadsTimesAfter2038) {
  // Both values exceed 2147483647, the largest signed 32-bit number. They differ by one second, so
  // swapped columns would show as well.
  exec("UPDATE storage.physical_disk SET created = to_timestamp(2208988800), last_seen = to_timestamp(2208988801) "
       "WHERE serial = 'S1'");
  const auto rows = on_conn([](Tx& tx) { return list_physical_disks(tx); });
  ASSERT_TRUE(rows) << rows.error().text();
  const auto s1 = std::ranges::find(*rows, std::string("S1"), &PdListRow::serial);
  ASSERT_NE(s1, rows->end());
  EXPECT_EQ(s1->created, 2208988800);
  EXPECT_EQ(s1->last_seen, 2208988801);
}

// One bad row makes the whole list fail instead of being skipped, so a caller never takes a
// shortened list for a complete one.
TEST_F(Disks, ListFailsWholeOnAnUndecodableRow) {
  exec("ALTER TABLE storage.physical_disk ALTER COLUMN status DROP NOT NULL; "
       "UPDATE storage.physical_disk SET status = NULL WHERE serial = 'S2'");
  const auto rows = on_conn([](Tx& tx) { return list_physical_disks(tx); });
  // As in the single-row test, value and constraint are restored before anything is asserted.
  exec("UPDATE storage.physical_disk SET status = 1 WHERE serial = 'S2'; "
       "ALTER TABLE storage.physical_disk ALTER COLUMN status SET NOT NULL");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text(), "Type Error: A null value was encountered while decoding \"status\"");
}

// Adds no rows of its own, so the test begins with the boot media that are seeded in the database.
class BootMedia : public StoreTest {};

TEST_F(BootMedia, EveryRowOrNone) {
  auto all = on_conn([](Tx& tx) { return list_boot_media(tx); });
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 1u);  // the seeded "none"
  EXPECT_EQ((*all)[0].id, 0);
  EXPECT_EQ((*all)[0].name, "none");

  exec("INSERT INTO storage.boot_media (id, name, src) VALUES (5, 'iso', '/iso/a.iso')");
  all = on_conn([](Tx& tx) { return list_boot_media(tx); });
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);

  // This removes the seeded row too. An empty table is a success with an empty list.
  exec("DELETE FROM storage.boot_media");
  all = on_conn([](Tx& tx) { return list_boot_media(tx); });
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

}  // namespace

namespace {

// The usable size multiplies before it divides, a pool without disks has none (and fails nothing),
// and the provisioned sum counts whether or not the pool has a capacity sample.
TEST_F(Pools, DetailedMapFigures) {
  // Replaces the fixture's rows with one pool per special case. Usable size is size * (disks -
  // redundancy) / disks, so 3000 with 3 disks and redundancy 1 gives 2000. For 'huge' the product
  // is 9e18 * 2 = 1.8e19, beyond the signed 64-bit limit of about 9.22e18, although the result of
  // 6e18 fits; the multiplication needs a wider type.
  exec(R"(
    DELETE FROM storage.pool_capacity; DELETE FROM storage.dataset; DELETE FROM storage.pool;
    INSERT INTO storage.pool (guid, name, size, current_node, health, lif, disks, redundancy, consuming, scrubbing,
                              resilvering) VALUES
      (201, 'p75', 3000, 1, 'ONLINE', '10.1.1.1/24', 3, 1, true, NULL, false),
      (202, 'p100', 3000, 1, NULL, NULL, 3, 1, false, true, NULL),
      (203, 'p150', 3000, 2, NULL, NULL, 3, 1, false, NULL, NULL),
      (204, 'nodisks', 3000, NULL, NULL, NULL, 0, 0, false, NULL, NULL),
      (205, 'nosample', 1000, NULL, NULL, NULL, 2, 0, false, NULL, NULL),
      (206, 'huge', 9000000000000000000, NULL, NULL, NULL, 3, 1, false, NULL, NULL),
      (207, 'empty', 1000, NULL, NULL, NULL, 1, 0, false, NULL, NULL);
    INSERT INTO storage.pool_capacity (guid, capacity_pct, ts, used, avail) VALUES
      (201, 25, now(), 500, 1500), (202, 50, now(), 1000, 1000), (204, 5, now(), 10, 20), (206, 1, now(), 0, 0);
    INSERT INTO storage.dataset (guid, name, pool, volsize) VALUES
      (1, 'a', 201, 1500), (2, 'b', 202, 2000), (3, 'c', 203, 1000), (4, 'd', 203, 1999), (5, 'e', 204, 100),
      (6, 'f', 205, 700), (7, 'g', 206, 3000000000000000000);
  )");
  const auto rows = on_conn([](Tx& tx) { return fetch_pools_detailed_map(tx); });
  ASSERT_TRUE(rows) << rows.error().text();

  using I64 = std::optional<std::int64_t>;
  using I32 = std::optional<std::int32_t>;
  // Free is usable size minus used, not the sample's avail: pool 206 has avail 0 but 6e18 free.
  // Without a sample, used and free are absent. The percentage is rounded: 1000 + 1999 = 2999 of
  // 2000 is 149.95, hence 150. Pool 204 has no usable size and reports 0 percent, and pool 207 has
  // no datasets and provisions 0, not NULL.
  const struct {
    const char* guid;
    I64 size_raw, size, used, free;
    std::int64_t provisioned;
    I32 provisioned_pct;
  } kCases[] = {
      {"201", 3000, 2000, 500, 1500, 1500, 75},
      {"202", 3000, 2000, 1000, 1000, 2000, 100},
      {"203", 3000, 2000, std::nullopt, std::nullopt, 2999, 150},
      {"204", 3000, std::nullopt, 10, std::nullopt, 100, 0},
      {"205", 1000, 1000, std::nullopt, std::nullopt, 700, 70},
      {"206", 9000000000000000000, 6000000000000000000, 0, 6000000000000000000, 3000000000000000000, 50},
      {"207", 1000, 1000, std::nullopt, std::nullopt, 0, 0},
  };
  // Equal counts, together with finding each guid below, rule out extra rows, such as pool 203
  // appearing twice for its two datasets.
  ASSERT_EQ(rows->size(), std::size(kCases));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.guid);
    // Looked up by guid, so the test does not depend on the order of the rows.
    const auto row = std::ranges::find(*rows, std::string(c.guid), &PoolDetailedRow::guid);
    ASSERT_NE(row, rows->end());
    EXPECT_EQ(row->size_raw, c.size_raw);
    EXPECT_EQ(row->size, c.size);
    EXPECT_EQ(row->used, c.used);
    EXPECT_EQ(row->free, c.free);
    EXPECT_EQ(row->provisioned, c.provisioned);
    EXPECT_EQ(row->provisioned_pct, c.provisioned_pct);
  }
  // Needs no end check, since the loop has already asserted that 201 is present.
  const auto first = std::ranges::find(*rows, std::string("201"), &PoolDetailedRow::guid);
  EXPECT_EQ(first->name, "p75");
  EXPECT_EQ(first->capacity_pct, 25);
  EXPECT_EQ(first->node_id, 1);
  EXPECT_EQ(first->health, "ONLINE");
  // The address comes without its prefix here, as in the brief and unlike the whole pool row.
  EXPECT_EQ(first->lif, "10.1.1.1");
  EXPECT_EQ(first->consuming, true);
  // A NULL flag stays absent and is kept apart from the explicit false of resilvering.
  EXPECT_EQ(first->scrubbing, std::nullopt);
  EXPECT_EQ(first->resilvering, false);
}

}  // namespace
