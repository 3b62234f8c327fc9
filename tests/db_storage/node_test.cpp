// Node records, the RAM check before a VM start, the configuration catalogue, the cluster totals
// and the software inventory.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/entities/node/cluster_totals.hpp"
#include "db/entities/node/config_catalog.hpp"
#include "db/entities/node/node.hpp"
#include "db/entities/node/ram_check.hpp"
#include "db/entities/node/software_inventory.hpp"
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

// Starts without nodes or device events, so the tests choose their own ids and can check exact
// counts.
class Nodes : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    exec("DELETE FROM node.node; DELETE FROM node.devd_events");
  }
};

TEST_F(Nodes, FoundByTheirOwnIdsWhateverTheCount) {
  EXPECT_EQ(on_conn([](Tx& tx) { return count_nodes(tx); }).value(), 0);
  // Both ids are larger than the number of rows, so a lookup that ran from 1 to the count would
  // miss them.
  exec("INSERT INTO node.node (id, hostname, publicnet_inet) VALUES (5, 'n5', '192.0.2.5/24'), (12, NULL, '192.0.2.12')");
  EXPECT_EQ(on_conn([](Tx& tx) { return count_nodes(tx); }).value(), 2);

  const auto n12 = on_conn([](Tx& tx) { return find_node_by_id(tx, 12); });
  // There are two layers to check: the outer result says that the query worked, the inner optional
  // that a row was found.
  ASSERT_TRUE(n12 && n12->has_value()) << "node 12 exists although only two nodes do";
  EXPECT_FALSE((*n12)->hostname.has_value());
  EXPECT_EQ((*n12)->publicnet_inet, "192.0.2.12");
  const auto n5 = on_conn([](Tx& tx) { return find_node_by_id(tx, 5); });
  ASSERT_TRUE(n5 && n5->has_value());
  EXPECT_EQ((*n5)->hostname, "n5");
  // The address is returned as text with its prefix length, and a single host such as node 12
  // shows none.
  EXPECT_EQ((*n5)->publicnet_inet, "192.0.2.5/24");
  // 1 and 2 lie within the count and 6 lies between the existing ids. A missing node is an empty
  // optional, not an error.
  for (int missing : {1, 2, 6}) {
    const auto none = on_conn([&](Tx& tx) { return find_node_by_id(tx, missing); });
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value()) << missing;
  }
}

TEST_F(Nodes, RequiredAddressNullIsATypeError) {
  // The column normally forbids NULL, so the constraint is lifted for the one row this test needs.
  exec("ALTER TABLE node.node ALTER COLUMN publicnet_inet DROP NOT NULL; "
       "INSERT INTO node.node (id, hostname, publicnet_inet) VALUES (1, 'n1', NULL)");
  const auto row = on_conn([](Tx& tx) { return find_node_by_id(tx, 1); });
  // The row goes first, because PostgreSQL refuses SET NOT NULL while a NULL is present. Both
  // happen before the assertions, so an early return leaves the table as it was.
  exec("DELETE FROM node.node; ALTER TABLE node.node ALTER COLUMN publicnet_inet SET NOT NULL");
  ASSERT_FALSE(row);
  // The NULL is reported as an error that names the column, and not turned into an empty address.
  EXPECT_EQ(row.error().text(), "Type Error: A null value was encountered while decoding \"publicnet_inet\"");
}

TEST_F(Nodes, DeviceEventsAreJournaledOncePerId) {
  const auto id = *ndd::core::Uuid::parse("0b7c6a57-2f1e-4f7e-9d0e-3f1f0c8d9a11");
  // Cut to microseconds, the resolution of a PostgreSQL timestamp. With finer digits the time read
  // back would differ from the one written, and the last comparison of this test would fail.
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const auto first = on_conn([&](Tx& tx) { return insert_devd_event(tx, id, "disk-create", json{{"dev", "da3"}}, now); });
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, id);
  // Same id with another method and no parameters. The primary key alone decides, so different
  // content does not make it a new event.
  const auto again = on_conn([&](Tx& tx) { return insert_devd_event(tx, id, "disk-remove", std::nullopt, now); });
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_unique_violation_of(again.error(), "devd_events_pkey"));

  // The lambda runs once, on first use, and the static keeps the finished statement.
  static const std::string sql = [] {
    const Where where[] = {{"id"}};
    return build_select(kNodeDevdEvents, where, {}, true);
  }();
  const auto row = on_conn([&](Tx& tx) { return read_one<NodeDevdEventsRow>(tx, sql, id); });
  ASSERT_TRUE(row && row->has_value());
  // The first event is still there unchanged, so the refused insert did not overwrite it.
  EXPECT_EQ((*row)->method, "disk-create");
  // The extra parentheses keep the macro from taking the comma inside the braces as the end of an
  // argument.
  EXPECT_EQ((*row)->params, (json{{"dev", "da3"}}));
  EXPECT_EQ((*row)->receive_ts, now);
}

