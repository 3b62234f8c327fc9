// The models and builders, the single-row lookups, the grants, the v4 views, the NIC and disk
// lists, the view JSON and the role-scoped summaries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/entities/vm/grants.hpp"
#include "db/entities/vm/lists.hpp"
#include "db/entities/vm/lookups.hpp"
#include "db/entities/vm/model.hpp"
#include "db/entities/vm/summaries.hpp"
#include "db/entities/vm/view_json.hpp"
#include "db/entities/vm/views.hpp"
#include "fixture.hpp"

namespace vm_test {
namespace {

using namespace ndd::db::entities::vm;
using ndd::db::entities::decoding;
using ndd::db::DbError;
using ndd::db::DbErrorKind;
using ndd::db::Tx;
using ::testing::ElementsAre;

// --- Models and builders -----------------------------------------------------------------------

TEST(VmModel, DefaultSelectListsAndRenderedStatements) {
  // The statement runs to 38 columns, so its head, one middle stretch and its tail are pinned
  // instead of the whole text. The middle stretch covers the one read rule visible here, vnc_host
  // cast to text inside an otherwise plain column list.
  const auto machine = find(kMachineModel).build().sql;
  EXPECT_TRUE(machine.starts_with(R"(SELECT "machine"."id", "machine"."vdc", "machine"."name", )")) << machine;
  EXPECT_THAT(machine, ::testing::HasSubstr(R"("machine"."root_dataset", CAST("machine"."vnc_host" AS text), "machine"."vnc_port")"));
  EXPECT_TRUE(machine.ends_with(R"("machine"."guest", "machine"."cloned_from" FROM "vm"."machine")")) << machine;
  EXPECT_EQ(kMachineModel.columns.size(), 38u);
  // A four-column table is short enough to compare whole, which also shows that none of its
  // columns gets a cast on reading.
  EXPECT_EQ(find(kDiskAssignmentModel).build().sql,
            R"(SELECT "disk_assignment"."machine_id", "disk_assignment"."disk_guid", "disk_assignment"."slot", )"
            R"("disk_assignment"."on_hold" FROM "vm"."disk_assignment")");

  // The disk list statement, as the builder writes it.
  EXPECT_EQ(build_vm_v4_disks_sql(),
            R"(SELECT "storage"."dataset"."guid"::text AS "guid", "dataset"."iops_limit" AS "iops_limit", "dataset"."mbps_limit" AS "mbps_limit", "dataset"."volsize" AS "volsize", "disk_assignment"."slot" AS "slot", "dataset"."ud_name" AS "ud_name", "dataset"."name" AS "name", "dataset"."sector_logical" AS "sector_logical", "dataset"."sector_physical" AS "sector_physical" FROM "vm"."disk_assignment" INNER JOIN "storage"."dataset" ON "disk_assignment"."disk_guid" = "dataset"."guid" WHERE "disk_assignment"."machine_id" = $1 AND ("disk_assignment"."on_hold" IS NULL OR "disk_assignment"."on_hold" = $2) ORDER BY "disk_assignment"."slot" ASC)");
  // A Select made from a bare table reference starts without columns, unlike find() on a model, so
  // the statement holds just what is added to it.
  Select ids(machine_table_ref());
  machine_select_column(ids, MachineColumn::Id);
  EXPECT_EQ(ids.build().sql, R"(SELECT "machine"."id" FROM "vm"."machine")");

  // Write rules apply to the value side; the limit is the last parameter.
  auto by_host = Select(machine_table_ref());
  machine_select_column_as(by_host, MachineColumn::VncHost, "host");
  by_host.and_where(machine_column_eq(MachineColumn::VncHost, "10.1.2.3"));
  by_host.and_where(machine_column_eq_bool(MachineColumn::Locked, true));
  // The join is added after both conditions yet is rendered ahead of WHERE, so the order of
  // builder calls does not decide the order of clauses. Parameters are numbered by their place in
  // the text: the host is $1, locked is $2 and the limit is $3.
  by_host.join(JoinKind::Left, machine_relation_def(MachineRelation::StatusMap));
  by_host.limit(1);
  const auto built = by_host.build();
  EXPECT_EQ(built.sql,
            R"(SELECT CAST("machine"."vnc_host" AS text) AS "host" FROM "vm"."machine" LEFT JOIN "vm"."status_map" )"
            R"(ON "machine"."id" = "status_map"."vm_id" WHERE "machine"."vnc_host" = CAST($1 AS inet) AND )"
            R"("machine"."locked" = $2 LIMIT $3)");
  ASSERT_EQ(built.params.size(), 3u);
  // The limit travels as a bound parameter in text form and is not written into the SQL, so the
  // number 1 appears here as the string "1".
  EXPECT_EQ(built.params[2].text(), std::optional<std::string>("1"));
}

// Gives each lookup test a freshly seeded store with VM 1000 in it. The base SetUp has to run
// first because the seeding needs its store, and the base rows go in before the VM. The id 4242 is
// never created and stands for a missing VM throughout.
class VmModelRows : public VmStoreTest {
 protected:
  void SetUp() override {
    VmStoreTest::SetUp();
    seed_base();
    create_vm({.id = 1000});
  }
};

TEST_F(VmModelRows, MachineRowReadsWithItsRules) {
  // locked is set to NULL to show that a nullable column reads as an empty optional and not as
  // false.
  sql("UPDATE vm.machine SET vnc_host = '10.1.2.3', locked = NULL, guest = '{\"a\":1}' WHERE id = 1000");
  // The statement is built once, outside a transaction, and run a second time below after the
  // schema has changed. The same SQL then succeeds and fails purely because of the stored data.
  auto stmt = find_machine_by_id(1000).limit(1).build();
  auto row = in_tx([&](Tx& tx) {
    // decoding wraps the query and the row conversion together, so a column that cannot be
    // converted comes back as a DbError in the same Result as a failed query. Taking row 0 without
    // a size check relies on SetUp having created VM 1000.
    return decoding([&]() -> ndd::Result<VmMachineRow, DbError> {
      auto rows = query(tx, stmt);
      if (!rows) return std::unexpected(rows.error());
      return VmMachineRow::from_row((*rows)[0]);
    });
  });
  ASSERT_TRUE(row) << row.error().text();
  // PostgreSQL's cast from inet to text always writes the mask length, so a host address gains
  // "/32" on this path. The internal view test further down expects the bare address, so the two
  // readings are not interchangeable.
  EXPECT_EQ(row->vnc_host, std::optional<std::string>("10.1.2.3/32"));
  EXPECT_EQ(row->locked, std::nullopt);
  EXPECT_EQ(row->pool, kPoolGuid);
  EXPECT_EQ(row->modified.unix_seconds(), 1700000000);
  // The guest column is compared as parsed JSON, so spacing and key order in the stored text do
  // not matter.
  EXPECT_EQ(row->guest, (nlohmann::json{{"a", 1}}));
  EXPECT_EQ(row->os_profile->to_string(), kProfileId);

  // The condition on vnc_host casts the text to inet, so the bare address matches.
  Select by_host(machine_table_ref());
  machine_select_column(by_host, MachineColumn::Id);
  by_host.and_where(machine_column_eq(MachineColumn::VncHost, "10.1.2.3"));
  auto found = in_tx([&](Tx& tx) { return query(tx, by_host.build()); });
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->size(), 1u);

