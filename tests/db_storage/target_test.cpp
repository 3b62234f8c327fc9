// SAN tables: volumes with their reservations and LUN mappings, root dataset assignments,
// authentication, portal and initiator groups.
#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "db/entities/target/auth_group.hpp"
#include "db/entities/target/initiator_group.hpp"
#include "db/entities/target/portal_group.hpp"
#include "db/entities/target/root_dataset.hpp"
#include "db/entities/target/volume.hpp"
#include "store_fixture.hpp"

namespace {

using namespace ndd::db;
using namespace ndd::db::entities;
using namespace ndd::db::entities::target;
using namespace boost::asio::experimental::awaitable_operators;
using db_storage_test::StoreTest;

// Runs the SAN store functions against a real migrated PostgreSQL database and checks both what
// they return and which rows they leave. Fixtures derived from this one empty the tables before
// each test and then seed their own rows. Tests reach the store through on_conn, where statements
// stand alone, through in_tx, which commits when the callback returns a value, or through await
// for functions that take the pool themselves. Raw exec and scalar calls go around the store
// functions to seed rows and to read results back. Database and pool are static, so rows written
// by one test stay until the next SetUp deletes them.
class San : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Referencing rows go before the rows they point to, for example san.target before
    // san.auth_group, which target_auth_group_fkey ties together. Tenants are not deleted, so
    // their insert skips ids that already exist; without ON CONFLICT the second test of a suite
    // would fail here. Only tenant 5 is given a quota, which lets the storage list be checked both
    // with and without one.
    exec(R"(
      DELETE FROM san.lun_mapping; DELETE FROM san.volume; DELETE FROM san.root_dataset_assignment;
      DELETE FROM san.target_group_maps; DELETE FROM san.target_assignment; DELETE FROM san.target;
      DELETE FROM san.auth_secret; DELETE FROM san.auth_group;
      DELETE FROM san.initiator_group_network; DELETE FROM san.initiator_assignment; DELETE FROM san.initiator_group;
      DELETE FROM san.portal_assignment; DELETE FROM san.portal; DELETE FROM san.portal_group;
      DELETE FROM storage.pool_capacity; DELETE FROM storage.dataset; DELETE FROM storage.physical_disk;
      DELETE FROM storage.pool;
      INSERT INTO storage.pool (guid, name, disks, redundancy) VALUES (101, 'tank', 1, 0), (102, 'fast', 1, 0),
                                                                     (103, 'idle', 1, 0);
      INSERT INTO management.vdc (id, name) VALUES (5, 'five'), (6, 'six'), (7, 'seven') ON CONFLICT DO NOTHING;
      UPDATE management.vdc SET quota_space_gb = 10 WHERE id = 5;
    )");
  }
};

// ---- Volumes ----------------------------------------------------------------------------------

class Volumes : public San {
 protected:
  // San::SetUp has to come first: it empties san.volume and san.lun_mapping, and the fixed ids
  // below would collide with the rows of the previous test otherwise.
  void SetUp() override {
    San::SetUp();
    // Each row stands for one case: 1 and 3 are mapped, 2 and 5 are completed but unmapped, 4 is a
    // reservation not yet completed, 6 names a tenant that does not exist and 7 a pool that does
    // not exist. Explicit ids do not advance the sequence, so it is moved to 100; the next
    // generated id is then 101, clear of the seeded rows and of the ids 10 to 20 that tests insert
    // by hand.
    exec(R"(
      INSERT INTO san.volume (id, vdc, pool, name, volname, volsize, volblocksize, completed) VALUES
        (1, 5, 101, 'a', 'va', 100, 8192, true), (2, 5, 102, 'b', 'vb', 200, NULL, true),
        (3, 6, 101, 'c', 'vc', 300, NULL, true), (4, 6, 101, 'd', 'vd', 400, NULL, false),
        (5, 5, 101, 'e', 've', 500, NULL, true),
        (6, 99, 101, 'orphan-vdc', 'vo1', 1, NULL, true), (7, 5, 999, 'orphan-pool', 'vo2', 1, NULL, true);
      INSERT INTO san.lun_mapping (volume, target, lun_id, ig) VALUES (1, 'iqn.t1', 0, 1), (3, 'iqn.t2', 0, 1);
      SELECT setval('san.volume_id_seq', 100);
    )");
  }
};

// Placeholders are numbered by the filters actually present, not by fixed position: the pool is $2
// when a tenant is given too, but $1 alone. Clause and parameter list therefore have to be built
// together, and the table compares both.
TEST_F(Volumes, FilterClauseAndItsParameters) {
  struct Case {
    const char* name;
    VolumeFilter filter;
    const char* clause;
    std::size_t params;
  };
  // The initializers give tenant, pool, the iSCSI flag and the optional mapped state, in that
  // order. The flag requires a mapping, so combined with mapped = false it can match nothing and
  // the clause becomes FALSE; combined with mapped = true the condition appears once, not twice.
  const Case cases[] = {
      {"nothing", {}, "WHERE v.completed = true", 0},
      {"tenant and pool", {5, "101", false, std::nullopt}, "WHERE v.completed = true AND v.vdc = $1 AND v.pool = $2", 2},
      {"pool only", {std::nullopt, "101", false, std::nullopt}, "WHERE v.completed = true AND v.pool = $1", 1},
      {"unmapped", {std::nullopt, std::nullopt, false, false}, "WHERE v.completed = true AND lm.volume IS NULL", 0},
      {"mapped", {std::nullopt, std::nullopt, false, true}, "WHERE v.completed = true AND lm.volume IS NOT NULL", 0},
      {"iscsi", {std::nullopt, std::nullopt, true, std::nullopt}, "WHERE v.completed = true AND lm.volume IS NOT NULL", 0},
      {"iscsi unmapped", {std::nullopt, std::nullopt, true, false}, "WHERE v.completed = true AND FALSE", 0},
      {"everything", {6, "101", true, true},
       "WHERE v.completed = true AND v.vdc = $1 AND v.pool = $2 AND lm.volume IS NOT NULL", 2},
  };
  for (const auto& c : cases) {
    const auto sql = build_volume_filter_sql(c.filter);
    EXPECT_EQ(sql.clause, c.clause) << c.name;
    EXPECT_EQ(sql.params.size(), c.params) << c.name;
  }
  // The table above only counts parameters. Here their order is checked: swapping them would keep
  // the count at 2 but compare the tenant column with 101 and the pool with 5.
  const auto both = build_volume_filter_sql({5, "101", false, std::nullopt});
  EXPECT_EQ(both.params[0].text(), "5");
  EXPECT_EQ(both.params[1].text(), "101");
}

// A pager needs the total and the rows to come from the same filter and the same joins. If the
// count skipped the joins to tenant and pool, volumes 6 and 7 would be counted but never listed.
TEST_F(Volumes, CountAndPageSeeTheSameRows) {
  struct Case {
    const char* name;
    VolumeFilter filter;
    std::vector<std::int32_t> ids;
  };
  // With no filter, 4 drops out as uncompleted and 6 and 7 because their tenant or pool has no
  // row. Of the remaining four, the volumes of tenant 5 come before that of tenant 6, which is why
  // 3 follows 5. The vectors are compared in order, so a changed sort fails here as well.
  const Case cases[] = {
      {"nothing", {}, {1, 2, 5, 3}},
      {"tenant 5 on tank", {5, "101", false, std::nullopt}, {1, 5}},
      {"unmapped", {std::nullopt, std::nullopt, false, false}, {2, 5}},
      {"iscsi", {std::nullopt, std::nullopt, true, std::nullopt}, {1, 3}},
      {"iscsi unmapped", {std::nullopt, std::nullopt, true, false}, {}},
  };
  for (const auto& c : cases) {
    const auto count = on_conn([&](Tx& tx) { return count_volumes(tx, c.filter); });
    const auto page = on_conn([&](Tx& tx) { return list_volumes(tx, c.filter, 1, 100); });
    // The message is built only when the assertion fails, so at least one result holds an error
    // then. If count succeeded, the error must be in page, and reading error() from it is valid.
    ASSERT_TRUE(count && page) << c.name << ": " << (count ? page.error().text() : count.error().text());
    std::vector<std::int32_t> ids;
    for (const auto& v : *page) ids.push_back(v.id);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(*count, static_cast<std::int64_t>(ids.size())) << c.name << ": the orphans count nowhere";
  }
  // The first row is volume 1, which has both a block size and a mapping; the second is volume 2,
  // which has neither. Together they cover the joined columns filled and left empty.
  const auto page = on_conn([](Tx& tx) { return list_volumes(tx, {}, 1, 100); });
  const auto& first = page->front();
  EXPECT_EQ(first.vdc_name, "five");
  EXPECT_EQ(first.pool_name, "tank");
  EXPECT_EQ(first.pool_guid, "101");
  EXPECT_EQ(first.volblocksize, 8192);
  EXPECT_TRUE(first.mapped);
  EXPECT_EQ(first.target_qn, "iqn.t1");
  EXPECT_FALSE((*page)[1].mapped);
  EXPECT_FALSE((*page)[1].target_qn.has_value());
}