// ---- RAM check --------------------------------------------------------------------------------

constexpr std::int64_t GiB = 1073741824;

// Gives the RAM and totals tests a small cluster and the means to place VMs in it. The figures in
// the tests follow from its two nodes of 8 GiB and 8 cores each.
class RamCheck : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Pool 101 sits on node 1 and pool 102 on no node, so a VM on 102 without a host of its own
    // cannot be placed.
    exec(R"(
      DELETE FROM vm.status_map; DELETE FROM vm.machine; DELETE FROM storage.pool_capacity;
      DELETE FROM storage.dataset; DELETE FROM storage.physical_disk; DELETE FROM storage.pool; DELETE FROM node.node;
      INSERT INTO node.node (id, publicnet_inet, ram, cpu_cores) VALUES (1, '192.0.2.1', 8589934592, 8),
                                                                     (2, '192.0.2.2', 8589934592, 8);
      INSERT INTO storage.pool (guid, name, current_node, disks, redundancy) VALUES (101, 'tank', 1, 1, 0),
                                                                                  (102, 'lost', NULL, 1, 0);
    )");
  }
  // A VM of `gib` GiB on pool `pool`, running on `rhost` (NULL: its pool's node), with its wanted
  // and current status (current NULL: no status row).
  static void vm(int id, std::int64_t bytes, const char* pool, const char* rhost, int status, const char* current) {
    // The texts for pool and rhost go into the statement unquoted, which is why "NULL" works as an
    // SQL NULL. The memory is written in bytes, so callers multiply by GiB. Every VM gets 2 cores.
    exec(fmt::format("INSERT INTO vm.machine (id, name, status, os_type, memory_count, cpu_count, pool, rhost) "
                     "VALUES ({0}, 'vm{0}', {3}, 1, {1}, 2, {2}, {4})",
                     id, bytes, pool, status, rhost));
    // The string_view makes this a comparison of contents; comparing the two char pointers would
    // not be reliable.
    if (std::string_view(current) != "NULL") {
      exec(fmt::format("INSERT INTO vm.status_map (vm_id, status_id) VALUES ({}, {})", id, current));
    }
  }
  static ndd::Result<RamCheckVerdict, DbError> check(int vm_id, std::optional<int> node, bool restart) {
    return on_conn([&](Tx& tx) { return check_ram_overcommit(tx, vm_id, node, restart); });
  }
};

TEST_F(RamCheck, TheNodeMustKeepAtLeastOneByte) {
  // This VM has no host of its own and counts against node 1 because its pool is there; the next
  // one names node 1 directly.
  vm(1, 4 * GiB, "101", "NULL", 3, "3");
  vm(2, 2 * GiB, "101", "1", 3, "3");
  vm(3, 2 * GiB, "101", "NULL", 1, "1");  // the VM to start, stopped

  ScopedCapture capture(Level::Debug);
  // The node has 8 GiB less 4 and 2 for the running VMs, so 2 GiB or 2147483648 bytes are
  // available. VM 3 wants exactly that, which leaves 0, and 0 is already too little.
  auto v = check(3, std::nullopt, false);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->kind, RamCheckVerdict::Kind::Depleted);
  EXPECT_EQ(v->ram_left, 0);
  EXPECT_EQ(v->text(), "Cluster RAM has been depleted");
  EXPECT_EQ(capture.with_message("overcommit check: cv=0 bytes (node_avail=2147483648, vm_ram=2147483648)").size(), 1u);
  const auto denied = capture.with_message(
      "overcommit DENIED: vm_id=3 requires 2147483648 bytes, node_id=1 has 2147483648 avail (cv=0, is_restart=false)");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].level, Level::Warn);
  EXPECT_EQ(denied[0].target, "nivaro_dedezu_dispatcher::db::entities::node");

  // The same figures pass when the call is marked as a restart.
  v = check(3, std::nullopt, true);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->passed());

  // One byte more leaves 1 after the start, the smallest remainder that passes.
  exec("UPDATE node.node SET ram = ram + 1 WHERE id = 1");
  v = check(3, std::nullopt, false);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->passed());
}