  // A NULL in a required column fails the whole read.
  sql("ALTER TABLE vm.machine ALTER COLUMN memory_count DROP NOT NULL; UPDATE vm.machine SET memory_count = NULL");
  // The update ran without a WHERE, so VM 1000 now has the NULL. PostgreSQL runs the SELECT
  // without complaint; the failure arises while the row is being decoded.
  auto bad = in_tx([&](Tx& tx) {
    return decoding([&]() -> ndd::Result<VmMachineRow, DbError> {
      auto rows = query(tx, stmt);
      if (!rows) return std::unexpected(rows.error());
      return VmMachineRow::from_row((*rows)[0]);
    });
  });
  ASSERT_FALSE(bad);
  // The message names the column, which is what lets a reader of a log find the bad field among
  // 38.
  EXPECT_EQ(bad.error().text(), "Type Error: A null value was encountered while decoding \"memory_count\"");

  // An update whose condition matches nothing is a success with zero affected rows, not an error.
  // A caller that needs the row to exist has to look at affected_rows.
  auto none = update_many_machine();
  none.set(column(MachineColumn::Locked), true).and_where(machine_column_eq_i32(MachineColumn::Id, 4242));
  auto changed = in_tx([&](Tx& tx) { return execute(tx, none.build()); });
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(changed->affected_rows(), 0u);
}

// --- Single-row lookups ------------------------------------------------------------------------

TEST_F(VmModelRows, SingleRowLookups) {
  // Pool 77 has neither a name nor a current node, and VM 1001 sits in it with rhost 7. VM 1002
  // points at pool 78, which has no row. The two VMs separate a NULL inside a joined row from a
  // join that finds nothing.
  sql("INSERT INTO storage.pool (guid, name, disks, redundancy) VALUES (77, NULL, 1, 1);"
      "INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, rhost) "
      "VALUES (1001, 5, 'noname', 1, 2, 1, 1, 77, 7), (1002, 5, 'nopool', 1, 2, 1, 1, 78, NULL);");
  using Opt = std::optional<std::int32_t>;
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return fetch_vm_vdc(tx, 1001); })), Opt(5));
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return fetch_vm_vdc(tx, 4242); })), Opt());
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return fetch_vm_rhost(tx, 1001); })), Opt(7));
  // A VM with a NULL rhost and a VM that does not exist give the same empty optional. Where that
  // difference matters, vm_exists is the call that tells them apart.
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return fetch_vm_rhost(tx, 1000); })), Opt());
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return fetch_vm_rhost(tx, 4242); })), Opt());
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return vm_exists(tx, 1000); })), true);
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return vm_exists(tx, 4242); })), false);
  // The node comes from the pool row alone. VM 1001 has rhost 7 and still gets nothing in the next
  // check, so rhost is no fallback here, whereas the v4 view below does use it.
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return fetch_pool_node_of_vm(tx, 1000); })), Opt(3));
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return fetch_pool_node_of_vm(tx, 1001); })), Opt());  // no current node
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return fetch_pool_node_of_vm(tx, 1002); })), Opt());  // no pool row

  // Two layers are tested: the outer one says whether the query worked, the inner one whether a
  // row was found. Reading through the inner one is valid only after both hold.
  auto pool = in_tx([](Tx& tx) { return fetch_vm_pool(tx, 1000); });
  ASSERT_TRUE(pool && *pool);
  EXPECT_EQ((*pool)->pool_guid, kPoolGuid);
  EXPECT_EQ((*pool)->pool_name, kPoolName);
  // A pool without a name: absent through the join, a decoding error through the plain read.
  auto joined = in_tx([](Tx& tx) { return fetch_vm_pool_via_join(tx, 1001); });
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ((*joined)->pool_guid, "77");
  EXPECT_EQ((*joined)->pool_name, std::nullopt);
  auto unnamed = in_tx([](Tx& tx) { return fetch_vm_pool(tx, 1001); });
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().kind, DbErrorKind::Type);
  // ok() unwraps the outer result, so this checks the inner optional: a pool without a row makes
  // the whole answer absent, while the unnamed pool above still gave an answer with an empty name.
  EXPECT_FALSE(ok(in_tx([](Tx& tx) { return fetch_vm_pool_via_join(tx, 1002); })));
}

TEST_F(VmModelRows, PoolConsumingFlagIsATestAndSet) {
  // Each call gets its own transaction, so the next call and the scalar reads see what the
  // previous one wrote.
  auto set = [&](const char* name, bool on) {
    return in_tx([&](Tx& tx) { return update_pool_consuming_status(tx, name, on); });
  };
  // The answer is true only for the call that turns the flag on. The first call finds it off and
  // wins; the second finds it on and gets false, with the flag left as it was. This lets two
  // callers compete for a pool without a separate read.
  EXPECT_EQ(set(kPoolName, true), true);
  EXPECT_EQ(set(kPoolName, true), false);
  EXPECT_EQ(scalar("SELECT consuming FROM storage.pool WHERE name = 'z01'"), "t");
  // Clearing answers false even though it takes effect, as the next line shows. The unknown pool
  // at the end gives the same false, so the answer cannot be used to confirm a clear.
  EXPECT_EQ(set(kPoolName, false), false);
  EXPECT_EQ(scalar("SELECT consuming FROM storage.pool WHERE name = 'z01'"), "f");
  EXPECT_EQ(set("Z01", true), false);  // matched exactly
  EXPECT_EQ(set("nothing", false), false);
}

// --- Grants and the v4 views ---------------------------------------------------------------------