// Page numbers start at 1, and anything lower is read as 1. Passed through unchanged, page 0 or -4
// would give a negative OFFSET, which PostgreSQL rejects with an error.
TEST_F(Volumes, PagesBelowOneReadTheFirst) {
  struct Case {
    std::int64_t page, per_page;
    std::vector<std::int32_t> ids;
  };
  // The unfiltered order is 1, 2, 5, 3. Page 2 of size 2 skips two rows and gives 5 and 3; page 2
  // of size 3 skips three and leaves only 3; page 3 of size 2 skips four and is empty, which is a
  // normal result and not an error.
  const Case cases[] = {{0, 2, {1, 2}}, {1, 2, {1, 2}}, {-4, 2, {1, 2}}, {2, 2, {5, 3}}, {3, 2, {}}, {2, 3, {3}}};
  for (const auto& c : cases) {
    const auto page = on_conn([&](Tx& tx) { return list_volumes(tx, {}, c.page, c.per_page); });
    ASSERT_TRUE(page) << page.error().text();
    std::vector<std::int32_t> ids;
    for (const auto& v : *page) ids.push_back(v.id);
    EXPECT_EQ(ids, c.ids) << "page " << c.page << " of " << c.per_page;
  }
}

TEST_F(Volumes, PerTenantSumsCountsAndPendingDeletes) {
  // Tenant 6 owns volume 3 with 300 bytes and reservation 4 with 400, so 700 shows that pending
  // volumes take up space already. The check has to precede the delete below, which removes the
  // 400. For tenant 7 there is nothing to add up: SQL's sum over no rows is NULL, yet the caller
  // gets 0.
  EXPECT_EQ(on_conn([](Tx& tx) { return sum_volume_bytes_by_vdc(tx, 6); }).value(), 700) << "the reservation counts";
  EXPECT_EQ(on_conn([](Tx& tx) { return sum_volume_bytes_by_vdc(tx, 7); }).value(), 0);
  EXPECT_EQ(on_conn([](Tx& tx) { return count_completed_volumes_by_vdc(tx, 6); }).value(), 1);
  // Only uncompleted volumes of the tenant are removed, here volume 4. The second call finds none
  // and reports 0, so repeating the cleanup is harmless, and completed volume 3 is what remains.
  EXPECT_EQ(on_conn([](Tx& tx) { return delete_pending_volumes_by_vdc(tx, 6); }).value(), 1u);
  EXPECT_EQ(on_conn([](Tx& tx) { return delete_pending_volumes_by_vdc(tx, 6); }).value(), 0u);
  EXPECT_EQ(scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM san.volume WHERE vdc = 6"), "3");

  const auto one = on_conn([](Tx& tx) { return find_volume_by_id(tx, 1); });
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ((*one)->volname, "va");
  EXPECT_TRUE((*one)->completed);
  EXPECT_GT((*one)->created.time_since_epoch().count(), 0);
  // Absence is not an error: the outer result holds a value, and that value is an empty optional.
  // The arrow reaches into the result and has_value() asks the optional, so a failed query cannot
  // be read as "not found".
  EXPECT_FALSE(on_conn([](Tx& tx) { return find_volume_by_id(tx, 404); })->has_value());
  EXPECT_EQ(on_conn([](Tx& tx) { return delete_volume_by_id(tx, 2); }).value(), 1u);
  EXPECT_EQ(on_conn([](Tx& tx) { return delete_volume_by_id(tx, 2); }).value(), 0u);
}

TEST_F(Volumes, ReservationsConfirmedReleasedOrGone) {
  // The rows leave out completed, so they start as reservations, aged two hours, three hours and
  // nothing against the limit of 3600 seconds. Seeded volume 4 is pending too but was only just
  // created, which keeps it out of the stale list.
  exec("INSERT INTO san.volume (id, vdc, pool, name, volname, volsize, created) VALUES "
       "(10, 5, 101, 'old1', 'o1', 1, now() - interval '2 hours'), (11, 5, 101, 'old2', 'o2', 1, now() - interval '3 hours'), "
       "(12, 5, 101, 'young', 'y', 1, now())");
  auto stale = on_conn([](Tx& tx) { return list_stale_volume_reservations(tx, 3600.0, 100); });
  ASSERT_TRUE(stale) << stale.error().text();
  EXPECT_EQ(*stale, (std::vector<std::int32_t>{11, 10})) << "oldest first; the young one is not stale";
  // The last argument caps how many ids one call returns: two reservations are stale, one comes
  // back.
  EXPECT_EQ(on_conn([](Tx& tx) { return list_stale_volume_reservations(tx, 3600.0, 1); })->size(), 1u);

  // Confirmed between the list and the release: it stays.
  ASSERT_TRUE(on_conn([](Tx& tx) { return confirm_volume_reservation(tx, 10); }));
  // A confirmation that finds the row already completed still succeeds. Only a row that no longer
  // exists makes it fail, as the check for volume 11 shows.
  ASSERT_TRUE(on_conn([](Tx& tx) { return confirm_volume_reservation(tx, 10); })) << "confirming twice is fine";
  // The release tests state and age again in its own statement instead of trusting the earlier
  // list. Volume 10 was listed as stale but is completed by now, 12 is too young, and only 11
  // meets both conditions. Without the second test a volume confirmed in the meantime would be
  // deleted.
  EXPECT_EQ(on_conn([](Tx& tx) { return release_stale_volume_reservation(tx, 10, 3600.0); }).value(), 0u);
  EXPECT_EQ(on_conn([](Tx& tx) { return release_stale_volume_reservation(tx, 12, 3600.0); }).value(), 0u);
  EXPECT_EQ(on_conn([](Tx& tx) { return release_stale_volume_reservation(tx, 11, 3600.0); }).value(), 1u);

  // Released before the controller answered.
  const auto gone = on_conn([](Tx& tx) { return confirm_volume_reservation(tx, 11); });
  // An update that matches no row is not an error in SQL, so the store turns it into a Custom
  // error itself. The full text is compared because the RESERVE_GONE marker and the volume id are
  // part of it.
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, DbErrorKind::Custom);
  EXPECT_EQ(gone.error().text(),
            "Custom Error: RESERVE_GONE: volume reservation 11 no longer exists, controller reply arrived after the "
            "reconciler released it");
}

// The reconciler's release and the controller's confirmation race on two connections: the
// confirmation waits for the release's row lock and then finds the reservation gone.
TEST_F(Volumes, ConfirmationRacedByTheReconciler) {
  exec("INSERT INTO san.volume (id, vdc, pool, name, volname, volsize, created) VALUES "
       "(20, 5, 101, 'raced', 'r', 1, now() - interval '2 hours')");
  // The promise fixes the order of the race: the confirmation starts only after the release has
  // run its delete. Without it the confirmation could win now and then, and the test would pass or
  // fail by timing.
  std::promise<void> released;
  auto released_seen = released.get_future().share();
  // The signal is given before the result is looked at, so a failed release still frees the
  // waiting side instead of leaving it blocked. The transaction commits only after the callback
  // returns, so sleeping inside it keeps the deleted row locked while the other connection tries
  // to update it. The callback must run once only, since a second set_value on the same promise
  // throws.
  auto reconciler = [&]() -> boost::asio::awaitable<ndd::Result<std::uint64_t, DbError>> {
    co_return co_await pool().tx([&](Tx& tx) -> ndd::Result<std::uint64_t, DbError> {
      auto n = release_stale_volume_reservation(tx, 20, 3600.0);
      released.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // hold the row lock a while
      return n;
    });
  };
  // The wait blocks inside the callback, as the sleep does on the other side. For the two to
  // overlap, the pool has to run the callbacks on different threads and give each its own
  // connection.
  auto controller = [&]() -> boost::asio::awaitable<ndd::Result<void, DbError>> {
    co_return co_await pool().tx([&](Tx& tx) {
      released_seen.wait();
      return confirm_volume_reservation(tx, 20);
    });
  };
  const auto [release, confirm] = nivaro_test::run([&]() -> boost::asio::awaitable<std::pair<
                                                         ndd::Result<std::uint64_t, DbError>, ndd::Result<void, DbError>>> {
    // The && operator starts both coroutines and resumes when both have finished. Database errors
    // travel as result values and not as exceptions, so the expected failure of the confirmation
    // does not cancel the release.
    auto both = co_await (reconciler() && controller());
    co_return std::pair{std::get<0>(both), std::get<1>(both)};
  });
  ASSERT_TRUE(release) << release.error().text();
  EXPECT_EQ(*release, 1u);
  ASSERT_FALSE(confirm);
  EXPECT_TRUE(confirm.error().text().starts_with("Custom Error: RESERVE_GONE: volume reservation 20 "));
  // The confirmation must not bring the row back: after the lock is gone it finds nothing to
  // update and reports that, and the release's delete stands.
  EXPECT_EQ(scalar("SELECT count(*) FROM san.volume WHERE id = 20"), "0");
}

