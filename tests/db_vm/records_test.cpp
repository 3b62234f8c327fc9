// Creation completion and the import area, console ports and the OS profile queries.
#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/entities/vm/completion.hpp"
#include "db/entities/vm/console.hpp"
#include "db/entities/vm/os_profile.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"

namespace vm_test {
namespace {

using namespace ndd::db::entities::vm;
using ndd::db::entities::ImageState;
using ndd::db::DbError;
using ndd::db::DbErrorKind;
using ndd::db::Tx;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

// --- Completion and the import area --------------------------------------------------------------

class VmCompletion : public VmStoreTest {
 protected:
  void SetUp() override {
    VmStoreTest::SetUp();
    seed_base();
    create_vm({.id = 1000, .status_map = false});
    // Clears the flag so that the tests can see completion set it.
    sql("UPDATE vm.machine SET create_completed = false");
  }
  std::string count_history() const { return scalar("SELECT count(*) FROM vm.status_history"); }
  // The argument is spliced in as a select expression, so a test can join several columns into one
  // string and compare them at once. It reads the one dataset that the import tests use.
  std::string import_row(const std::string& columns) const {
    return scalar("SELECT " + columns + " FROM vm.import_area WHERE dataset = 'z01/import/1'");
  }
};

TEST_F(VmCompletion, CompletionWritesMapAndHistoryTogether) {
  ScopedCapture cap(Level::Debug);
  // With neither dataset nor status, the VM gets the default 10/100 and no history row. History is
  // written just when a dataset is given.
  ASSERT_TRUE(in_tx([](Tx& tx) { return update_vm_completion(tx, 1000, std::nullopt, std::nullopt); }));
  EXPECT_EQ(scalar("SELECT create_completed FROM vm.machine WHERE id = 1000"), "t");
  EXPECT_EQ(scalar("SELECT status_id || '/' || progress FROM vm.status_map WHERE vm_id = 1000"), "10/100");
  EXPECT_EQ(count_history(), "0");
  EXPECT_EQ(cap.with_message("VM id=1000 marked as completed").size(), 1u);

  sql("INSERT INTO vm.import_area (dataset, full_size) VALUES ('z01/import/1', 1)");
  // With a dataset the call does three things at once: it sets the given status, records it and
  // removes the dataset's import row.
  ASSERT_TRUE(in_tx([](Tx& tx) { return update_vm_completion(tx, 1000, "z01/import/1", 3); }));
  EXPECT_EQ(scalar("SELECT status_id || '/' || progress FROM vm.status_map WHERE vm_id = 1000"), "3/100");
  // The history row carries the status the map got.
  EXPECT_EQ(scalar("SELECT string_agg(status_id || '/' || progress, ' ') FROM vm.status_history"), "3/100");
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.import_area"), "0");
  // A dataset without a row still gets its history row.
  ASSERT_TRUE(in_tx([](Tx& tx) { return update_vm_completion(tx, 1000, "z01/none", std::nullopt); }));
  // The two rows come from the two calls that named a dataset; the first call of the test added
  // none.
  EXPECT_EQ(count_history(), "2");

  // A history failure takes the map change back with it.
  sql("ALTER TABLE vm.status_history ADD CONSTRAINT no_imports CHECK (status_id <> 11)");
  // The constraint sits on the history table alone, so the map accepts 11 and the failure comes
  // one step later. The map must then show 10 again, the default written by the call before.
  auto failed = in_tx([](Tx& tx) { return update_vm_completion(tx, 1000, "z01/none", 11); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(scalar("SELECT status_id FROM vm.status_map WHERE vm_id = 1000"), "10");
}

TEST_F(VmCompletion, MissingVmFailsOnTheForeignKeyWithoutALogLine) {
  ScopedCapture cap(Level::Debug);
  // No VM has this id, so the map row has no machine to refer to and the foreign key rejects it.
  // The caller gets the error, but it is kept out of the log.
  auto r = in_tx([](Tx& tx) { return update_vm_completion(tx, 4242, std::nullopt, std::nullopt); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sqlstate, "23503");
  EXPECT_EQ(r.error().constraint, "status_map_vm_id_fkey");
  for (const auto& e : cap.events()) EXPECT_FALSE(e.message.starts_with("DB error: ")) << e.message;
  // Another failure of the map write is logged.
  sql("ALTER TABLE vm.status_map ADD CONSTRAINT no_nine CHECK (status_id <> 9)");
  // VM 1000 exists, so this failure comes from the new check on the map. It is logged with the
  // same text that the caller receives.
  r = in_tx([](Tx& tx) { return update_vm_completion(tx, 1000, std::nullopt, 9); });
  ASSERT_FALSE(r);
  EXPECT_EQ(cap.with_message("DB error: " + r.error().text()).size(), 1u);
}

TEST_F(VmCompletion, ImportAreaOpensAndCompletes) {
  // The empty local_ip and the missing peer_ip are both stored as 0.0.0.0. The duration is 2^32 +
  // 1, which matters further down, when the existing row is updated.
  const nlohmann::json opening = {{"dataset", "z01/import/1"}, {"full_size", 1000}, {"local_ip", ""},
                                  {"duration", 4294967297LL}, {"transferred", 77}};
  ASSERT_TRUE(in_tx([&](Tx& tx) { return update_import_area(tx, "backup-recv", opening); }));
  EXPECT_EQ(import_row("full_size || ' ' || host(local_ip) || ' ' || host(peer_ip) || ' ' || finished"),
            "1000 0.0.0.0 0.0.0.0 false");
  EXPECT_EQ(import_row("duration IS NULL AND transferred IS NULL"), "t");  // not written on insert

  // The row exists by now, so this is an update. The full_size of 5 is ignored and the 1000 from
  // the opening stays, while duration and transferred are written for the first time.
  nlohmann::json done = {{"dataset", "z01/import/1"}, {"full_size", 5}, {"local_ip", "10.0.0.1"},
                         {"duration", 12}, {"transferred", 900}, {"pool_name", "z01"},
                         {"pool_guid", "18446744073709551615"}, {"vm", {{"id", 7}, {"name", "web"}}},
                         {"guid", 42}, {"disks", nlohmann::json::array({1, 2})}, {"snapshot", "z01/x@s"},
                         {"snapshot_guid", ""}, {"GI_object", false}};
  ASSERT_TRUE(in_tx([&](Tx& tx) { return update_import_area(tx, "restore-done", done); }));
  // The pool guid is the largest unsigned 64-bit number and must come back with no digit lost. An
  // empty snapshot_guid is stored as NULL, and gi_object is true although the key held false,
  // because the presence of the key is what counts.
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
  // Just the exact text "restore-done" finishes a row. With any other spelling the row goes back
  // to unfinished and the fields filled in on completion are cleared.
  for (const char* kind : {"Restore-done", "restore-done "}) {
    ASSERT_TRUE(in_tx([&](Tx& tx) { return update_import_area(tx, kind, opening); }));
    EXPECT_EQ(import_row("finished || ' ' || (pool_name IS NULL) || ' ' || (guid IS NULL) || ' ' || "
                         "(gi_object IS NULL) || ' ' || duration"),
              "false true true true 1")
        << kind;  // the low 32 bits of 4294967297
    // A reopened row is the same import going on, so the start time of the first insert has to
    // survive both passes.
    EXPECT_EQ(import_row("start_ts"), start);
  }
  // Not an object: every key missing.
  ASSERT_TRUE(in_tx([](Tx& tx) { return update_import_area(tx, "x", nlohmann::json::array()); }));
  // With no keys to read, the dataset falls back to the empty string and full_size to 0, and the
  // row is still written under that empty name.
  EXPECT_EQ(scalar("SELECT full_size FROM vm.import_area WHERE dataset = ''"), "0");
}

// --- Console ports -----------------------------------------------------------------------------------

class VmConsolePorts : public VmStoreTest {
 protected:
  void SetUp() override {
    VmStoreTest::SetUp();
    seed_base();
    // The first address has ten ports, the second two and the third one. The NVMe-oF pool is
    // emptied and refilled with three ports for four VMs, so the tests can run it dry.
    sql("DELETE FROM vm.nvmf_console_port_pool;"
        "INSERT INTO vm.console_lif_port (lif, port) SELECT '10.1.0.1', g FROM generate_series(5900, 5909) g;"
        "INSERT INTO vm.console_lif_port (lif, port) VALUES ('10.1.0.2', 5900), ('10.1.0.2', 5901), ('10.1.0.3', 5900);"
        "INSERT INTO vm.nvmf_console_port_pool (port) VALUES (4420), (4421), (4422);");
    // The VMs are created without an NVMe-oF port, so all three pool entries are free when a test
    // begins.
    for (std::int32_t id : {1000, 1001, 1002, 1003}) create_vm({.id = id, .nvmf_port = false});
  }
  using Pair = std::pair<std::int32_t, std::int32_t>;
  // Reserves the ports and writes them to the VM's row in one transaction. If either step fails,
  // the error leaves the body and the reservation is rolled back with it.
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
  // Port 5900 is held by another VM, so the two lowest free ones are 5901 and 5902.
  sql("INSERT INTO vm.console_port VALUES (999, '10.1.0.1', 5900, 1)");
  auto ports = allocate("10.1.0.1", 1000);
  ASSERT_TRUE(ports) << ports.error().text();
  EXPECT_EQ(*ports, Pair(5901, 5902));
  // The lower port gets ordinal 1 and becomes the VNC port, the higher gets ordinal 2 and becomes
  // the text console port.
  EXPECT_EQ(scalar("SELECT string_agg(port || ':' || ordinal, ' ' ORDER BY port) FROM vm.console_port WHERE vm_id = 1000"),
            "5901:1 5902:2");
  EXPECT_EQ(scalar("SELECT host(vnc_host) || ' ' || vnc_port || ' ' || txt_console_port FROM vm.machine WHERE id = 1000"),
            "10.1.0.1 5901 5902");
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.nvmf_console_port WHERE vm_id = 1000"), "1");

  // Release and allocate again in one transaction: the lowest free ports again.
  auto again = in_tx([](Tx& tx) -> ndd::Result<Pair, DbError> {
    // The release has to come first. With the VM's own rows still in place, 5901 and 5902 would
    // count as taken and the lowest free pair would be 5903 and 5904.
    if (auto r = release_vm_console_ports(tx, 1000); !r) return std::unexpected(r.error());
    return allocate_console_port(tx, "10.1.0.1", 1000);
  });
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, Pair(5901, 5902));
  // Releasing for a VM that holds no ports succeeds, so callers need not check beforehand.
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
  // The NVMe-oF table is empty too, so a failed allocation holds on to nothing in either table.
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.nvmf_console_port"), "0");
}

// With the NVMe-oF console pool used up the allocation fails: a VM without that row would vanish
// from both VM views.
TEST_F(VmConsolePorts, NvmfPoolExhaustionFails) {
  ASSERT_TRUE(allocate("10.1.0.1", 1000));
  ASSERT_TRUE(allocate("10.1.0.1", 1001));
  // This VM uses another address but draws on the same NVMe-oF pool, which is now empty.
  ASSERT_TRUE(allocate("10.1.0.2", 1002));
  // The first address still has six of its ten console ports free, so it is the NVMe-oF pool alone
  // that stops this call.
  auto r = allocate("10.1.0.1", 1003);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Custom Error: NVMe-oF console port fetch returned 0 rows instead of 1");
  // No console port stays reserved for the VM that failed, and the other three keep their NVMe-oF
  // ports.
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.console_port WHERE vm_id = 1003"), "0");
  EXPECT_EQ(scalar("SELECT count(DISTINCT port) FROM vm.nvmf_console_port"), "3");
}

// Allocations on two addresses at once must not take the same NVMe-oF console port; two on one
// address get disjoint pairs.
TEST_F(VmConsolePorts, ConcurrentAllocationsNeverShareAPort) {
  for (int round = 0; round < 3; ++round) {
    // Each round needs all three NVMe-oF ports free again, one for each caller.
    sql("DELETE FROM vm.console_port; DELETE FROM vm.nvmf_console_port;");
    std::atomic<int> arrived{0};
    auto caller = [&](std::string lif, std::int32_t vm) {
      return in_tx([&, lif, vm](Tx& tx) -> ndd::Result<Pair, DbError> {
        if (auto r = tx.exec("SELECT 1"); !r) return std::unexpected(r.error());
        // Counts the open transactions. None of the three goes on to allocate before the count
        // reaches 3, so they compete instead of running one after another.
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
    // Callers a and c share an address, so their pairs are compared. Caller b is left out because
    // the same port numbers on another address are no conflict.
    EXPECT_NE(a->first, c->first);
    EXPECT_NE(a->second, c->second);
    // Three distinct ports for three VMs use up the whole pool, so a port handed out twice would
    // lower the count.
    EXPECT_EQ(scalar("SELECT count(DISTINCT port) FROM vm.nvmf_console_port"), "3");
  }
}

// --- OS profiles ----------------------------------------------------------------------------------

class VmOsProfiles : public VmStoreTest {
 protected:
  void SetUp() override {
    VmStoreTest::SetUp();
    seed_base();
    // Image 1 is linked to VDC 7, has no OS name and carries a status for two pools plus an "_op"
    // entry. Image 2 is linked to VDCs 8 and 9 and has no pool status at all. Neither is shared
    // across the cluster.
    sql(R"(
      INSERT INTO vm.os_profile (id, name, os_name, type_id, state, is_cluster_shared, per_pool_status) VALUES
          ('00000000-0000-4000-8000-000000000001', 'private', NULL, 3, 'deleting', false,
           '{"z01": {"status": "pending", "progress_pct": 40}, "z02": {"status": "active"}, "_op": {"rpc_id": "r"}}'),
          ('00000000-0000-4000-8000-000000000002', 'linked', 2, 3, 'importing', false, NULL);
      INSERT INTO vm.link_image_vdc (os_profile_id, vdc_id) VALUES
          ('00000000-0000-4000-8000-000000000001', 7), ('00000000-0000-4000-8000-000000000002', 8),
          ('00000000-0000-4000-8000-000000000002', 9);
    )");
    // The higher id is created first, so a list in ascending order cannot come from insertion
    // order alone.
    create_vm({.id = 1002});
    create_vm({.id = 1001});
  }
  // The digit completes the last group of twelve characters, so n has to lie between 0 and 9. Ids
  // 1 and 2 are the images inserted above, and 9 serves as one that does not exist.
  static ndd::core::Uuid id(int n) {
    return *ndd::core::Uuid::parse(fmt::format("00000000-0000-4000-8000-00000000000{}", n));
  }
  static ndd::core::Uuid shared() { return *ndd::core::Uuid::parse(kProfileId); }
};

TEST_F(VmOsProfiles, LinksAndVmsOfImages) {
  EXPECT_TRUE(in_tx([](Tx& tx) { return fetch_image_vdc_links(tx, {}); })->empty());
  // The shared image has no link rows and adds nothing. VDC 7 belongs to image 1, which was not
  // asked for, so it must not appear.
  auto links = in_tx([](Tx& tx) { return fetch_image_vdc_links(tx, {id(2), shared()}); });
  ASSERT_TRUE(links) << links.error().text();
  std::vector<std::int32_t> vdcs;
  for (const auto& l : *links) vdcs.push_back(l.vdc_id);
  // The test does not depend on the order of the links, so they are sorted before the comparison.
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
  // Tells whether the image is found under the given scope. An image out of scope is a successful
  // empty result, so a failed query is reported separately from a plain false.
  auto visible = [&](const Scope& scope, ndd::core::Uuid image) {
    auto r = in_tx([&](Tx& tx) { return fetch_golden_image_profile(tx, scope, image); });
    EXPECT_TRUE(r) << r.error().text();
    return r && r->has_value();
  };
  EXPECT_TRUE(visible(Scope({1}), shared()));     // cluster-shared
  EXPECT_TRUE(visible(Scope(std::vector<std::int32_t>{}), shared()));
  EXPECT_TRUE(visible(Scope({9, 3}), id(2)));     // linked to a listed VDC
  EXPECT_FALSE(visible(Scope({7}), id(2)));       // linked only to others
  // An empty scope is not the same as no scope. It lists no VDC, so just cluster-shared images are
  // visible, whereas std::nullopt lifts the restriction.
  EXPECT_FALSE(visible(Scope(std::vector<std::int32_t>{}), id(2)));
  EXPECT_TRUE(visible(std::nullopt, id(2)));      // no scope: every image
  auto row = in_tx([](Tx& tx) { return fetch_golden_image_profile(tx, std::nullopt, id(1)); });
  ASSERT_TRUE(row && *row);
  // An image that is being deleted is still returned, and its state column is mapped to the enum.
  EXPECT_EQ((*row)->state, ImageState::Deleting);
  EXPECT_EQ((*row)->name, "private");
  EXPECT_FALSE((*row)->is_cluster_shared);
  // The table's own check would reject the value, so it is dropped first. A state the enum does
  // not know must come back as an error that names it, not as some default state.
  sql("ALTER TABLE vm.os_profile DROP CONSTRAINT os_profile_state_check;"
      "UPDATE vm.os_profile SET state = 'zombie' WHERE id = '00000000-0000-4000-8000-000000000001'");
  auto bad = in_tx([](Tx& tx) { return fetch_golden_image_profile(tx, std::nullopt, id(1)); });
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), ::testing::HasSubstr("unexpected value for ImageState enum: zombie"));
}

TEST_F(VmOsProfiles, NetLinkNaming) {
  auto naming = in_tx([](Tx& tx) { return fetch_vm_net_link_naming(tx, 3, id(2)); });
  // The type has to match and the image needs an OS name; image 2 has type 3 and OS name 2. If
  // either condition fails, the query still succeeds and the optional is empty.
  ASSERT_TRUE(naming && *naming);
  EXPECT_EQ((*naming)->net_link_pattern, "eth");
  EXPECT_TRUE((*naming)->zero_based_link);
  EXPECT_FALSE(*in_tx([](Tx& tx) { return fetch_vm_net_link_naming(tx, 2, id(2)); }));  // other type
  EXPECT_FALSE(*in_tx([](Tx& tx) { return fetch_vm_net_link_naming(tx, 3, id(1)); }));  // no OS name
}

TEST_F(VmOsProfiles, StateChanges) {
  // Failing an image also settles its pools: z01 was pending and becomes failed with a reason,
  // keeping its progress of 40. The active z02 and the "_op" entry, which is no pool, stay as they
  // were.
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return mark_os_profile_failed(tx, id(1), "download", std::nullopt); })), 1u);
  EXPECT_EQ(nlohmann::json::parse(scalar("SELECT per_pool_status FROM vm.os_profile WHERE name = 'private'")),
            (nlohmann::json{{"z01", {{"status", "failed"}, {"reason", "not_distributed"}, {"progress_pct", 40}}},
                            {"z02", {{"status", "active"}}},
                            {"_op", {{"rpc_id", "r"}}}}));
  EXPECT_EQ(scalar("SELECT state || ' ' || fail_reason || ' ' || (fail_error IS NULL) FROM vm.os_profile "
                   "WHERE name = 'private'"),
            "failed download true");
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return mark_os_profile_failed(tx, id(2), "x", "detail"); })), 1u);
  // The column was NULL before, and marking the image failed leaves an empty object in it.
  EXPECT_EQ(scalar("SELECT per_pool_status::text FROM vm.os_profile WHERE name = 'linked'"), "{}");

  // The patch carries a _partial_reason of its own, which must lose to the reason passed as an
  // argument. The pool entry z03 is merged into the stored object.
  const nlohmann::json patch = {{"z03", {{"status", "active"}}}, {"_partial_reason", "ignored"}};
  EXPECT_EQ(ok(in_tx([&](Tx& tx) { return mark_os_profile_partial(tx, id(2), patch, "z09 offline"); })), 1u);
  EXPECT_EQ(nlohmann::json::parse(scalar("SELECT per_pool_status FROM vm.os_profile WHERE name = 'linked'")),
            (nlohmann::json{{"z03", {{"status", "active"}}}, {"_partial_reason", "z09 offline"}}));
  EXPECT_EQ(scalar("SELECT state FROM vm.os_profile WHERE name = 'linked'"), "partial_active");
  // For an image that does not exist both calls return 0 rows and no error, so the caller has to
  // look at the count.
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return mark_os_profile_failed(tx, id(9), "x", std::nullopt); })), 0u);
  EXPECT_EQ(ok(in_tx([&](Tx& tx) { return mark_os_profile_partial(tx, id(9), patch, "x"); })), 0u);
}

}  // namespace
}  // namespace vm_test