TEST(VmViewSql, FormsAndLengths) {
  // Lengths pin the whole text cheaply: a changed space is enough to fail. The figures agree with
  // one another. The scoped grants are 282 bytes longer (381 - 99), and the closing condition "
  // AND a.vdc_id = m.vdc" adds 21, which makes the 303 bytes between the two v4 forms (2059 -
  // 1756) and between the two internal forms (2599 - 2296).
  EXPECT_EQ(kGrantsRoleScoped.size(), 381u);
  EXPECT_EQ(kGrantsUnrestricted.size(), 99u);
  // The epoch columns read as bigint: three bytes shorter than with integer casts.
  const auto v4 = build_vm_get_v4_sql(true);
  const auto v4_scoped = build_vm_get_v4_sql(false);
  EXPECT_EQ(v4.size(), 1756u - 3);
  EXPECT_EQ(v4_scoped.size(), 2059u - 3);
  EXPECT_TRUE(v4.ends_with("m.boot_media = bm.id"));
  EXPECT_TRUE(v4_scoped.ends_with("m.boot_media = bm.id AND a.vdc_id = m.vdc"));
  // The unrestricted form must not refer to a.vdc_id anywhere, as a leftover condition on it would
  // tie the result to a user's grants.
  EXPECT_EQ(v4.find("a.vdc_id"), std::string::npos);
  EXPECT_EQ(build_vm_get_v4_internal_sql(true).size(), 2296u - 3);
  EXPECT_EQ(build_vm_get_v4_internal_sql(false).size(), 2599u - 3);
  // Epoch seconds outgrow a 32-bit integer after 2147483647, in January 2038. An integer cast
  // creeping back into the text would make the query fail for later dates, such as the 2040 values
  // used in the tests below.
  for (const auto& text : {v4, v4_scoped, build_vm_get_v4_internal_sql(false)}) {
    EXPECT_EQ(text.find("::integer AS created"), std::string::npos);
    EXPECT_EQ(text.find(")::int "), std::string::npos);
  }
}

// Sets up two VMs in two VDCs and two users whose grants differ. The scope rows refer to user and
// role pairs through a foreign key, so user_role has to be filled before user_role_scope. User 21
// has a role but is scoped to VDC 99 alone, where neither VM lives.
class VmViews : public VmStoreTest {
 protected:
  void SetUp() override {
    VmStoreTest::SetUp();
    seed_base();
    // User 20 holds roles 7 and 3 scoped to VDC 5, and role 7 scoped to VDC 6 by attribute 2 only.
    sql(R"(
      INSERT INTO management.vdc (id, name) VALUES (5, 'five'), (6, 'six');
      INSERT INTO management.a_role (id, name) VALUES (3, 'three'), (7, 'seven');
      INSERT INTO management.an_user (id, name) VALUES (20, 'u20'), (21, 'u21');
      INSERT INTO management.user_role (user_id, role_id) VALUES (20, 3), (20, 7), (21, 7);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES
          (20, 3, 1, 5), (20, 7, 1, 5), (20, 7, 2, 6), (21, 7, 1, 99);
    )");
    // VM 1000 is in the VDC that user 20 is granted, VM 1001 in the one that user 20 reaches
    // through the wrong attribute.
    create_vm({.id = 1000, .vdc = 5, .name = "web"});
    create_vm({.id = 1001, .vdc = 6, .name = "db"});
  }
  // Flattens the two layers for short assertions. A failed query also becomes an empty optional,
  // but the EXPECT_TRUE inside records it, so a caller that expects no row cannot pass because of
  // an error.
  std::optional<VmGetV4Row> v4(std::int32_t user, std::int32_t vm, bool unrestricted) {
    auto r = in_tx([&](Tx& tx) { return fetch_vm_get_v4(tx, user, vm, unrestricted); });
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::nullopt;
  }
  // Reads with the unrestricted form and user 0, so a missing row here is due to the joins and
  // never to grants.
  std::optional<VmGetV4InternalRow> internal(std::int32_t vm) {
    auto r = in_tx([&](Tx& tx) { return fetch_vm_get_v4_internal(tx, 0, vm, true); });
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::nullopt;
  }
};

TEST_F(VmViews, RoleScopedFormSeesOnlyGrantedVdcs) {
  EXPECT_TRUE(v4(20, 1000, false));
  EXPECT_FALSE(v4(20, 1001, false));   // VDC 6 only through another attribute
  EXPECT_FALSE(v4(21, 1000, false));   // no scope at all in VDC 5
  EXPECT_FALSE(v4(20, 4242, false));
  // With the unrestricted form the user id has no influence: user 21, whose scope is VDC 99, sees
  // a VM in VDC 6.
  for (std::int32_t user : {0, 1, 21}) {
    EXPECT_TRUE(v4(user, 1001, true)) << user;
  }
  EXPECT_FALSE(v4(0, 4242, true));
  // Called directly because the internal() helper has no scoped form. The outer result succeeds
  // and the inner one is empty: a VM outside the grants looks just like one that does not exist.
  auto scoped = in_tx([](Tx& tx) { return fetch_vm_get_v4_internal(tx, 20, 1001, false); });
  ASSERT_TRUE(scoped);
  EXPECT_FALSE(*scoped);
  EXPECT_TRUE(internal(1001));
}