TEST_F(Volumes, LunMappingsAndTheirKeys) {
  EXPECT_FALSE(on_conn([](Tx& tx) { return find_lun_mapping(tx, 2); })->has_value());
  EXPECT_EQ(on_conn([](Tx& tx) { return delete_lun_mapping(tx, 2); }).value(), 0u);
  const auto mapped = on_conn([](Tx& tx) { return find_lun_mapping(tx, 1); });
  ASSERT_TRUE(mapped && mapped->has_value());
  EXPECT_EQ((*mapped)->target, "iqn.t1");

  // The initiator group is fixed at 1 because neither of the two keys tested here depends on it.
  // On success the insert returns the volume id.
  const auto insert = [&](int volume, const char* target, int lun) {
    return on_conn([&](Tx& tx) { return insert_lun_mapping(tx, SanLunMappingRow{volume, target, lun, 1}); });
  };
  EXPECT_EQ(insert(5, "iqn.t1", 1).value(), 5);
  // Each failing insert breaks exactly one key. Volume 1 is mapped already, while iqn.t9 with LUN
  // 4 is free; below, volume 2 is unmapped, while LUN 0 of iqn.t1 belongs to volume 1. Testing
  // both predicates on both errors shows that they tell the keys apart and do not just detect any
  // duplicate.
  const auto second = insert(1, "iqn.t9", 4);
  ASSERT_FALSE(second);
  EXPECT_TRUE(is_volume_already_mapped(second.error()));
  EXPECT_FALSE(is_lun_number_taken(second.error()));
  const auto taken = insert(2, "iqn.t1", 0);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(is_lun_number_taken(taken.error()));
  EXPECT_FALSE(is_volume_already_mapped(taken.error()));
  EXPECT_EQ(on_conn([](Tx& tx) { return delete_lun_mapping(tx, 1); }).value(), 1u);
  // Deleting the mapping of volume 1 leaves the other mapping on the same target alone: volume 5
  // still holds LUN 1 of iqn.t1.
  EXPECT_EQ(on_conn([](Tx& tx) { return find_lun_mapping(tx, 5); })->value().lun_id, 1);
}

TEST_F(Volumes, PoolOwnersAndClusterCounts) {
  // Pool 101 gets targets of two tenants, with tenant 6 inserted first; pool 102 gets a target
  // that no tenant owns; pool 103 gets none. The dataset assignment of tenant 6 has no guid, which
  // makes it a reservation.
  exec(R"(
    INSERT INTO san.target (qn, type, pool) VALUES ('iqn.t6', 1, 101), ('iqn.t5', 1, 101), ('iqn.loose', 1, 102);
    INSERT INTO san.target_assignment (target, vdc) VALUES ('iqn.t6', 6), ('iqn.t5', 5);
    INSERT INTO san.root_dataset_assignment (vdc, guid, fs_name) VALUES (5, 501, 'tank/five'), (6, NULL, 'tank/six');
  )");
  const auto owners = on_conn([](Tx& tx) { return list_pool_vdc_owners(tx); });
  ASSERT_TRUE(owners) << owners.error().text();
  // One row per pool, whatever the number of targets. Pool 101 has two owners but appears once,
  // with tenant 5, and the two pools without an owner are kept with empty tenant fields instead of
  // being dropped by the join.
  ASSERT_EQ(owners->size(), 3u);
  EXPECT_EQ((*owners)[0].pool_guid, "101");
  EXPECT_EQ((*owners)[0].vdc_id, 5);
  EXPECT_EQ((*owners)[0].vdc_name, "five");
  EXPECT_EQ((*owners)[1].pool_name, "fast");
  EXPECT_FALSE((*owners)[1].vdc_id.has_value());
  EXPECT_FALSE((*owners)[2].vdc_name.has_value());

  exec("INSERT INTO san.portal_group (id, name) VALUES (1, 'pg'); "
       "INSERT INTO san.initiator_group (id, name, vdc) VALUES (1, 'ig', 5); "
       "INSERT INTO san.initiator_assignment (aninitiator, agroup) VALUES ('iqn.i1', 1), ('iqn.i2', 1)");
  // The counts cover the whole cluster: the three targets include iqn.loose, which has no tenant,
  // and the two LUNs are the mappings seeded in SetUp. Only tenant 5 counts as having storage,
  // because its assignment carries a guid.
  const auto counts = on_conn([](Tx& tx) { return count_cluster_san_objects(tx); });
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(counts->initiators, 2);
  EXPECT_EQ(counts->portal_groups, 1);
  EXPECT_EQ(counts->vdc_with_storage, 1) << "the reservation does not count";
  EXPECT_EQ(counts->targets, 3);
  EXPECT_EQ(counts->luns, 2);
}

TEST_F(Volumes, TargetsWrittenAndRemovedByTheirCallers) {
  exec("INSERT INTO san.auth_group (id, name, vdc) VALUES (3, 'g', 5)");
  const auto qn = on_conn([](Tx& tx) {
    // The pool guid is the largest unsigned 64-bit number, which no signed 64-bit integer can
    // hold. Guids are therefore passed as text, and the read further down checks that all digits
    // survive.
    return insert_target(tx, SanTargetRow{"iqn.x", std::nullopt, 1, "18446744073709551615", std::nullopt});
  });
  ASSERT_TRUE(qn) << qn.error().text();
  EXPECT_EQ(*qn, "iqn.x");
  const auto key = on_conn([](Tx& tx) { return insert_target_assignment(tx, "iqn.x", 5); });
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->target, "iqn.x");
  EXPECT_EQ(key->vdc, 5);

  EXPECT_EQ(on_conn([](Tx& tx) { return set_target_auth_group(tx, "iqn.x", 3); }).value(), 1u);
  // A group that does not exist is refused by the foreign key and recognised by the constraint's
  // name. The failed update changes nothing: the row read below still has group 3 from the call
  // before.
  const auto unknown_group = on_conn([](Tx& tx) { return set_target_auth_group(tx, "iqn.x", 404); });
  ASSERT_FALSE(unknown_group);
  EXPECT_TRUE(is_foreign_key_violation_of(unknown_group.error(), "target_auth_group_fkey"));
  // Static storage lets the captureless lambda below use the string; a local variable would have
  // to be captured.
  static const std::string targets = build_select(kSanTarget, {});
  const auto rows = on_conn([](Tx& tx) { return read_all<SanTargetRow>(tx, targets); });
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ((*rows)[0].pool, "18446744073709551615");
  EXPECT_EQ((*rows)[0].auth_group, 3);
  EXPECT_FALSE((*rows)[0].ctrl_vol.has_value());

  // The guid is written as a bare number here, beyond the range of bigint, and must come back as
  // the same digits in text form.
  exec("INSERT INTO san.target_volume_assignment (target, guid) VALUES ('iqn.x', 18446744073709551615)");
  const auto assigned = on_conn([](Tx& tx) { return list_target_volume_assignments(tx); });
  ASSERT_TRUE(assigned && assigned->size() == 1u);
  EXPECT_EQ((*assigned)[0].guid, "18446744073709551615");

  // The tenant assignment is removed first and the target after it, each by its own call with its
  // own count. Deleting a target that is gone reports 0 rows, not an error.
  EXPECT_EQ(on_conn([](Tx& tx) { return delete_target_assignments_of_target(tx, "iqn.x"); }).value(), 1u);
  EXPECT_EQ(on_conn([](Tx& tx) { return delete_target(tx, "iqn.x"); }).value(), 1u);
  EXPECT_EQ(on_conn([](Tx& tx) { return delete_target(tx, "iqn.x"); }).value(), 0u);
}

TEST_F(Volumes, ReservationInsertedWithTheDatabasesIdAndTime) {
  // Usage is read and the reservation inserted in one transaction, as a quota check would do it.
  // Tenant 7 starts with no volumes, so used is 0 and the size becomes 4096. Returning an
  // unexpected value from the callback keeps the transaction from committing.
  const auto id = in_tx([](Tx& tx) -> ndd::Result<std::int32_t, DbError> {
    auto used = sum_volume_bytes_by_vdc(tx, 7);
    if (!used) return ndd::unexpected(used.error());
    return insert_volume_reservation(tx, 7, "101", "new", "vnew", 4096 + *used, std::nullopt);
  });
  ASSERT_TRUE(id) << id.error().text();
  const auto row = on_conn([&](Tx& tx) { return find_volume_by_id(tx, *id); });
  ASSERT_TRUE(row && row->has_value());
  EXPECT_FALSE((*row)->completed);
  EXPECT_EQ((*row)->volsize, 4096);
  // A reservation already takes its bytes but is no volume yet: the sum is 4096 while the
  // completed count stays 0. Confirming it moves the count to 1.
  EXPECT_EQ(on_conn([](Tx& tx) { return sum_volume_bytes_by_vdc(tx, 7); }).value(), 4096);
  EXPECT_EQ(on_conn([](Tx& tx) { return count_completed_volumes_by_vdc(tx, 7); }).value(), 0);
  ASSERT_TRUE(on_conn([&](Tx& tx) { return confirm_volume_reservation(tx, *id); }));
  EXPECT_EQ(on_conn([](Tx& tx) { return count_completed_volumes_by_vdc(tx, 7); }).value(), 1);
}