TEST_F(RamCheck, OnlyVmsActiveByBothStatusesAndWithAPoolCount) {
  // Four VMs of 6 GiB each miss one condition. With node 1 at 8 GiB, 7 for VM 5 and 1 for VM 6
  // leave exactly 0, so counting any of the four by mistake would move ram_left by 6 GiB.
  vm(1, 6 * GiB, "101", "1", 3, "1");     // current status inactive
  vm(2, 6 * GiB, "101", "1", 1, "3");     // wanted status inactive
  vm(3, 6 * GiB, "101", "1", 3, "NULL");  // no status row
  vm(4, 6 * GiB, "999", "1", 3, "3");     // no pool row
  vm(5, 7 * GiB, "101", "1", 3, "3");     // the only one that counts
  vm(6, 1 * GiB, "101", "NULL", 1, "1");
  const auto v = check(6, std::nullopt, false);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, RamCheckVerdict::Kind::Depleted);
  EXPECT_EQ(v->ram_left, 0);
}

TEST_F(RamCheck, NodeGivenOrTakenFromTheVm) {
  // Leaves 1 GiB on node 1, too little for the 2 GiB of VM 3, while node 2 stays empty.
  vm(1, 7 * GiB, "101", "1", 3, "3");
  vm(2, 2 * GiB, "102", "NULL", 1, "1");  // neither a host nor a pool node
  vm(3, 2 * GiB, "101", "NULL", 1, "1");
  struct Case {
    const char* name;
    int vm_id;
    std::optional<int> node;
    RamCheckVerdict::Kind kind;
  };
  // A given node replaces the VM's own: VM 3 is refused on node 1, where 8 - 7 - 2 is below zero,
  // and passes on node 2, where 6 GiB remain. VM 2 has no node until one is given. If the node or
  // the VM is unknown, the verdict is Undefined, even when the other of the two exists.
  const Case cases[] = {
      {"own node unknown", 2, std::nullopt, RamCheckVerdict::Kind::Undefined},
      {"node given, own pool irrelevant", 2, 2, RamCheckVerdict::Kind::Pass},
      {"pool's node is full", 3, std::nullopt, RamCheckVerdict::Kind::Depleted},
      {"another node given", 3, 2, RamCheckVerdict::Kind::Pass},
      {"unknown node", 3, 7, RamCheckVerdict::Kind::Undefined},
      {"unknown VM", 99, 1, RamCheckVerdict::Kind::Undefined},
      {"unknown VM, own node", 99, std::nullopt, RamCheckVerdict::Kind::Undefined},
  };
  for (const auto& c : cases) {
    ScopedCapture capture(Level::Error);
    const auto v = check(c.vm_id, c.node, false);
    // Undefined is a verdict of a successful call, not an error result.
    ASSERT_TRUE(v) << c.name << ": " << v.error().text();
    EXPECT_EQ(v->kind, c.kind) << c.name;
    const bool logged = !capture.with_message("overcommit check: node_ram value undefined, returning false").empty();
    // Checked in both directions: the error line must appear for Undefined and must be absent for
    // the other verdicts.
    EXPECT_EQ(logged, c.kind == RamCheckVerdict::Kind::Undefined) << c.name;
  }
  EXPECT_EQ(RamCheckVerdict{RamCheckVerdict::Kind::Undefined}.text(), "Unable to identify cluster RAM utilization");
}