TEST_F(VmViews, V4RowColumns) {
  auto row = v4(0, 1000, true);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->vm_id, 1000);
  EXPECT_EQ(row->vm_name, "web");
  EXPECT_EQ(row->created, 1700000000);
  EXPECT_EQ(row->modified, 1700000000);  // .26 rounds down
  // The incarnation is larger than a 32-bit integer can hold, so the field has to stay 64 bits
  // wide.
  EXPECT_EQ(row->incarnation, 17000000003);
  EXPECT_EQ(row->pool, kPoolGuid);
  EXPECT_EQ(row->root_dataset, std::optional<std::string>("901000"));
  EXPECT_EQ(row->root_dataset_name, std::optional<std::string>("z01/vm-1000"));
  EXPECT_EQ(row->pool_name, std::optional<std::string>("z01"));
  EXPECT_EQ(row->ndmp_address, std::optional<std::string>("10.0.0.5"));
  EXPECT_EQ(row->current_node, std::optional<std::int32_t>(3));  // the pool's node
  // This is a 0 or 1 worked out from rhost and not a stored flag; it turns to 1 below once rhost
  // is set.
  EXPECT_EQ(row->remotely_started, 0);
  EXPECT_EQ(row->gc_id, 2);
  EXPECT_EQ(row->gc_name, "cloud-init");
  EXPECT_EQ(row->hv_flt_sigabort_interval, std::optional<std::int32_t>(30));
  EXPECT_EQ(row->hv_flt_sigabort_restarts, std::optional<std::int32_t>(5));
  EXPECT_EQ(row->uefi, std::nullopt);
  EXPECT_EQ(row->status_id, 1);
  EXPECT_EQ(row->admin_status, 1);

  // The timestamp is 1700000000.6 in epoch seconds, chosen because rounding and truncation give
  // different results for it. The creation date in 2040 lies beyond the 32-bit range.
  sql("UPDATE vm.machine SET modified = '2023-11-14 22:13:20.6+00', rhost = 7, hv_flt_sigabort_interval = 9, "
      "created = '2040-01-01 00:00:00+00' WHERE id = 1000");
  row = v4(0, 1000, true);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->modified, 1700000001);  // rounded, not truncated
  EXPECT_EQ(row->created, 2208988800);   // past 2038
  EXPECT_EQ(row->remotely_started, 1);
  // rhost 7 now wins over the pool's node 3.
  EXPECT_EQ(row->current_node, std::optional<std::int32_t>(7));
  EXPECT_EQ(row->hv_flt_sigabort_interval, std::optional<std::int32_t>(9));
  // last_node wins over both others. The order is therefore last_node, then rhost, then the pool's
  // node: 8 before 7 before 3.
  sql("UPDATE vm.machine SET last_node = 8 WHERE id = 1000");
  EXPECT_EQ(v4(0, 1000, true)->current_node, std::optional<std::int32_t>(8));
}

TEST_F(VmViews, EveryJoinedRowIsRequired) {
  struct Case {
    const char* name;
    const char* change;
    // True where the change hits a row that both VMs use, so that VM 1001 has to vanish together
    // with VM 1000. In the other cases VM 1001 must stay visible, which shows that the loss is
    // limited to the broken VM.
    bool other_vm_affected;
  };
  const Case cases[] = {
      {"no NVMe-oF console port", "DELETE FROM vm.nvmf_console_port WHERE vm_id = 1000", false},
      {"no status map row", "DELETE FROM vm.status_map WHERE vm_id = 1000", false},
      {"unknown boot media", "UPDATE vm.machine SET boot_media = 9 WHERE id = 1000", false},
      {"root dataset in another pool", "UPDATE storage.dataset SET pool = 5 WHERE guid = 901000", false},
      {"profile without UEFI entry", "UPDATE vm.os_profile SET uefi = 9", true},  // both VMs share it
      {"profile without guest customization", "UPDATE vm.os_profile SET guest_customization = 9", true},
  };
  // Each round breaks one thing, checks that both views lose the VM, restores everything and
  // checks that the VM is back. The last check matters: without it a failed restore would make the
  // next case pass for the wrong reason. The restore runs in full whatever was broken, so it is
  // written to work when the rows are still there.
  for (const auto& c : cases) {
    sql(c.change);
    EXPECT_FALSE(v4(0, 1000, true)) << c.name;
    EXPECT_FALSE(internal(1000)) << c.name;
    EXPECT_EQ(v4(0, 1001, true).has_value(), !c.other_vm_affected) << c.name;
    // Put it back for the next case.
    sql("DELETE FROM vm.nvmf_console_port WHERE vm_id = 1000; INSERT INTO vm.nvmf_console_port VALUES (1000, 6000);"
        "INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES (1000, 1, 100, now()) ON CONFLICT DO NOTHING;"
        "UPDATE vm.machine SET boot_media = 0; UPDATE storage.dataset SET pool = " + std::string(kPoolGuid) +
        "; UPDATE vm.os_profile SET uefi = 1, guest_customization = 2;");
    EXPECT_TRUE(v4(0, 1000, true)) << c.name;
  }
  // A NULL in a required column is an error, not an absent row.
  sql("ALTER TABLE vm.guest_customization ALTER COLUMN name DROP NOT NULL; UPDATE vm.guest_customization SET name = NULL");
  auto bad = in_tx([](Tx& tx) { return fetch_vm_get_v4(tx, 0, 1000, true); });
  ASSERT_FALSE(bad);
  // The error names the column as the view calls it, gc_name, and not the name column of the table
  // it was read from.
  EXPECT_EQ(bad.error().text(), "Type Error: A null value was encountered while decoding \"gc_name\"");
}

TEST_F(VmViews, InternalRowAddsAgentColumns) {
  sql("UPDATE vm.machine SET vnc_host = '10.1.2.3', sockets = 2, cores = 4, threads = 1, balloon_slot = 6, "
      "guest = '{\"hostname\":\"web\"}', extra_opts = '-vm' WHERE id = 1000");
  auto row = internal(1000);
  ASSERT_TRUE(row);
  // The bare address, without the "/32" that the model's text cast adds to the same stored value.
  EXPECT_EQ(row->vnc_host, std::optional<std::string>("10.1.2.3"));
  EXPECT_EQ(row->ncp_port, std::optional<std::int32_t>(6000));
  EXPECT_EQ(row->nvmf_inet, std::optional<std::string>("10.9.0.5"));
  EXPECT_EQ(row->os_name, std::optional<std::string>("FreeBSD"));
  EXPECT_EQ(row->extra_opts, std::optional<std::string>("-vm"));
  EXPECT_EQ(row->net_link_pattern, std::optional<std::string>("vtnet"));
  EXPECT_EQ(row->zero_based_link, std::optional<bool>(true));
  EXPECT_EQ(row->sockets, std::optional<std::int32_t>(2));
  EXPECT_EQ(row->balloon_slot, std::optional<std::int32_t>(6));
  // The guest data arrives here as unparsed text, whereas the model row holds it as a JSON value.
  EXPECT_EQ(row->guest_json, std::optional<std::string>(R"({"hostname":"web"})"));
  // An empty source is a present, empty string; it must not be confused with a missing value.
  EXPECT_EQ(row->boot_media_src, std::optional<std::string>(""));
  EXPECT_EQ(row->modified, 1700000000);

  // Without an OS name the profile's own name and link settings; the profile's options when the
  // VM has none.
  sql("UPDATE vm.os_profile SET os_name = NULL, net_link_pattern = 'em'; UPDATE vm.machine SET extra_opts = NULL");
  row = internal(1000);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->os_name, std::optional<std::string>("freebsd-14"));
  EXPECT_EQ(row->net_link_pattern, std::optional<std::string>("em"));
  EXPECT_EQ(row->zero_based_link, std::nullopt);
  EXPECT_EQ(row->extra_opts, std::optional<std::string>("-profile"));
}