// A reservation made by a request stays while the request has no outcome, whatever its age.
TEST_F(Volumes, AReservationWaitsForItsRequestsOutcome) {
  const auto request = ndd::core::Uuid::random_v4();
  // The request is seven hours old and has no process_result, which is what marks it as still
  // open.
  exec("INSERT INTO management.api_request (id, ts, method, replied, sync_req, an_user) VALUES ('" +
       request.to_string() + "', now() - interval '7 hours', 'vdc-create-volume', false, true, 1)");
  const auto id = in_tx([&](Tx& tx) {
    return insert_volume_reservation(tx, 5, "101", "mine", "vmine", 1, std::nullopt, request);
  });
  ASSERT_TRUE(id) << id.error().text();
  const auto vdc = in_tx([&](Tx& tx) { return insert_root_dataset_reservation(tx, 6, "tank/six", request); });
  ASSERT_TRUE(vdc) << vdc.error().text();
  // Both reservations are moved seven hours back, 25200 seconds against a limit of 3600. Age alone
  // would make them stale, so only the open request can keep them.
  exec("UPDATE san.volume SET created = now() - interval '7 hours';"
       "UPDATE san.root_dataset_assignment SET reserved_at = now() - interval '7 hours'");
  // The link between the reservation and its request is the rpc_id column. The inserts in the
  // earlier tests pass no request, and there age decides alone.
  EXPECT_EQ(scalar("SELECT rpc_id::text FROM san.volume WHERE id = " + std::to_string(*id)), request.to_string());
  // Gives two flags, whether the volume and whether tenant 6's dataset reservation are among the
  // stale ones. It queries anew on each call, so the same check can run before and after the
  // request gets its outcome.
  const auto listed = [&] {
    const auto volumes = on_conn([](Tx& tx) { return list_stale_volume_reservations(tx, 3600.0, 100); });
    const auto vdcs = on_conn([](Tx& tx) { return list_stale_storage_reservations(tx, 3600.0, 100); });
    return std::make_pair(std::ranges::find(*volumes, *id) != volumes->end(),
                          std::ranges::find(*vdcs, 6) != vdcs->end());
  };

  EXPECT_EQ(listed(), std::make_pair(false, false));
  EXPECT_EQ(on_conn([&](Tx& tx) { return release_stale_volume_reservation(tx, *id, 3600.0); }).value(), 0u);
  EXPECT_EQ(on_conn([](Tx& tx) { return release_stale_storage_reservation(tx, 6, 3600.0); }).value(), 0u);

  // Only process_result changes; replied stays false and the ages stay as they are. That alone
  // turns both reservations from protected to stale, in the lists as well as in the release calls,
  // which had returned 0 just before.
  exec("UPDATE management.api_request SET process_result = -9706 WHERE id = '" + request.to_string() + "'");
  EXPECT_EQ(listed(), std::make_pair(true, true));
  EXPECT_EQ(on_conn([&](Tx& tx) { return release_stale_volume_reservation(tx, *id, 3600.0); }).value(), 1u);
  EXPECT_EQ(on_conn([](Tx& tx) { return release_stale_storage_reservation(tx, 6, 3600.0); }).value(), 1u);
}

// ---- Root datasets ----------------------------------------------------------------------------

class RootDatasets : public San {};

TEST_F(RootDatasets, OneReservationPerTenantAndName) {
  const auto first = on_conn([](Tx& tx) { return insert_root_dataset_reservation(tx, 5, "tank/five"); });
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, 5);
  // The two conflicts hit different keys. Tenant 5 with a new name breaks the primary key on the
  // tenant, while tenant 6 with a used name breaks the key on fs_name. Callers can thus tell "this
  // tenant has storage already" from "this name is in use".
  const auto again = on_conn([](Tx& tx) { return insert_root_dataset_reservation(tx, 5, "tank/other"); });
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_unique_violation_of(again.error(), kRootDatasetAssignmentPkey));
  const auto taken = on_conn([](Tx& tx) { return insert_root_dataset_reservation(tx, 6, "tank/five"); });
  ASSERT_FALSE(taken);
  EXPECT_TRUE(is_unique_violation_of(taken.error(), kRootDatasetAssignmentFsNameKey));

  static const std::string sql = build_select(kSanRootDatasetAssignment, {});
  const auto rows = on_conn([](Tx& tx) { return read_all<SanRootDatasetAssignmentRow>(tx, sql); });
  ASSERT_TRUE(rows && rows->size() == 1u);
  // A reservation is an assignment row with a name but no guid yet, and with no teardown under
  // way.
  EXPECT_FALSE((*rows)[0].guid || (*rows)[0].teardown_state);
  EXPECT_EQ((*rows)[0].fs_name, "tank/five");
}

TEST_F(RootDatasets, ConfirmReleaseAndTeardown) {
  // Here the guid marks confirmation, unlike volumes, which have a completed flag. Tenant 7 has
  // the oldest row but also a guid, so its nine hours do not make it stale.
  exec("INSERT INTO san.root_dataset_assignment (vdc, guid, fs_name, reserved_at) VALUES "
       "(5, NULL, 'a', now() - interval '2 hours'), (6, NULL, 'b', now() - interval '3 hours'), "
       "(7, 700, 'c', now() - interval '9 hours')");
  auto stale = on_conn([](Tx& tx) { return list_stale_storage_reservations(tx, 3600.0, 100); });
  ASSERT_TRUE(stale) << stale.error().text();
  EXPECT_EQ(*stale, (std::vector<std::int32_t>{6, 5})) << "oldest first; the confirmed row is never stale";

  // Confirming stores the guid, given as text because it can exceed a signed 64-bit integer.
  // Tenant 5 was in the stale list a moment ago, yet the release that follows leaves it, since it
  // checks for a missing guid again.
  ASSERT_TRUE(on_conn([](Tx& tx) { return confirm_root_dataset_assignment(tx, 5, "18446744073709551615"); }));
  EXPECT_EQ(on_conn([](Tx& tx) { return release_stale_storage_reservation(tx, 5, 3600.0); }).value(), 0u);
  EXPECT_EQ(on_conn([](Tx& tx) { return release_stale_storage_reservation(tx, 6, 3600.0); }).value(), 1u);
  const auto gone = on_conn([](Tx& tx) { return confirm_root_dataset_assignment(tx, 6, "600"); });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(),
            "Custom Error: RESERVE_GONE: storage reservation for vdc 6 no longer exists, controller reply arrived "
            "after the reconciler released it");

  // The flag says whether the teardown was interrupted: false stores in_progress, true stores
  // interrupted, and the second call overwrites the first. Tenant 6 lost its row in the release
  // above, so setting its state touches 0 rows and raises no error.
  EXPECT_EQ(on_conn([](Tx& tx) { return set_teardown_state(tx, 7, false); }).value(), 1u);
  EXPECT_EQ(scalar("SELECT teardown_state FROM san.root_dataset_assignment WHERE vdc = 7"), "in_progress");
  EXPECT_EQ(on_conn([](Tx& tx) { return set_teardown_state(tx, 7, true); }).value(), 1u);
  EXPECT_EQ(scalar("SELECT teardown_state FROM san.root_dataset_assignment WHERE vdc = 7"), "interrupted");
  EXPECT_EQ(on_conn([](Tx& tx) { return set_teardown_state(tx, 6, true); }).value(), 0u);
  EXPECT_EQ(on_conn([](Tx& tx) { return delete_root_dataset_assignment(tx, 7); }).value(), 1u);
  EXPECT_EQ(on_conn([](Tx& tx) { return delete_root_dataset_assignment(tx, 7); }).value(), 0u);
}