TEST_F(RamCheck, UnknownNodeRamIsADatabaseError) {
  vm(1, GiB, "101", "1", 1, "1");
  // The node exists but its RAM is unknown. That is a decoding error, unlike a node that does not
  // exist, which gives Undefined. The next SetUp writes the node rows anew.
  exec("UPDATE node.node SET ram = NULL WHERE id = 1");
  const auto v = check(1, 1, false);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "Type Error: A null value was encountered while decoding \"node_ram_avail\"");
}

// ---- Catalogue and totals ---------------------------------------------------------------------

class Catalogue : public StoreTest {};

TEST_F(Catalogue, OneEntryPerItemClassAndFile) {
  auto empty = on_conn([](Tx& tx) { return fetch_node_config_catalog(tx); });
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  // Item 10 is linked to two classes and item 20 to one, which makes three entries. The foreign
  // key is dropped so that item 20 can also be linked to class 99, which has no row; that link
  // must not show up. File 2 has no name.
  exec(R"(
    INSERT INTO node.config_class (id, name) VALUES (1, 'loader'), (2, 'sysctl');
    INSERT INTO node.config_file (id, filename) VALUES (1, '/boot/loader.conf'), (2, NULL);
    INSERT INTO node.config_item (id, name, is_numeric, numeric_min_value, numeric_max_value) VALUES
      (10, 'kern.maxfiles', true, 1, 9000000000), (20, 'hostname', false, NULL, NULL);
    INSERT INTO node.config_file_of_item (item_id, class_id, file_id) VALUES (20, 1, 1), (10, 1, 1), (10, 2, 2);
    ALTER TABLE node.config_file_of_item DROP CONSTRAINT config_file_of_item_class_id_fkey;
    INSERT INTO node.config_file_of_item (item_id, class_id, file_id) VALUES (20, 99, 1);
  )");
  const auto all = on_conn([](Tx& tx) { return fetch_node_config_catalog(tx); });
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 3u);
  // Entries come back ordered by item id, although the link of item 20 was inserted first.
  EXPECT_EQ((*all)[0].ci_id, 10);
  EXPECT_EQ((*all)[1].ci_id, 10);
  const auto& hostname = (*all)[2];
  EXPECT_EQ(hostname.ci_name, "hostname");
  EXPECT_FALSE(hostname.is_numeric);
  EXPECT_FALSE(hostname.numeric_min_value || hostname.numeric_max_value);
  // Item 10 has two entries whose order among themselves is not relied on, so the right one is
  // picked by its class.
  const auto& in_sysctl = (*all)[0].class_id == 2 ? (*all)[0] : (*all)[1];
  EXPECT_EQ(in_sysctl.class_name, "sysctl");
  // A file without a name keeps its entry and only leaves the name empty.
  EXPECT_FALSE(in_sysctl.file_name.has_value());
  // 9000000000 does not fit in 32 bits, so this also checks the width of the limit.
  EXPECT_EQ(in_sysctl.numeric_max_value, 9000000000LL);
}

// Derives from RamCheck to reuse its two nodes, its pools and vm().
class Totals : public RamCheck {};

TEST_F(Totals, ZerosWhenThereIsNothingToAddUp) {
  // SetUp has already removed the VMs, datasets and capacities; with the pools and nodes gone
  // every sum runs over no rows.
  exec("DELETE FROM storage.pool; DELETE FROM node.node");
  const auto t = on_conn([](Tx& tx) { return fetch_cluster_totals(tx); });
  // There must still be one row. In SQL a sum over nothing is NULL, so the zeros have to be
  // supplied by the query or its reader.
  ASSERT_TRUE(t && t->has_value()) << (t ? "no row" : t.error().text());
  EXPECT_EQ((*t)->cpu_cores_provisioned + (*t)->ram_provisioned + (*t)->cpu_cores_total + (*t)->ram_total +
                (*t)->space_provisioned + (*t)->space_total + (*t)->space_used,
            0);
}