// --- NIC and disk lists ----------------------------------------------------------------------------

TEST_F(VmViews, NicListsFoldAddressesAndSkipHeldPorts) {
  // VM 1000 gets five ports: port 1 in slot 6 with two IPv4 addresses, port 2 in slot 5 with two
  // IPv6 addresses, port 3 on a network without IPv4, port 4 on hold and port 5 without a slot.
  // Port 6 belongs to VM 1001. The ids and slots run in different orders, so sorting by id would
  // be noticed.
  create_network(12);
  sql("INSERT INTO network.network_instance (id, network_type_id, backend, net_cidr_v6) VALUES "
      "(13, NULL, 1, 'fd00:13::/64'), (14, 4, 1, 'fd00:14::/64');");
  create_port(1, 1000, 12, 6, "10.12.0.9");
  sql("INSERT INTO network.ippool_port_allocations (port, address, network) VALUES (1, '10.12.0.10', 12);");
  create_port(2, 1000, 12, 5, "", "fd00:12::20");
  sql("INSERT INTO network.ippool_port_allocations (port, address, network) VALUES (2, 'fd00:12::3', 12);");
  create_port(3, 1000, 13, 7, "");
  create_port(4, 1000, 12, 8, "10.12.0.4");
  sql("UPDATE network.vale_port SET on_hold = true WHERE id = 4");
  create_port(5, 1000, 14, 9, "");
  create_port(6, 1001, 12, 5, "10.12.0.6");
  // The constraint has to go first, as the column does not normally accept the NULL that the
  // ordering check needs.
  sql("ALTER TABLE vm.vale_port_assignment ALTER COLUMN slot DROP NOT NULL;"
      "UPDATE vm.vale_port_assignment SET slot = NULL WHERE port_id = 5");

  auto ports = in_tx([](Tx& tx) { return fetch_vm_v4_ports(tx, 1000); });
  ASSERT_TRUE(ports) << ports.error().text();
  // Five ports less the held one. A port with two addresses must still be one row, so a join that
  // is not folded would show up here as extra rows.
  ASSERT_EQ(ports->size(), 4u);
  EXPECT_EQ((*ports)[0].port_id, 2);  // slot 5
  EXPECT_EQ((*ports)[0].address, std::nullopt);
  // IPv6 addresses are joined into one comma-separated text, sorted as text: "fd00:12::20" comes
  // before "fd00:12::3" because '2' sorts before '3'.
  EXPECT_EQ((*ports)[0].address_v6, std::optional<std::string>("fd00:12::20,fd00:12::3"));
  EXPECT_EQ((*ports)[1].port_id, 1);
  EXPECT_EQ((*ports)[1].address, std::optional<std::string>("10.12.0.9"));  // text order
  EXPECT_EQ((*ports)[1].address_v6, std::nullopt);
  EXPECT_EQ((*ports)[1].gw, std::optional<std::string>("10.12.0.1"));
  EXPECT_EQ((*ports)[1].net_mask, std::optional<std::int32_t>(24));
  // The same mask in dotted form: 24 leading one bits give 255.255.255.0.
  EXPECT_EQ((*ports)[1].ci_netmask, std::optional<std::string>("255.255.255.0"));
  EXPECT_EQ((*ports)[1].net_cidr, std::optional<std::string>("10.12.0.0/24"));
  EXPECT_EQ((*ports)[1].port_mac, std::optional<std::string>("58:9c:fc:00:00:01"));
  EXPECT_EQ((*ports)[2].port_id, 3);
  EXPECT_EQ((*ports)[2].net_mask, std::nullopt);  // a network without an IPv4 range
  EXPECT_EQ((*ports)[3].port_id, 5);              // NULL slot last

  // The internal list has the same members in the same order, so an index means the same port as
  // above: 0 is port 2, 1 is port 1, 2 is port 3 and 3 is port 5.
  auto internal_ports = in_tx([](Tx& tx) { return fetch_vm_network_ports_internal(tx, 1000); });
  ASSERT_TRUE(internal_ports) << internal_ports.error().text();
  ASSERT_EQ(internal_ports->size(), 4u);
  EXPECT_EQ((*internal_ports)[1].vale_switch_name, std::optional<std::string>("vale_2_12"));
  EXPECT_EQ((*internal_ports)[1].mtu, std::optional<std::int32_t>(1500));
  EXPECT_EQ((*internal_ports)[1].gw_v6, std::optional<std::string>("fd00:12::1"));
  EXPECT_EQ((*internal_ports)[1].masklen_v6, std::optional<std::int32_t>(64));
  EXPECT_EQ((*internal_ports)[2].vale_switch_name, std::nullopt);  // NULL network type
  EXPECT_EQ((*internal_ports)[2].mtu, std::nullopt);
  EXPECT_EQ((*internal_ports)[2].gw_v6, std::nullopt);
  // The mask length follows from the network's IPv6 range, fd00:13::/64, even though no gateway is
  // known. The two can be present independently.
  EXPECT_EQ((*internal_ports)[2].masklen_v6, std::optional<std::int32_t>(64));
  // Network 14 has backend 1, the value that gives network 12 a "vale" name in the loop below. The
  // prefix therefore does not depend on the backend alone; the network type, 4 here, plays a part.
  // The type and the network id form the rest of the name.
  EXPECT_EQ((*internal_ports)[3].vale_switch_name, std::optional<std::string>("vmbridge_4_14"));

  // Switch names by backend.
  const std::pair<const char*, const char*> backends[] = {{"1", "vale_2_12"}, {"2", "vmbridge_2_12"},
                                                          {"0", "vale_2_12"}, {"NULL", "vale_2_12"}};
  // For network 12, backend 2 is the one value tried that switches the prefix; 0 and NULL fall
  // back to the same name as 1.
  for (const auto& [backend, name] : backends) {
    sql(fmt::format("UPDATE network.network_instance SET backend = {} WHERE id = 12", backend));
    auto r = in_tx([](Tx& tx) { return fetch_vm_network_ports_internal(tx, 1000); });
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[1].vale_switch_name, std::optional<std::string>(name)) << backend;
  }
  // Neither id exists in this fixture, and both lists answer with an empty success, not an error.
  for (std::int32_t vm : {1002, 4242}) {
    EXPECT_TRUE(in_tx([&](Tx& tx) { return fetch_vm_v4_ports(tx, vm); })->empty());
    EXPECT_TRUE(in_tx([&](Tx& tx) { return fetch_vm_network_ports_internal(tx, vm); })->empty());
  }
}