TEST_F(RootDatasets, TenantStorageList) {
  exec(R"(
    INSERT INTO san.root_dataset_assignment (vdc, guid, fs_name) VALUES (5, 501, 'a'), (6, NULL, 'b');
    INSERT INTO san.volume (vdc, pool, name, volname, volsize, completed) VALUES
      (5, 101, 'x', 'x', 100, true), (5, 101, 'y', 'y', 50, false), (6, 101, 'z', 'z', 9, false);
  )");
  struct Case {
    const char* name;
    std::optional<std::vector<std::int32_t>> ids;
    std::vector<std::int32_t> vdcs;
  };
  // An empty list and no list mean opposite things: the first selects no tenant, the second all of
  // them. A caller that turns "nothing allowed" into nullopt would show every tenant. Id 1 brings
  // no row and no error.
  const Case cases[] = {
      {"empty list", std::vector<std::int32_t>{}, {}},
      {"1 and 5", std::vector<std::int32_t>{1, 5}, {5}},
      {"no list", std::nullopt, {5, 6, 7}},
  };
  for (const auto& c : cases) {
    const auto rows = on_conn([&](Tx& tx) { return list_vdc_storage(tx, c.ids); });
    ASSERT_TRUE(rows) << rows.error().text();
    std::vector<std::int32_t> vdcs;
    for (const auto& r : *rows) {
      if (r.vdc <= 7) vdcs.push_back(r.vdc);  // other suites' tenants are not ours
    }
    EXPECT_EQ(vdcs, c.vdcs) << c.name;
  }
  const auto rows = on_conn([](Tx& tx) { return list_vdc_storage(tx, std::vector<std::int32_t>{5, 6, 7}); });
  ASSERT_TRUE(rows && rows->size() == 3u);
  EXPECT_TRUE((*rows)[0].storage_enabled);
  // Only completed volumes count as used here: tenant 5 has 100 completed and 50 pending and shows
  // 100, and tenant 6 has only 9 pending and shows 0. sum_volume_bytes_by_vdc differs, since it
  // adds reservations too.
  EXPECT_EQ((*rows)[0].capacity_used, 100);
  EXPECT_EQ((*rows)[0].quota_space_gb, 10);
  EXPECT_TRUE((*rows)[1].storage_enabled) << "a pending reservation counts as enabled";
  EXPECT_EQ((*rows)[1].capacity_used, 0);
  EXPECT_FALSE((*rows)[2].storage_enabled);
  EXPECT_FALSE((*rows)[2].quota_space_gb.has_value());
}

// ---- Authentication groups --------------------------------------------------------------------

class AuthGroups : public San {};

TEST_F(AuthGroups, ReadsListsAndNameTests) {
  // Tenant 5 gets its groups out of id order and one of them without a name; tenant 6 has a group
  // that is also called web. This separates filtering by tenant from sorting and from the handling
  // of a NULL name.
  exec(R"(
    INSERT INTO san.auth_group (id, name, vdc) VALUES (4, 'web', 5), (3, 'db', 5), (9, 'web', 6), (8, NULL, 5);
    INSERT INTO san.auth_secret (auth_group, chap_user, chap_secret, chap_muser) VALUES
      (3, 'u1', 's1', 'm1'), (3, 'u2', 's2', NULL);
  )");
  const auto list = on_conn([](Tx& tx) { return list_auth_groups_by_vdc(tx, 5); });
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::int32_t> ids;
  for (const auto& g : *list) ids.push_back(g.id);
  EXPECT_EQ(ids, (std::vector<std::int32_t>{3, 4, 8}));
  EXPECT_FALSE((*list)[2].name.has_value());
  EXPECT_TRUE(on_conn([](Tx& tx) { return list_auth_groups_by_vdc(tx, 7); })->empty());

  // Names are compared within one tenant and by exact case: web exists for tenant 5, not for
  // tenant 7, and Web is a different name.
  EXPECT_TRUE(on_conn([](Tx& tx) { return auth_group_name_exists(tx, 5, "web"); }).value());
  EXPECT_FALSE(on_conn([](Tx& tx) { return auth_group_name_exists(tx, 7, "web"); }).value());
  EXPECT_FALSE(on_conn([](Tx& tx) { return auth_group_name_exists(tx, 5, "Web"); }).value());

  const auto one = on_conn([](Tx& tx) { return find_auth_group_by_id(tx, 8); });
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ((*one)->vdc, 5);
  EXPECT_FALSE((*one)->name.has_value());
  EXPECT_FALSE(on_conn([](Tx& tx) { return find_auth_group_by_id(tx, 99); })->has_value());

  const auto none = on_conn([](Tx& tx) { return count_auth_secrets_by_group(tx, {}); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const auto counts = on_conn([](Tx& tx) { return count_auth_secrets_by_group(tx, {3, 4}); });
  ASSERT_TRUE(counts) << counts.error().text();
  // Group 4 has no secrets and is missing from the map instead of appearing with 0. Callers have
  // to read an absent key as zero.
  EXPECT_EQ(*counts, (std::map<std::int32_t, std::int64_t>{{3, 2}}));

  static const std::string secrets = build_select(kSanAuthSecret, {}, std::vector<OrderBy>{{"chap_user"}});
  const auto rows = on_conn([](Tx& tx) { return read_all<SanAuthSecretRow>(tx, secrets); });
  ASSERT_TRUE(rows && rows->size() == 2u);
  EXPECT_EQ((*rows)[0].chap_muser, "m1");
  EXPECT_FALSE((*rows)[1].chap_muser.has_value());
}

TEST_F(AuthGroups, ReservedIdsIncreaseAndOnlyTheNameKeyIsANameConflict) {
  const auto a = on_conn([](Tx& tx) { return reserve_auth_group_id(tx); });
  const auto b = on_conn([](Tx& tx) { return reserve_auth_group_id(tx); });
  ASSERT_TRUE(a && b);
  EXPECT_LT(*a, *b);

  const auto insert = [](int id, const char* name) {
    return on_conn([&](Tx& tx) { return insert_auth_group(tx, id, name, 5); });
  };
  ASSERT_EQ(insert(1, "g").value(), 1);
  // Both inserts break a unique key, but only the first breaks the one on the name. Reporting the
  // second as "name in use" would mislead the user, because h is free and it is id 1 that is
  // taken.
  const auto same_name = insert(2, "g");
  ASSERT_FALSE(same_name);
  EXPECT_TRUE(is_duplicate_key_error(same_name.error()));
  const auto same_id = insert(1, "h");
  ASSERT_FALSE(same_id);
  EXPECT_TRUE(same_id.error().is_unique_violation());
  EXPECT_FALSE(is_duplicate_key_error(same_id.error())) << "the primary key is not the name key";
  EXPECT_FALSE(is_duplicate_key_error(DbError::other("connection to server was lost")));
}

TEST_F(AuthGroups, GroupAndCredentialsWrittenTogether) {
  // Group and secrets are written in one transaction: an error from any insert is returned from
  // the callback, so no group is left with half its credentials. The users go in as u2, u1 and are
  // listed as u1, u2, which shows that the list sorts them.
  const auto stored = in_tx([](Tx& tx) -> ndd::Result<std::vector<SanAuthSecretRow>, DbError> {
    if (auto g = insert_auth_group(tx, 11, "chap", 5); !g) return ndd::unexpected(g.error());
    for (const char* user : {"u2", "u1"}) {
      auto s = insert_auth_secret(tx, SanAuthSecretRow{11, user, "secret", std::nullopt, std::nullopt});
      if (!s) return ndd::unexpected(s.error());
    }
    return list_auth_secrets_of_group(tx, 11);
  });
  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].chap_user, "u1");

  // A second create of the same name loses as a whole.
  const auto second = in_tx([](Tx& tx) -> ndd::Result<void, DbError> {
    if (auto g = insert_auth_group(tx, 12, "chap", 5); !g) return ndd::unexpected(g.error());
    return {};
  });
  ASSERT_FALSE(second);
  EXPECT_TRUE(is_duplicate_key_error(second.error()));
  // The user name is unique within its group, so this insert fails. The group-name predicate must
  // still say no, because a different key was broken.
  const auto same_user = on_conn([](Tx& tx) {
    return insert_auth_secret(tx, SanAuthSecretRow{11, "u1", "other", "m", "ms"});
  });
  ASSERT_FALSE(same_user);
  EXPECT_FALSE(is_duplicate_key_error(same_user.error()));

  // Secrets are deleted before the group they belong to, and the count of 2 shows that both went.
  EXPECT_EQ(on_conn([](Tx& tx) { return delete_auth_secrets_of_group(tx, 11); }).value(), 2u);
  EXPECT_EQ(on_conn([](Tx& tx) { return delete_auth_group(tx, 11); }).value(), 1u);
  EXPECT_FALSE(on_conn([](Tx& tx) { return find_auth_group_by_id(tx, 11); })->has_value());
}

// ---- Portal groups ----------------------------------------------------------------------------

class PortalGroups : public San {
 protected:
  // host() cuts off the prefix length, and the ORDER BY makes the text comparable as a whole.
  // string_agg over no rows gives NULL, which coalesce turns into an empty string, so an empty
  // table can be compared too.
  static std::string portals() {
    return scalar("SELECT coalesce(string_agg(host(address) || ':' || port, ' ' ORDER BY address, port), '') FROM san.portal");
  }
  static std::string assignments() {
    return scalar("SELECT coalesce(string_agg(agroup || '>' || host(aportal) || ':' || port, ' ' ORDER BY agroup, aportal), '') "
                  "FROM san.portal_assignment");
  }
  // Uses the overload that takes address and port pairs. The overload with two separate lists is
  // called directly where their lengths must differ.
  static ndd::Result<std::uint64_t, DbError> reg(int id, std::vector<Portal> list) {
    return on_conn([&](Tx& tx) { return register_portal_group(tx, id, "pg", "101", list); });
  }
};