TEST_F(Totals, ProvisionedAgainstOffered) {
  // The sizes add up to 1000 + 24 = 1024. The used space is 300, since the NULL of pool 102 adds
  // nothing. Only datasets of type 3 count as provisioned, 50 + 70 = 120; the two volumes of 999
  // would stand out if other types were added.
  exec(R"(
    UPDATE storage.pool SET size = 1000 WHERE guid = 101; UPDATE storage.pool SET size = 24 WHERE guid = 102;
    INSERT INTO storage.pool_capacity (guid, capacity_pct, ts, used) VALUES (101, 1, now(), 300), (102, 1, now(), NULL);
    INSERT INTO storage.dataset (guid, pool, type, volsize) VALUES (1, 101, 3, 50), (2, 101, 3, 70), (3, 101, 1, 999),
                                                                   (4, 101, 2, 999);
  )");
  vm(1, GiB, "101", "1", 3, "3");
  // Unlike in the RAM check, a VM whose pool has no row is included here.
  vm(2, 2 * GiB, "999", "1", 3, "3");  // counts without a pool row
  vm(3, 4 * GiB, "101", "1", 3, "1");  // current status inactive
  vm(4, 8 * GiB, "101", "1", 3, "NULL");
  const auto t = on_conn([](Tx& tx) { return fetch_cluster_totals(tx); });
  ASSERT_TRUE(t && t->has_value()) << (t ? "no row" : t.error().text());
  // VMs 1 and 2 are active by both statuses: twice 2 cores, and 1 + 2 GiB of memory. VM 3 and VM 4
  // fail on the current status, the latter for want of a row.
  EXPECT_EQ((*t)->cpu_cores_provisioned, 4);
  EXPECT_EQ((*t)->ram_provisioned, 3 * GiB);
  EXPECT_EQ((*t)->cpu_cores_total, 16);
  EXPECT_EQ((*t)->ram_total, 16 * GiB);
  EXPECT_EQ((*t)->space_provisioned, 120);
  EXPECT_EQ((*t)->space_total, 1024);
  EXPECT_EQ((*t)->space_used, 300);
}

// ---- Software inventory -----------------------------------------------------------------------

TEST(PackageNames, SplitAtTheLastHyphenBeforeAVersion) {
  // An empty split means that the text does not match and gives neither name nor version.
  struct Case {
    const char* text;
    std::optional<PackageNameVersion> split;
  };
  // "name-1.2-3" is cut at the last hyphen, giving "name-1.2" and "3". A "-debug" before the
  // version is dropped, so "foo-debug-1.0" is filed as foo 1.0. One letter may follow the digits,
  // as in 2.40.1g, but "1.0rc1" does not match.
  const Case cases[] = {
      {"libfoo-3.0.13,1", PackageNameVersion{"libfoo", "3.0.13,1"}},
      {"py311-foo-bar-2.1_2", PackageNameVersion{"py311-foo-bar", "2.1_2"}},
      {"foo-debug-1.0", PackageNameVersion{"foo", "1.0"}},
      {"name-1.2-3", PackageNameVersion{"name-1.2", "3"}},
      {"git-2.40.1g", PackageNameVersion{"git", "2.40.1g"}},
      {"foo-1.0rc1", std::nullopt},
      {"nover", std::nullopt},
      {"trailing-", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_package(c.text), c.split) << c.text;
}

class SoftwareInventory : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Versions are removed before the packages they refer to. Only these three names are known,
    // and the ids are fixed so that the expected strings can name them.
    exec("DELETE FROM node.version_of_pkg; DELETE FROM node.base_version; DELETE FROM node.pkg; "
         "INSERT INTO node.pkg (id, name) VALUES (1, 'libfoo'), (2, 'foo'), (3, 'py311-foo-bar')");
  }
  static ndd::Result<void, DbError> store(const json& reply) {
    return on_conn([&](Tx& tx) { return perform_node_software_inventory(tx, reply); });
  }
};