// Builds one VM with a disk for each way the two lists can disagree. The v4 list needs just the
// assignment and its dataset and takes a NULL hold as not held. The internal list also needs the
// VM row and the pool row, and leaves out a NULL hold.
TEST_F(VmViews, DiskListsDifferOnHoldNullAndRequiredRows) {
  sql("ALTER TABLE vm.disk_assignment ALTER COLUMN on_hold DROP NOT NULL;"
      "INSERT INTO storage.pool (guid, name, disks, redundancy) VALUES (55, 'z02', 1, 1);");
  // This GUID is 2^64 - 1, the largest unsigned 64-bit value. It would not fit a signed bigint,
  // which is why GUIDs are carried as text.
  create_disk(1000, "18446744073709551615", 12);  // the GUID of the pool is reused as a disk GUID
  create_disk(1000, "111", 10);
  create_disk(1000, "222", 11);
  create_disk(1000, "333", 13);
  create_disk(1000, "444", 14);
  sql("UPDATE vm.disk_assignment SET on_hold = NULL WHERE disk_guid = 222;"
      "UPDATE vm.disk_assignment SET on_hold = true WHERE disk_guid = 333;"
      "UPDATE storage.dataset SET pool = 56 WHERE guid = 444;"  // a pool without a row
      "UPDATE storage.dataset SET pool = 55 WHERE guid = 18446744073709551615;"  // a pool without nvmf_inet
      "INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES (1000, 999, 1);"  // no dataset row
      "INSERT INTO storage.dataset (guid, name, pool) VALUES (555, 'other', 55);"
      "INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES (4242, 555, 3);");  // no VM row

  auto disks = in_tx([](Tx& tx) { return fetch_vm_v4_disks(tx, 1000); });
  ASSERT_TRUE(disks) << disks.error().text();
  std::vector<std::string> guids;
  for (const auto& d : *disks) guids.push_back(d.guid);
  // The order is by slot: 10, 11, 12, 14. Disk 333 is missing because it is held and 999 because
  // it has no dataset. Disk 222 with its NULL hold stays, and so does 444, whose pool has no row.
  EXPECT_THAT(guids, ElementsAre("111", "222", "18446744073709551615", "444"));
  EXPECT_EQ((*disks)[0].volsize, std::optional<std::int64_t>(1073741824));
  EXPECT_EQ((*disks)[0].sector_logical, std::optional<std::int32_t>(4096));
  EXPECT_EQ((*disks)[0].sector_physical, std::nullopt);
  EXPECT_EQ((*disks)[0].name, std::optional<std::string>("z01/disk-111"));

  auto internal_disks = in_tx([](Tx& tx) { return fetch_vm_disks_internal(tx, 1000); });
  ASSERT_TRUE(internal_disks) << internal_disks.error().text();
  guids.clear();
  for (const auto& d : *internal_disks) guids.push_back(d.guid);
  // Two more drop out here: 222 because its hold is NULL and 444 because its pool has no row.
  EXPECT_THAT(guids, ElementsAre("111", "18446744073709551615"));
  EXPECT_EQ((*internal_disks)[0].nvmf_inet, std::optional<std::string>("10.9.0.5"));
  // Pool 55 exists but has no address, so the disk stays in the list with an empty one. Code that
  // uses the list must expect that.
  EXPECT_EQ((*internal_disks)[1].nvmf_inet, std::nullopt);

  // Disk 555 has a dataset and an existing pool, so the missing VM row is the only thing that can
  // separate the two lists here.
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return fetch_vm_v4_disks(tx, 4242); })).size(), 1u);
  EXPECT_TRUE(in_tx([](Tx& tx) { return fetch_vm_disks_internal(tx, 4242); })->empty());
  EXPECT_TRUE(in_tx([](Tx& tx) { return fetch_vm_v4_disks(tx, 1001); })->empty());

  // A dataset without a name: absent in the v4 list, a failure of the internal list.
  sql("UPDATE storage.dataset SET name = NULL WHERE guid = 111");
  EXPECT_EQ(ok(in_tx([](Tx& tx) { return fetch_vm_v4_disks(tx, 1000); })).at(0).name, std::nullopt);
  auto bad = in_tx([](Tx& tx) { return fetch_vm_disks_internal(tx, 1000); });
  ASSERT_FALSE(bad);
  // One bad dataset costs the caller the whole internal list, including the disks that are fine.
  EXPECT_EQ(bad.error().kind, DbErrorKind::Type);
}

// --- The view JSON -------------------------------------------------------------------------------

TEST(VmViewJson, RootDatasetNumbersAndTexts) {
  using nlohmann::json;
  // Text becomes a number if it is an optional single sign followed by digits and nothing else,
  // and fits 64 bits. 2^64 - 1 still fits as unsigned; one more stays a string, so no digits are
  // lost. Text that does not parse is passed through unchanged, and a missing value becomes null.
  const std::pair<std::optional<std::string>, json> cases[] = {
      {"12345", 12345},
      {"-5", -5},
      {"+7", 7},
      {"18446744073709551615", json(18446744073709551615ull)},
      {"18446744073709551616", "18446744073709551616"},
      {"12a", "12a"},
      {"+", "+"},
      {"", ""},
      {"+-5", "+-5"},
      {std::nullopt, nullptr},
  };
  for (const auto& [text, expected] : cases) {
    const auto got = root_dataset_json(text);
    EXPECT_EQ(got, expected) << text.value_or("<none>");
    // Equality alone is too weak, as nlohmann compares signed and unsigned numbers after a
    // conversion: -1 would equal 18446744073709551615. Comparing the types also fixes that
    // ordinary values such as 12345 are signed and that unsigned is used beyond the signed range.
    EXPECT_EQ(got.type(), expected.type()) << text.value_or("<none>");
  }
}