TEST_F(PortalGroups, RegistrationSharesExistingPortals) {
  ASSERT_EQ(reg(1, {{"10.0.0.1", 3260}}).value(), 1u);
  const auto n = reg(2, {{"10.0.0.1", 3260}, {"10.0.0.2", 3260}});
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(portals(), "10.0.0.1:3260 10.0.0.2:3260");
  EXPECT_EQ(assignments(), "1>10.0.0.1:3260 2>10.0.0.1:3260 2>10.0.0.2:3260");

  const auto group = on_conn([](Tx& tx) { return find_portal_group_by_id(tx, 2); });
  ASSERT_TRUE(group && group->has_value());
  EXPECT_EQ((*group)->name, "pg");
  EXPECT_EQ((*group)->pool, "101");

  const auto groups = on_conn([](Tx& tx) { return list_portal_groups(tx); });
  ASSERT_TRUE(groups && groups->size() == 2u);
  EXPECT_EQ((*groups)[0].id, 1);
  const auto all = on_conn([](Tx& tx) { return list_all_portal_assignments(tx); });
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->size(), 3u);
}

TEST_F(PortalGroups, FailedRegistrationsLeaveNothing) {
  ASSERT_TRUE(reg(1, {{"10.0.0.1", 3260}}));
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    std::vector<std::int32_t> ports;
    int id;
    DbErrorKind kind;
  };
  // The length check fails in the store's own code and gives a Custom error, while the other two
  // come from the database. The last case uses an address that is still new, so a portal row
  // written before the id conflict would show up in the checks below.
  const Case cases[] = {
      {"lengths differ", {"10.0.0.7", "10.0.0.8"}, {3260}, 5, DbErrorKind::Custom},
      {"not an address", {"10.0.0.7", "portal-a"}, {3260, 3260}, 5, DbErrorKind::Execution},
      {"group id taken", {"10.0.0.7"}, {3260}, 1, DbErrorKind::Execution},
  };
  for (const auto& c : cases) {
    // on_conn gives no surrounding transaction that could undo partial work. That nothing is left
    // behind thus has to come from the registration itself.
    const auto r = on_conn([&](Tx& tx) {
      return register_portal_group(tx, c.id, std::nullopt, std::nullopt, c.addresses, c.ports);
    });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text();
    EXPECT_EQ(portals(), "10.0.0.1:3260") << c.name;
    EXPECT_EQ(assignments(), "1>10.0.0.1:3260") << c.name;
    EXPECT_EQ(scalar("SELECT count(*) FROM san.portal_group"), "1") << c.name;
  }
  // The mismatch the other way round, one address and two ports. Both lists describe the same
  // portals position by position, so neither may be longer.
  const auto lengths = on_conn([](Tx& tx) {
    return register_portal_group(tx, 5, std::nullopt, std::nullopt, std::vector<std::string>{"10.0.0.7"},
                                 std::vector<std::int32_t>{3260, 3261});
  });
  EXPECT_EQ(lengths.error().text(), "Custom Error: portal group 5: 1 portal addresses but 2 ports");
}

TEST_F(PortalGroups, PortalsListedWithoutPrefix) {
  ASSERT_TRUE(reg(1, {{"10.0.0.5/32", 3260}, {"fd00:0:0:0:0:0:0:5/128", 3261}, {"10.9.9.9/24", 860}}));
  const auto list = on_conn([](Tx& tx) { return list_portal_assignments(tx, 1); });
  ASSERT_TRUE(list) << list.error().text();
  std::vector<Portal> sorted = *list;
  // Sorting by port keeps the test independent of the order in which rows are returned; the three
  // ports differ, so the result is unambiguous.
  std::sort(sorted.begin(), sorted.end(), [](const Portal& a, const Portal& b) { return a.port < b.port; });
  EXPECT_EQ(sorted, (std::vector<Portal>{{"10.9.9.9", 860}, {"10.0.0.5", 3260}, {"fd00::5", 3261}}));
  EXPECT_TRUE(on_conn([](Tx& tx) { return list_portal_assignments(tx, 9); })->empty());

  exec("INSERT INTO san.portal_group (id) VALUES (7)");
  const auto bare = on_conn([](Tx& tx) { return find_portal_group_by_id(tx, 7); });
  ASSERT_TRUE(bare && bare->has_value());
  EXPECT_FALSE((*bare)->name || (*bare)->pool);
}

TEST_F(PortalGroups, CascadeDeleteKeepsPortalsOthersStillUse) {
  ASSERT_TRUE(reg(1, {{"10.0.0.1", 3260}, {"10.0.0.2", 3260}}));
  ASSERT_TRUE(reg(2, {{"10.0.0.2", 3260}, {"10.0.0.3", 3260}}));
  exec("INSERT INTO san.portal_group (id, name) VALUES (3, 'bare')");

  EXPECT_EQ(on_conn([](Tx& tx) { return delete_portal_group_cascade(tx, 1); }).value(), 1u);
  EXPECT_EQ(portals(), "10.0.0.2:3260 10.0.0.3:3260");
  EXPECT_EQ(assignments(), "2>10.0.0.2:3260 2>10.0.0.3:3260");
  EXPECT_EQ(on_conn([](Tx& tx) { return delete_portal_group_cascade(tx, 2); }).value(), 1u);
  EXPECT_EQ(portals(), "");
  EXPECT_EQ(assignments(), "");
  // A group without portals still reports 1, and so did the groups with two, which shows that the
  // count is of group rows and not of portals. Once the group is gone it is 0.
  EXPECT_EQ(on_conn([](Tx& tx) { return delete_portal_group_cascade(tx, 3); }).value(), 1u);
  EXPECT_EQ(on_conn([](Tx& tx) { return delete_portal_group_cascade(tx, 3); }).value(), 0u);
  EXPECT_EQ(scalar("SELECT count(*) FROM san.portal_group"), "0");
}

TEST_F(PortalGroups, ReservedIdsBeyondInt32AreRefusedButUsedUp) {
  const auto a = on_conn([](Tx& tx) { return reserve_portal_group_id(tx); });
  const auto b = on_conn([](Tx& tx) { return reserve_portal_group_id(tx); });
  ASSERT_TRUE(a && b);
  EXPECT_LT(*a, *b);
  // The sequence is widened to bigint and set to the largest 32-bit signed value, so the next id
  // drawn is 2147483648, the first one that does not fit.
  exec("ALTER SEQUENCE san.portal_group_id_seq AS bigint MAXVALUE 9999999999; "
       "SELECT setval('san.portal_group_id_seq', 2147483647)");
  const auto big = on_conn([](Tx& tx) { return reserve_portal_group_id(tx); });
  // Drawing a number from a sequence cannot be taken back, so the refused id is used up and the
  // next one is 2147483649.
  const auto after = scalar("SELECT nextval('san.portal_group_id_seq')");
  // The sequence is restored before the first assertion on the result, because a failing ASSERT
  // would leave the test here and pass the widened sequence on to later tests. The restart belongs
  // in the same statement: the current value would not fit the integer range being set.
  exec("ALTER SEQUENCE san.portal_group_id_seq AS integer MAXVALUE 2147483647 RESTART WITH 100");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "Custom Error: portal_group id 2147483648 is out of i32 range");
  EXPECT_EQ(after, "2147483649");
}

TEST_F(PortalGroups, TargetGroupMaps) {
  const auto stored = on_conn([](Tx& tx) { return insert_target_group_map(tx, "iqn.b", 1, 7); });
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, (SanTargetGroupMapsRow{"iqn.b", 1, 7}));
  ASSERT_TRUE(on_conn([](Tx& tx) { return insert_target_group_map(tx, "iqn.a", 1, 8); }));
  const auto twice = on_conn([](Tx& tx) { return insert_target_group_map(tx, "iqn.b", 1, 7); });
  ASSERT_FALSE(twice);
  EXPECT_TRUE(is_unique_violation_of(twice.error(), "target_group_maps_pkey"));

  EXPECT_TRUE(on_conn([](Tx& tx) { return target_group_map_exists(tx, "iqn.b", 1, 7); }).value());
  // All three parts must match in a single row. Initiator group 8 is mapped, but to iqn.a, so
  // asking for it with iqn.b gives false.
  EXPECT_FALSE(on_conn([](Tx& tx) { return target_group_map_exists(tx, "iqn.b", 1, 8); }).value());
  const auto by_pg = on_conn([](Tx& tx) { return find_target_group_map_by_portal_group(tx, 1); });
  ASSERT_TRUE(by_pg && by_pg->has_value());
  // Both targets use portal group 1 and iqn.b was inserted first, so the answer does not depend on
  // the order of insertion.
  EXPECT_EQ((*by_pg)->qn, "iqn.a") << "the lowest target name";
  const auto by_target = on_conn([](Tx& tx) { return find_target_group_map_by_target(tx, "iqn.b"); });
  ASSERT_TRUE(by_target && by_target->has_value());
  EXPECT_EQ((*by_target)->ig, 7);
  EXPECT_FALSE(on_conn([](Tx& tx) { return find_target_group_map_by_target(tx, "iqn.z"); })->has_value());
  EXPECT_FALSE(on_conn([](Tx& tx) { return find_target_group_map_by_portal_group(tx, 2); })->has_value());
}