TEST_F(SoftwareInventory, OsBuildAndKnownPackages) {
  ScopedCapture capture(Level::Debug);
  // The package list mixes two known packages, an unknown name, a version that cannot be split, an
  // entry that is plain text and an object without a name.
  const json reply = {{"result",
                       {{"code", 1},
                        {"data",
                         {{"nodeId", 4},
                          {"os", {{"kernvers", "14.1"}, {"revision", "r1"}, {"buildid", "b7"}}},
                          {"packages",
                           {{{"name", "libfoo-3.0.13,1"}},
                            {{"name", "foo-debug-1.0"}},
                            {{"name", "bar-2.0"}},
                            {{"name", "foo-1.0rc1"}},
                            "plain-1.0",
                            {{"version", "1"}}}}}}}}};
  ASSERT_TRUE(store(reply));
  EXPECT_EQ(scalar("SELECT concat_ws('/', node_id, kernvers, revision, buildid) FROM node.base_version"), "4/14.1/r1/b7");
  // libfoo has id 1 and foo has id 2. The debug package lands on foo because the split removes its
  // suffix; the other four entries leave no row.
  EXPECT_EQ(scalar("SELECT string_agg(concat_ws('/', node_id, pkg_id, version), ' ' ORDER BY pkg_id) FROM node.version_of_pkg"),
            "4/1/3.0.13,1 4/2/1.0");
  EXPECT_EQ(capture.with_message("UNKNOWN pkg ID of package bar (version 2.0)").size(), 1u);
  EXPECT_EQ(capture.with_message("Can't match foo-1.0rc1").size(), 1u);
  // Counts the lines of the store's own target at every level, so an unexpected message about the
  // skipped entries would be noticed.
  std::size_t store_lines = 0;
  for (const auto& e : capture.events()) {
    if (e.target == "nivaro_dedezu_dispatcher::db::entities::node") ++store_lines;
  }
  EXPECT_EQ(store_lines, 2u) << "the plain text and the nameless package are skipped without a line";

  // The later report wins, row for row; nothing is deleted.
  const json later = {{"result", {{"data", {{"nodeId", 4}, {"packages", {{{"name", "libfoo-3.1"}}}}}}}}};
  // This report has no os part and names libfoo only.
  ASSERT_TRUE(store(later));
  // The missing fields overwrite the old ones with empty text; the values of the earlier report
  // are not kept.
  EXPECT_EQ(scalar("SELECT concat_ws('/', node_id, quote_literal(kernvers), quote_literal(revision), "
                   "quote_literal(buildid)) FROM node.base_version"),
            "4/''/''/''");
  // libfoo moves to 3.1, while foo keeps 1.0 although this report does not mention it.
  EXPECT_EQ(scalar("SELECT string_agg(concat_ws('/', pkg_id, version), ' ' ORDER BY pkg_id) FROM node.version_of_pkg"),
            "1/3.1 2/1.0");
}

TEST_F(SoftwareInventory, ReplyWithoutNodeIdIsStoredUnderNodeZero) {
  ASSERT_TRUE(store(json{{"result", {{"data", {{"packages", {{{"name", "foo-2"}}}}}}}}}));
  // Node 0, package 2 (foo) and version 2, which also shows that a single number is enough for a
  // version.
  EXPECT_EQ(scalar("SELECT string_agg(node_id || '/' || pkg_id || '/' || version, ' ') FROM node.version_of_pkg"),
            "0/2/2");
}

TEST_F(SoftwareInventory, ADatabaseErrorEndsTheCall) {
  // A package row without a name makes reading the list of known packages fail, which needs the
  // NOT NULL on the column lifted.
  exec("ALTER TABLE node.pkg ALTER COLUMN name DROP NOT NULL; "
       "ALTER TABLE node.pkg DROP CONSTRAINT pkg_name_key; INSERT INTO node.pkg (id, name) VALUES (9, NULL)");
  const auto r = store(json{{"result", {{"data", {{"nodeId", 1}, {"packages", {{{"name", "foo-2"}}}}}}}}});
  // The nameless row is deleted before the constraint returns, as it would be refused otherwise,
  // and all of this runs before the assertions can end the test.
  exec("DELETE FROM node.pkg WHERE id = 9; ALTER TABLE node.pkg ALTER COLUMN name SET NOT NULL; "
       "ALTER TABLE node.pkg ADD CONSTRAINT pkg_name_key UNIQUE (name)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Type Error: A null value was encountered while decoding \"name\"");
  // The OS row stays because the call runs without a surrounding transaction, so the later error
  // does not take it back.
  EXPECT_EQ(scalar("SELECT count(*) FROM node.base_version"), "1") << "written before the failing read";
  EXPECT_EQ(scalar("SELECT count(*) FROM node.version_of_pkg"), "0");
}

}  // namespace