TEST(VmViewJson, ObjectKeysSlotsAndDefaults) {
  // The row is filled by hand, without a database. What is left unset matters as much as what is
  // set, since the checks below look at the defaults that replace it.
  VmGetV4Row row;
  row.vm_id = 1000;
  row.vm_name = "web";
  row.status_id = 3;
  row.pool = "42";
  row.root_dataset = "901000";
  row.oper_status_ts = 2208988800;
  // The address list has an empty part in the middle, a trailing comma and a space after a comma,
  // to test the splitting below.
  VmV4PortRow nic_a{.port_id = 1, .network_id = 12, .address = "10.0.0.9", .slot = 5,
                    .address_v6 = "fd00::1,, fd00::2,"};
  VmV4PortRow nic_b{.port_id = 2, .network_id = 12};
  VmV4DiskRow disk{.guid = "111", .slot = 10};
  const VmV4PortRow ports[] = {nic_a, nic_b};
  const VmV4DiskRow disks[] = {disk};

  auto v4 = build_vm_get_v4_json(row, 4, ports, disks, std::nullopt);
  // The object keeps its keys sorted by byte value, so the capital G puts "GI_object" ahead of the
  // lower-case keys. Clients see this order in the dumped text.
  EXPECT_EQ(v4.begin().key(), "GI_object");
  EXPECT_EQ((--v4.end()).key(), "vdc");
  EXPECT_EQ(v4.size(), 36u);
  // No live metrics were passed, so the key is left out altogether instead of being null.
  EXPECT_FALSE(v4.contains("guest"));
  EXPECT_FALSE(v4.contains("pool_name"));
  EXPECT_EQ(v4["status"], 3);
  // Both status fields show the same status_id.
  EXPECT_EQ(v4["oper_status"], 3);
  EXPECT_EQ(v4["oper_status_ts"], 2208988800);
  EXPECT_EQ(v4["root_dataset"], 901000);
  // The agents' item has 0 for an unset figure; vm-get shows what is stored, null there.
  EXPECT_EQ(v4["hv_faults"], (nlohmann::json{{"sigabort", {{"interval", 0}, {"restarts", 0}}}}));
  // The detail row holds a copy, so the interval set on it does not change the plain row that the
  // later checks use.
  VmGetDetailRow detail{.v4 = row};
  detail.v4.hv_flt_sigabort_interval = 30;
  EXPECT_EQ(build_vm_get_v4_json(detail.v4, 4, ports, disks, std::nullopt)["hv_faults"],
            (nlohmann::json{{"sigabort", {{"interval", 30}, {"restarts", 0}}}}));
  EXPECT_EQ(build_vm_get_detail_json(detail, 4, ports, disks, std::nullopt)["hv_faults"],
            (nlohmann::json{{"sigabort", {{"interval", 30}, {"restarts", nullptr}}}}));
  // Slots are translated for output, depending on the hardware version passed in. For version 4 a
  // stored NIC slot 5 becomes 1, and a NIC without a slot gets 15.
  EXPECT_EQ(v4["network_ports"][0]["slot"], 1);
  EXPECT_EQ(v4["network_ports"][1]["slot"], 15);
  // Empty parts are dropped, but the space before the second address is kept: the parts are not
  // trimmed.
  EXPECT_EQ(v4["network_ports"][0]["address_v6"], (nlohmann::json{"fd00::1", " fd00::2"}));
  EXPECT_EQ(v4["network_ports"][1]["address_v6"], nlohmann::json::array());
  // The first 11 characters are the brace and the first key with its colon. "address" sorts ahead
  // of "address_v6" because it is a prefix of it.
  EXPECT_EQ(v4["network_ports"][0].dump().substr(0, 11), R"({"address":)");
  EXPECT_EQ(v4["disks"][0]["slot"], 1);
  // Unset sector sizes are shown as 512 and 4096. The name, by contrast, has no substitute, and
  // the label stays null.
  EXPECT_EQ(v4["disks"][0]["sector_size"], (nlohmann::json{{"logical", 512}, {"physical", 4096}}));
  EXPECT_EQ(v4["disks"][0]["label"], nullptr);
  // "cpu_priority" sorts before "cpus".
  const auto text = v4.dump();
  // An underscore (0x5F) has a lower byte value than 's' (0x73), so the longer key comes first.
  EXPECT_LT(text.find("\"cpu_priority\""), text.find("\"cpus\""));

  // The same rows for version 3 give other numbers: the NIC without a slot becomes 1 instead of
  // 15, and disk slot 10 becomes 7 instead of 1. Empty metrics are not the same as no metrics: the
  // guest object is present here with three nulls.
  auto v3 = build_vm_get_v4_json(row, 3, ports, disks, VmLiveMetrics{});
  EXPECT_EQ(v3["network_ports"][0]["slot"], 1);
  EXPECT_EQ(v3["network_ports"][1]["slot"], 1);
  EXPECT_EQ(v3["disks"][0]["slot"], 7);
  EXPECT_EQ(v3["guest"], (nlohmann::json{{"ram_balloon_performed", nullptr},
                                         {"ram_balloon_requested", nullptr},
                                         {"ram_used", nullptr}}));
  // Without ports and disks the lists are empty arrays and not null, so a client can loop over
  // them without a check.
  auto empty = build_vm_get_v4_json(row, 4, {}, {}, VmLiveMetrics{1.5, 12288, std::nullopt});
  EXPECT_EQ(empty["network_ports"], nlohmann::json::array());
  EXPECT_EQ(empty["disks"], nlohmann::json::array());
  EXPECT_EQ(empty["guest"]["ram_used"], 1.5);
  EXPECT_EQ(empty["guest"]["ram_balloon_requested"], 12288);
  // No version was set on this row, and the result is 4.
  EXPECT_EQ(effective_hw_version(row), 4);
}

// --- Role-scoped summaries ---------------------------------------------------------------------