// ---- Initiator groups -------------------------------------------------------------------------

class InitiatorGroups : public San {
 protected:
  // Gives name, initiators and networks of a group as one string. concat_ws leaves out NULL parts
  // together with their separator, so a group without networks reads "g | iqn.a", and an empty
  // string means that no part exists.
  static std::string members(int group) {
    return scalar(fmt::format(
        "SELECT concat_ws(' | ', (SELECT name FROM san.initiator_group WHERE id = {0}), "
        "(SELECT string_agg(aninitiator, ',' ORDER BY aninitiator) FROM san.initiator_assignment WHERE agroup = {0}), "
        "(SELECT string_agg(cidr::text, ',' ORDER BY cidr) FROM san.initiator_group_network WHERE ig = {0}))",
        group));
  }
  // Takes the pool and not a Tx, because the function under test runs its own transaction. The
  // result has three outcomes: false for a stored group, true for a name already taken with
  // nothing written, and an error for anything else.
  static ndd::Result<bool, DbError> create(int id, const char* name, int vdc, std::vector<std::string> initiators,
                                           std::vector<std::string> networks) {
    return await(create_initiator_group(pool(), id, name, vdc, std::move(initiators), std::move(networks)));
  }
  static ndd::Result<bool, DbError> replace(int id, const char* name, std::vector<std::string> initiators,
                                            std::vector<std::string> networks) {
    return await(replace_initiator_group(pool(), id, name, std::move(initiators), std::move(networks)));
  }
};

TEST_F(InitiatorGroups, CreateStoresTheGroupWholeOrNotAtAll) {
  struct Case {
    const char* name;
    int id;
    const char* group;
    std::vector<std::string> initiators, networks;
    bool ok;
    bool name_taken;
  };
  const Case cases[] = {
      {"new group", 1, "Web", {"iqn.i1", "iqn.i2"}, {"10.0.0.0/24"}, true, false},
      {"name taken", 2, "Web", {"iqn.i3"}, {}, true, true},
      {"network twice", 3, "Db", {"iqn.i4"}, {"10.1.0.0/16", "10.1.0.0/16"}, false, false},
      {"initiator twice", 4, "Db", {"iqn.i5", "iqn.i5"}, {}, false, false},
      {"id taken", 1, "Other", {}, {}, false, false},
      {"not a network", 5, "Db", {}, {"10.0.0.5/24"}, false, false},
  };
  for (const auto& c : cases) {
    const auto r = create(c.id, c.group, 5, c.initiators, c.networks);
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().text());
    if (r) EXPECT_EQ(*r, c.name_taken) << c.name;
    // None of the remaining failures may look like a name conflict, although several of them are
    // unique violations as well.
    if (!r) EXPECT_FALSE(is_duplicate_initiator_group_error(r.error())) << c.name;
  }
  // Group 1 is unchanged even though a later case tried to reuse its id, and the counts below find
  // no member or network left over from a failed create.
  EXPECT_EQ(members(1), "Web | iqn.i1,iqn.i2 | 10.0.0.0/24");
  EXPECT_EQ(scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM san.initiator_group"), "1");
  EXPECT_EQ(scalar("SELECT count(*) FROM san.initiator_assignment"), "2");
  EXPECT_EQ(scalar("SELECT count(*) FROM san.initiator_group_network"), "1");
}

TEST_F(InitiatorGroups, ReplaceAndRename) {
  ASSERT_TRUE(create(1, "Web", 5, {"iqn.a"}, {"10.0.0.0/24"}));
  ASSERT_TRUE(create(2, "Db", 5, {"iqn.b"}, {}));

  // The name belongs to group 2 of the same tenant. That is reported as true in a successful
  // result, and name and members of group 1 all stay as they were.
  auto r = replace(1, "Db", {"iqn.c"}, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r) << "another group of the tenant has the name";
  EXPECT_EQ(members(1), "Web | iqn.a | 10.0.0.0/24");

  // The new name and iqn.c are acceptable and only the repeated network fails. The old state must
  // come back whole, including the members that a replacement has to remove.
  r = replace(1, "Front", {"iqn.c"}, {"10.2.0.0/16", "10.2.0.0/16"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_unique_violation_of(r.error(), "initiator_group_network_pkey"));
  EXPECT_FALSE(is_duplicate_initiator_group_error(r.error()));
  EXPECT_EQ(members(1), "Web | iqn.a | 10.0.0.0/24");

  r = replace(1, "Front", {"iqn.c", "iqn.d"}, {"10.2.0.0/16"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(*r);
  EXPECT_EQ(members(1), "Front | iqn.c,iqn.d | 10.2.0.0/16");

  // The plain rename returns the unique violation itself, where replace reports a taken name as
  // true. Its callers have to test the error with the predicate.
  const auto clash = on_conn([](Tx& tx) { return rename_initiator_group(tx, 2, "Front"); });
  ASSERT_FALSE(clash);
  EXPECT_TRUE(is_duplicate_initiator_group_error(clash.error()));
  EXPECT_EQ(on_conn([](Tx& tx) { return rename_initiator_group(tx, 2, "Back"); }).value(), 1u);
  EXPECT_EQ(on_conn([](Tx& tx) { return rename_initiator_group(tx, 99, "Back"); }).value(), 0u);
}

TEST_F(InitiatorGroups, DeleteRemovesEveryRowOrNone) {
  ASSERT_TRUE(create(1, "Web", 5, {"iqn.a", "iqn.b"}, {"10.0.0.0/24"}));
  // The trigger makes the delete of the group row fail on purpose. Member and network rows removed
  // earlier in the same call must then reappear, which is the case only if all deletes share one
  // transaction.
  exec(R"(
    CREATE FUNCTION refuse_group_delete() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'kept'; END $$;
    CREATE TRIGGER refuse_group_delete BEFORE DELETE ON san.initiator_group FOR EACH ROW
      EXECUTE FUNCTION refuse_group_delete();
  )");
  const auto refused = await(delete_initiator_group_cascade(pool(), 1));
  // The trigger is dropped before the outcome is asserted, since a failing ASSERT would end the
  // test and leave it blocking group deletes in the tests that follow.
  exec("DROP TRIGGER refuse_group_delete ON san.initiator_group; DROP FUNCTION refuse_group_delete()");
  ASSERT_FALSE(refused);
  EXPECT_EQ(members(1), "Web | iqn.a,iqn.b | 10.0.0.0/24");

  ASSERT_TRUE(await(delete_initiator_group_cascade(pool(), 1)));
  EXPECT_EQ(scalar("SELECT (SELECT count(*) FROM san.initiator_group) + (SELECT count(*) FROM san.initiator_assignment) + "
                   "(SELECT count(*) FROM san.initiator_group_network)"),
            "0");
  ASSERT_TRUE(await(delete_initiator_group_cascade(pool(), 1))) << "an unknown id is no error";
}

TEST_F(InitiatorGroups, MemberInsertsOnTheCallersTransaction) {
  exec("INSERT INTO san.initiator_group (id, name, vdc) VALUES (1, 'g', 5)");
  ASSERT_TRUE(on_conn([](Tx& tx) { return insert_initiator_group_members(tx, 1, {}, {}); }));
  ASSERT_TRUE(on_conn([](Tx& tx) { return insert_initiator_group_members(tx, 1, {"iqn.a"}, {}); }));
  // Initiators are inserted before networks, so the repeated iqn.b stops the call before any
  // network is written. Neither iqn.b stays, because a failed statement leaves nothing. Keeping
  // the two steps together as a whole is up to the caller's transaction, and on_conn provides none
  // here.
  const auto dup = on_conn([](Tx& tx) { return insert_initiator_group_members(tx, 1, {"iqn.b", "iqn.b"}, {"10.0.0.0/8"}); });
  ASSERT_FALSE(dup);
  EXPECT_TRUE(is_unique_violation_of(dup.error(), "initiator_assignment_pkey"));
  EXPECT_EQ(members(1), "g | iqn.a") << "the networks were not inserted";
}

TEST_F(InitiatorGroups, ReadsAndCounts) {
  ASSERT_TRUE(create(1, "Web", 5, {"iqn.b", "iqn.a"}, {"10.0.0.0/24", "fd00::/64"}));
  ASSERT_TRUE(create(3, "Db", 5, {}, {}));
  ASSERT_TRUE(create(2, "Web", 6, {}, {"10.9.0.0/16"}));
  // iqn.t2 reaches group 1 through two portal groups, while iqn.t9 belongs to group 2. The target
  // list of group 1 must therefore name iqn.t2 once and leave out iqn.t9.
  exec("INSERT INTO san.target_group_maps (qn, pg, ig) VALUES ('iqn.t2', 1, 1), ('iqn.t2', 2, 1), ('iqn.t1', 1, 1), "
       "('iqn.t9', 1, 2)");

  EXPECT_TRUE(on_conn([](Tx& tx) { return initiator_group_name_exists(tx, 5, "Web"); }).value());
  EXPECT_FALSE(on_conn([](Tx& tx) { return initiator_group_name_exists(tx, 5, "web"); }).value());
  EXPECT_FALSE(on_conn([](Tx& tx) { return initiator_group_name_exists(tx, 7, "Web"); }).value());

  const auto of_vdc = on_conn([](Tx& tx) { return list_initiator_groups_of_vdc(tx, 5); });
  ASSERT_TRUE(of_vdc && of_vdc->size() == 2u);
  // The list is ordered by id and not by name: Web with id 1 comes before Db with id 3.
  EXPECT_EQ((*of_vdc)[0].id, 1);
  EXPECT_EQ((*of_vdc)[1].id, 3);
  // Unknown ids are passed over, so the result can be shorter than the request, and callers cannot
  // match the two by position.
  const auto by_ids = on_conn([](Tx& tx) { return find_initiator_groups_by_ids(tx, {2, 3, 404}); });
  ASSERT_TRUE(by_ids) << by_ids.error().text();
  EXPECT_EQ(by_ids->size(), 2u);
  EXPECT_TRUE(on_conn([](Tx& tx) { return find_initiator_groups_by_ids(tx, {}); })->empty());
  EXPECT_FALSE(on_conn([](Tx& tx) { return find_initiator_group_by_id(tx, 404); })->has_value());

  // Sorted here because the test does not rely on the order in which members come back; the same
  // holds for the networks below.
  auto initiators = on_conn([](Tx& tx) { return list_initiator_assignments(tx, 1); }).value();
  std::sort(initiators.begin(), initiators.end());
  EXPECT_EQ(initiators, (std::vector<std::string>{"iqn.a", "iqn.b"}));
  auto networks = on_conn([](Tx& tx) { return list_initiator_group_networks(tx, 1); }).value();
  std::sort(networks.begin(), networks.end());
  EXPECT_EQ(networks, (std::vector<std::string>{"10.0.0.0/24", "fd00::/64"}));
  EXPECT_TRUE(on_conn([](Tx& tx) { return list_initiator_assignments(tx, 404); })->empty());
  EXPECT_TRUE(on_conn([](Tx& tx) { return list_initiator_group_networks(tx, 404); })->empty());
  EXPECT_EQ(on_conn([](Tx& tx) { return list_targets_of_initiator_group(tx, 1); }).value(),
            (std::vector<std::string>{"iqn.t1", "iqn.t2"}));

  // Groups without entries are missing from the map, as with the secret counts: only group 1 has
  // initiators, while groups 1 and 2 have networks and group 3 has neither.
  EXPECT_EQ(on_conn([](Tx& tx) { return count_initiator_assignments_by_group(tx, {1, 2, 3}); }).value(),
            (std::map<std::int32_t, std::int64_t>{{1, 2}}));
  EXPECT_EQ(on_conn([](Tx& tx) { return count_initiator_group_networks_by_group(tx, {1, 2, 3}); }).value(),
            (std::map<std::int32_t, std::int64_t>{{1, 2}, {2, 1}}));
  EXPECT_TRUE(on_conn([](Tx& tx) { return count_initiator_assignments_by_group(tx, {}); })->empty());
}

TEST_F(InitiatorGroups, ReservedIdsBeyondInt32AreRefused) {
  const auto a = on_conn([](Tx& tx) { return reserve_initiator_group_id(tx); });
  ASSERT_TRUE(a) << a.error().text();
  exec("ALTER SEQUENCE san.initiator_group_id_seq AS bigint MAXVALUE 9999999999; "
       "SELECT setval('san.initiator_group_id_seq', 2147483647)");
  const auto big = on_conn([](Tx& tx) { return reserve_initiator_group_id(tx); });
  // Put back before the assertions, so that a failure does not leave later tests with a sequence
  // that hands out ids beyond 32 bits.
  exec("ALTER SEQUENCE san.initiator_group_id_seq AS integer MAXVALUE 2147483647 RESTART WITH 100");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "Custom Error: initiator_group id 2147483648 is out of i32 range");
}

}  // namespace

namespace {

// A group reserved for a create is no group for the readers, holds its name, is confirmed or
// taken back while pending only, and is swept once its request has an outcome.
TEST_F(InitiatorGroups, PendingGroupsHoldTheirNameUntilConfirmedOrSwept) {
  // Both pending groups below are tied to this one request, so a single change to it later decides
  // the fate of each.
  const auto request = ndd::core::Uuid::random_v4();
  exec("INSERT INTO management.api_request (id, ts, method, replied, sync_req, an_user) VALUES ('" +
       request.to_string() + "', now(), 'iscsi-initiator-group-create', false, true, 1)");
  ASSERT_TRUE(in_tx([&](Tx& tx) { return insert_pending_initiator_group(tx, 31, 5, "p", request); }));
  ASSERT_TRUE(in_tx([&](Tx& tx) { return insert_pending_auth_group(tx, 41, 5, "p", request); }));
  // The pending row takes part in the unique key on the name, so a second create fails at the
  // database even though readers do not see the first one yet.
  const auto again = in_tx([&](Tx& tx) { return insert_pending_initiator_group(tx, 32, 5, "p", request); });
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_duplicate_initiator_group_error(again.error()));
  const auto auth_again = in_tx([&](Tx& tx) { return insert_pending_auth_group(tx, 42, 5, "p", request); });
  ASSERT_FALSE(auth_again);
  EXPECT_TRUE(is_duplicate_key_error(auth_again.error()));

  EXPECT_FALSE(on_conn([](Tx& tx) { return find_confirmed_initiator_group(tx, 31); })->has_value());
  EXPECT_TRUE(on_conn([](Tx& tx) { return list_confirmed_initiator_groups_of_vdc(tx, 5); })->empty());
  EXPECT_FALSE(on_conn([](Tx& tx) { return find_confirmed_auth_group(tx, 41); })->has_value());
  EXPECT_TRUE(on_conn([](Tx& tx) { return initiator_group_name_taken(tx, 5, "p", 0); }).value());
  // The last argument is a group id to leave out of the search. A group checking its own name
  // passes its id and is not in conflict with itself; 0 matches no group here, so the pending one
  // is found.
  EXPECT_FALSE(on_conn([](Tx& tx) { return initiator_group_name_taken(tx, 5, "p", 31); }).value());

  // While the request is open nothing is swept.
  EXPECT_EQ(in_tx([](Tx& tx) { return release_stale_pending_initiator_groups(tx); }).value(), 0u);
  EXPECT_EQ(in_tx([](Tx& tx) { return release_stale_pending_auth_groups(tx); }).value(), 0u);

  // Confirmed: a group like any other, no longer taken back.
  EXPECT_EQ(in_tx([](Tx& tx) { return confirm_pending_initiator_group(tx, 31, 5, "p"); }).value(), 1u);
  EXPECT_EQ(in_tx([](Tx& tx) { return confirm_pending_initiator_group(tx, 31, 6, "p"); }).value(), 0u);
  EXPECT_TRUE(on_conn([](Tx& tx) { return find_confirmed_initiator_group(tx, 31); })->has_value());
  // Taking back works on pending groups only. After the confirmation the call deletes nothing and
  // reports 0, so a late cleanup cannot remove a group in use.
  EXPECT_EQ(in_tx([](Tx& tx) { return delete_pending_initiator_group(tx, 31); }).value(), 0u);

  // The request ended without a reply: the pending auth group and its credential go.
  exec("INSERT INTO san.auth_secret (auth_group, chap_user, chap_secret) VALUES (41, 'u', 's')");
  exec("UPDATE management.api_request SET process_result = -9706 WHERE id = '" + request.to_string() + "'");
  // Group 31 came from the same ended request but is confirmed, and the sweep takes pending groups
  // only. Group 41 is still pending and goes, together with its secret; the count of 1 covers the
  // group and not the secret.
  EXPECT_EQ(in_tx([](Tx& tx) { return release_stale_pending_initiator_groups(tx); }).value(), 0u);
  EXPECT_EQ(in_tx([](Tx& tx) { return release_stale_pending_auth_groups(tx); }).value(), 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM san.auth_secret WHERE auth_group = 41"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM san.initiator_group WHERE id = 31"), "1");
}

}  // namespace