TEST_F(VmViews, PowerSummaryAndNodeRole) {
  // 1610612736 bytes is 1.5 times 2^30. Truncation gives 1 where rounding would give 2, so the
  // check on ram_gb tells the two apart.
  sql("UPDATE vm.machine SET memory_count = 1610612736 WHERE id = 1000");  // 1.5 GiB
  create_disk(1000, "111", 10);
  create_disk(1000, "222", 11);
  // Two disks of 0.75 GiB make 1.5, which rounds to 2. Leaving out the held disk would give 0.75
  // and so 1, and truncating the sum would also give 1.
  sql("UPDATE storage.dataset SET volsize = 805306368 WHERE guid IN (111, 222);"  // 0.75 GiB each
      "UPDATE vm.disk_assignment SET on_hold = true WHERE disk_guid = 222;");
  auto scoped = in_tx([](Tx& tx) { return fetch_vm_power_summary(tx, 20, 1000, false); });
  // The message has to choose, because error() may be read only when the query failed; an absent
  // row has no error to show.
  ASSERT_TRUE(scoped && *scoped) << (scoped ? "absent" : scoped.error().text());
  EXPECT_EQ((*scoped)->role_id, std::optional<std::int32_t>(3));  // the lower of 3 and 7
  EXPECT_EQ((*scoped)->ram_gb, 1);                                 // truncated
  EXPECT_EQ((*scoped)->disks_total_size, 2);                       // rounded, held disks included
  EXPECT_EQ((*scoped)->vm_name, "web");
  EXPECT_EQ((*scoped)->vcpu_cores, 2);
  auto open = in_tx([](Tx& tx) { return fetch_vm_power_summary(tx, 0, 1000, true); });
  ASSERT_TRUE(open && *open);
  // The unrestricted form reports role 1 without looking at what the user holds.
  EXPECT_EQ((*open)->role_id, std::optional<std::int32_t>(1));
  // No disk, or outside the user's VDCs: absent.
  EXPECT_FALSE(*in_tx([](Tx& tx) { return fetch_vm_power_summary(tx, 0, 1001, true); }));
  EXPECT_FALSE(*in_tx([](Tx& tx) { return fetch_vm_power_summary(tx, 21, 1000, false); }));

  auto node = in_tx([](Tx& tx) { return fetch_vm_node_role(tx, 20, 1000, false); });
  ASSERT_TRUE(node && *node);
  EXPECT_EQ((*node)->current_node, 3);
  EXPECT_EQ((*node)->role_id, std::optional<std::int32_t>(3));
  EXPECT_EQ((*node)->hw_version, std::optional<std::int16_t>(4));
  EXPECT_FALSE(*in_tx([](Tx& tx) { return fetch_vm_node_role(tx, 20, 1001, false); }));
  // VM 1001 has no disk and is found here, while the power summary above leaves it out for that
  // reason.
  auto node_open = in_tx([](Tx& tx) { return fetch_vm_node_role(tx, 0, 1001, true); });
  ASSERT_TRUE(node_open && *node_open);
  EXPECT_EQ((*node_open)->role_id, std::optional<std::int32_t>(1));
  // Once the VM no longer points at its seeded pool, there is no node to report, and the row is
  // absent even in the unrestricted form.
  sql("UPDATE vm.machine SET pool = 5 WHERE id = 1001");
  EXPECT_FALSE(*in_tx([](Tx& tx) { return fetch_vm_node_role(tx, 0, 1001, true); }));
}

TEST_F(VmViews, SnapshotsForUser) {
  // The snapshot with the lower GUID is the newer one and is inserted first, so neither GUID order
  // nor insertion order could pass for creation order.
  sql(R"(
    INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES
        (71, 'z01/vm-1000@b', 0, 2, 0), (72, 'z01/vm-1000@a', 0, 2, 0);
    INSERT INTO vm.snapshot_assignment VALUES (1000, 71, '2040-01-01 00:00:00'), (1000, 72, '2023-11-14 22:13:20');
  )");
  auto snaps = in_tx([](Tx& tx) { return fetch_vm_snapshot_for_user(tx, 20, 1000, false); });
  ASSERT_TRUE(snaps) << snaps.error().text();
  ASSERT_EQ(snaps->size(), 2u);
  EXPECT_EQ((*snaps)[0].guid, "72");  // ascending creation time
  EXPECT_EQ((*snaps)[0].crtime, 1700000000);
  EXPECT_EQ((*snaps)[1].crtime, 2208988800);  // past 2038
  // The role and the node are repeated on each snapshot row, so the list needs no second query for
  // them.
  EXPECT_EQ((*snaps)[0].role_id, std::optional<std::int32_t>(3));
  EXPECT_EQ((*snaps)[0].current_node, 3);
  EXPECT_FALSE((*snaps)[0].consuming);
  EXPECT_TRUE(in_tx([](Tx& tx) { return fetch_vm_snapshot_for_user(tx, 21, 1000, false); })->empty());
  // Without a status map row only the unrestricted form lists them.
  sql("DELETE FROM vm.status_map WHERE vm_id = 1000");
  EXPECT_TRUE(in_tx([](Tx& tx) { return fetch_vm_snapshot_for_user(tx, 20, 1000, false); })->empty());
  // The same two snapshots are still there, which shows that the status map row and not the
  // snapshots was missing above. The role is again the fixed 1.
  auto open = in_tx([](Tx& tx) { return fetch_vm_snapshot_for_user(tx, 0, 1000, true); });
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ((*open)[0].role_id, std::optional<std::int32_t>(1));
  EXPECT_TRUE(in_tx([](Tx& tx) { return fetch_vm_snapshot_for_user(tx, 0, 1001, true); })->empty());
}

// A scope entry whose role the user no longer holds admits nobody: neither the grants
// expression nor fetch_vm_id_for_user. (The schema's key keeps such rows out; a database that
// lost it must not widen access.)
TEST_F(VmViews, ScopesCountOnlyThroughRolesTheUserHolds) {
  using Id = std::optional<VmIdRow>;
  // Reduces the result to the VM id or nothing. As in v4(), a failed query is recorded by the
  // EXPECT_TRUE, so it cannot pass for a refusal.
  auto id_for = [&](std::int32_t user, std::int32_t vm, bool unrestricted) {
    auto r = in_tx([&](Tx& tx) { return fetch_vm_id_for_user(tx, user, vm, unrestricted); });
    EXPECT_TRUE(r) << r.error().text();
    return r && *r ? std::optional<std::int32_t>((*r)->vm_id) : std::nullopt;
  };
  EXPECT_EQ(id_for(20, 1000, false), std::optional<std::int32_t>(1000));
  EXPECT_EQ(id_for(20, 1001, false), std::nullopt);
  EXPECT_EQ(id_for(0, 1001, true), std::optional<std::int32_t>(1001));
  EXPECT_EQ(id_for(0, 4242, true), std::nullopt);

  // Dropping the key allows a scope entry for user 21 through role 3, which that user does not
  // hold. It names VDC 6 under attribute 1, so the role is the one thing missing for access to VM
  // 1001.
  sql("ALTER TABLE management.user_role_scope DROP CONSTRAINT user_role_scope_user_id_role_id_fkey;"
      "INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (21, 3, 1, 6);");
  EXPECT_EQ(id_for(21, 1001, false), std::nullopt);
  EXPECT_FALSE(v4(21, 1001, false));
  // Giving user 21 the role makes the very same scope entry count. This proves that the refusals
  // above came from the missing role and not from a mistake in the entry. Both ways of checking
  // must change together, or a VM could be found by one and denied by the other.
  sql("INSERT INTO management.user_role (user_id, role_id) VALUES (21, 3)");
  EXPECT_EQ(id_for(21, 1001, false), std::optional<std::int32_t>(1001));
  EXPECT_TRUE(v4(21, 1001, false));
  (void)Id();
}

}  // namespace
}  // namespace vm_test
