/*
 * Checks the vDC lookups, quota totals and per-user lists against rows whose sums can be worked
 * out by hand. The fixture seeds tenants, VMs, volumes and roles once per test, and usage() and
 * list() run one query in a transaction and turn a query error into a test failure. The quota
 * tests and the list tests read the same seed, so a changed size, status or role id shifts
 * expected numbers in several tests at once. The one test that needs another disk layout adds its
 * own rows first.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "db/entities/vdc/vdc.hpp"
#include "fixture.hpp"

namespace {

using ndd::db::Tx;
namespace vdc = ndd::db::entities::vdc;

// Tenants 2 to 4 with VMs, disks and SAN volumes; users 100 (global roles) and 101 (vDC-scoped).
class Tenants : public tenant_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in the base SetUp() returns only from that function, so without this check
    // the seed would run against a set-up that did not finish.
    if (HasFatalFailure()) return;
    // User 100's roles go in highest id first, so a query that took the first one inserted would
    // not pass for one that takes the lowest id. User 101 reaches vDC 2 through both 203 and 204,
    // but vDC 3 through 204 alone. The sizes are picked to fall between whole GiB: 1342177280
    // bytes is 1.25 GiB.
    exec(R"sql(
      INSERT INTO management.vdc (id, name, description, quota_ram_gb, quota_space_gb,
        quota_cpu_ghz, quota_cpu_cores, quota_space_snapshots, quota_oversubscription_rate_ram,
        created, modified) VALUES
        (2, 'alpha', 'first', 3, 5, 10, 6, 7, 1.5, now(), now()),
        (3, 'beta', NULL, 4, NULL, NULL, 8, NULL, NULL,
         '2024-01-01 00:00:00.6+00', '2040-01-01 00:00:00+00'),
        (4, 'gamma', NULL, 0, 0, NULL, 0, NULL, NULL, now(), now());
      INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool) VALUES
        (11, 2, 'a', 3, 1, 1073741824, 2, 1),
        (12, 2, 'b', 3, 1, 536870912, 1, 1),
        (13, 2, 'c', 1, 1, 4294967296, 4, 1),
        (21, 3, 'd', 1, 1, 2147483648, 2, 1),
        (31, 4, 'e', 3, 1, 1073741824, 1, 1);
      INSERT INTO vm.status_map (vm_id, status_id) VALUES (11, 3), (12, 3), (13, 1), (21, 1), (31, 3);
      INSERT INTO storage.dataset (guid, volsize, type) VALUES (900, 1342177280, 3);
      INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES (13, 900, 1);
      INSERT INTO san.volume (vdc, pool, name, volname, volsize, completed) VALUES
        (2, 1, 'v1', 'pool/v1', 1342177280, true),
        (2, 1, 'v2', 'pool/v2', 10737418240, false);

      INSERT INTO management.an_user (id, name, active) VALUES (100, 'global', true), (101, 'scoped', true);
      INSERT INTO management.a_role (id, name) VALUES
        (201, 'auditor'), (202, 'operator'), (203, 'tenant admin'), (204, 'tenant viewer');
      INSERT INTO management.role_scopes (role_id, attr_id) VALUES (203, 1), (204, 1);
      INSERT INTO management.user_role (user_id, role_id) VALUES
        (100, 203), (100, 202), (100, 201), (101, 203), (101, 204);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES
        (101, 203, 1, 2), (101, 204, 1, 2), (101, 204, 1, 3), (101, 204, 1, 1), (101, 204, 1, 999);
    )sql");
  }

  // Empty means the vDC has no row. A failed query also comes back empty, but the EXPECT has
  // already failed the test by then, so the two cannot be mistaken for each other.
  std::optional<vdc::VdcQuotaUsageRow> usage(int id) {
    auto r = tx([&](Tx& t) { return vdc::fetch_vdc_quota_usage(t, id); });
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(std::nullopt);
  }

  // Keyed by vDC id so that tests do not depend on the order of the rows. `global` selects between
  // listing through unscoped roles and listing through scoped ones.
  std::map<int, vdc::VdcListRow> list(int user, bool global) {
    auto r = tx([&](Tx& t) { return vdc::fetch_user_vdc_list(t, user, global); });
    EXPECT_TRUE(r.has_value()) << r.error().text();
    std::map<int, vdc::VdcListRow> out;
    if (r) {
      // emplace() ignores an id that is already present, so a repeated vDC leaves the map smaller
      // than the result and the size check below catches it.
      for (auto& row : *r) out.emplace(row.id, row);
      EXPECT_EQ(out.size(), r->size()) << "a vDC listed twice";
    }
    return out;
  }
};

// The result has two layers: the outer one says whether the query worked, the inner one whether
// the row exists. An unknown id is therefore a success with nothing in it, not an error.
TEST_F(Tenants, FindVdcById) {
  auto found = tx([](Tx& t) { return vdc::find_vdc_by_id(t, 2); });
  ASSERT_TRUE(found.has_value()) << found.error().text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->name, "alpha");
  EXPECT_EQ((*found)->quota_cpu_cores, 6);
  EXPECT_EQ((*found)->quota_oversubscription_rate_ram, 1.5);
  EXPECT_FALSE((*found)->quota_oversubscription_rate_cpu_ghz.has_value());
  auto missing = tx([](Tx& t) { return vdc::find_vdc_by_id(t, 77); });
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// One expected usage row. The shares are optional because an absent share and a share of 0 are
// different answers, and comparing optionals keeps them apart.
struct UsageCase {
  int vdc;
  int ram_usage;
  std::optional<double> ram_share;
  int cpu_running;
  std::optional<double> cpu_share;
  long long vdisks, sds, space;
};

TEST_F(Tenants, QuotaUsageInWholeGiBAndShares) {
  // The shares come from exact amounts, not from the rounded ones. For vDC 2, 1.5 GiB over a quota
  // of 3 gives 0.5, where the rounded 2 would give 0.67. Its cores are 2 + 1 = 3 running out of 6.
  // These fractions are exact in binary, so plain equality is enough.
  const UsageCase cases[] = {
      // 1 GiB + 512 MiB running round to 2; the stopped VM's 1.25 GiB disk counts, the
      // unfinished volume does not.
      {2, 2, 0.5, 3, 0.5, 1, 1, 2},
      // Nothing runs: the memory share is 0, the core share absent.
      {3, 0, 0.0, 0, std::nullopt, 0, 0, 0},
      // Quotas of 0 give no share rather than a division error.
      {4, 1, std::nullopt, 1, std::nullopt, 0, 0, 0},
      // vDC 1 is hidden from lists only.
      {1, 0, std::nullopt, 0, std::nullopt, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vdc);
    const auto u = usage(c.vdc);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->id, c.vdc);
    EXPECT_EQ(u->ram_usage, c.ram_usage);
    EXPECT_EQ(u->ram_quota_usage, c.ram_share);
    EXPECT_EQ(u->cpu_running, c.cpu_running);
    EXPECT_EQ(u->cpu_cores_quota_usage, c.cpu_share);
    EXPECT_EQ(u->vdisks_gb, c.vdisks);
    EXPECT_EQ(u->sds_volumes_gb, c.sds);
    EXPECT_EQ(u->space_used_gb, c.space);
  }
  const auto alpha = usage(2);
  ASSERT_TRUE(alpha.has_value());
  EXPECT_EQ(alpha->quota_ram_gb, 3);
  EXPECT_EQ(alpha->quota_cpu_cores, 6);
  EXPECT_EQ(alpha->quota_space_gb, 5);
  // An unknown vDC gives no row, while vDC 1 above, which has no seeded VMs, gives a row of zeros.
  EXPECT_FALSE(usage(77).has_value());
}

// User 100 has no rows in user_role_scope, so the whole list must come from the global branch.
TEST_F(Tenants, UserWithAGlobalRoleSeesEveryTenantButTheSystemOne) {
  const auto rows = list(100, true);
  // Fatal on purpose: the at() calls below throw when a vDC is missing.
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& [id, row] : rows) {
    EXPECT_NE(id, 1);
    EXPECT_EQ(row.role_id, 201) << id;  // the unscoped role of lowest id
    EXPECT_EQ(row.role_name, "auditor");
  }
  const auto& alpha = rows.at(2);
  EXPECT_EQ(alpha.name, "alpha");
  EXPECT_EQ(alpha.description, "first");
  EXPECT_EQ(alpha.quota_cpu_ghz, 10);
  EXPECT_EQ(alpha.quota_space_snapshots, 7);
  EXPECT_EQ(alpha.vms_total, 3);
  // VMs 11 and 12 run and 13 does not, so 13 counts in the total but its 4 GiB and 4 cores stay
  // out of the usage figures.
  EXPECT_EQ(alpha.vms_running, 2);
  EXPECT_EQ(alpha.ram_usage, 2);
  EXPECT_EQ(alpha.ram_quota_usage, 0.5);
  EXPECT_EQ(alpha.cpu_running, 3);
  EXPECT_EQ(alpha.cpu_cores_quota_usage, 0.5);
  EXPECT_EQ(alpha.space_gb_used, 2);
  EXPECT_EQ(alpha.space_quota_usage, 0.5);  // the exact 2.5 GiB over 5

  const auto& beta = rows.at(3);
  EXPECT_EQ(beta.created, 1704067201);  // 00:00:00.6 rounds up
  // The value is above 2147483647, so it does not fit a signed 32-bit number of seconds.
  EXPECT_EQ(beta.modified, 2208988800);  // past 2038 the list still reads
  EXPECT_EQ(beta.vms_running, 0);
  EXPECT_EQ(beta.cpu_cores_quota_usage, std::nullopt);  // nothing runs
  EXPECT_FALSE(beta.space_quota_usage.has_value());
  EXPECT_FALSE(rows.at(4).ram_quota_usage.has_value());

  // A user whose roles are all scoped has no global role to list with.
  EXPECT_TRUE(list(101, true).empty());
}

// Where two scoped roles reach the same vDC, as 203 and 204 do for vDC 2, it is listed once under
// the lower id.
TEST_F(Tenants, UserLimitedToScopesSeesOnlyThoseTenantsWithTheLowestScopedRole) {
  const auto rows = list(101, false);
  ASSERT_EQ(rows.size(), 2u);  // vDC 1 and the unknown 999 drop out
  EXPECT_EQ(rows.at(2).role_id, 203);
  EXPECT_EQ(rows.at(2).role_name, "tenant admin");
  EXPECT_EQ(rows.at(3).role_id, 204);
  EXPECT_EQ(rows.at(3).role_name, "tenant viewer");
  EXPECT_EQ(rows.at(3).vms_total, 1);
  EXPECT_TRUE(list(100, false).empty());
}

TEST_F(Tenants, ADiskAttachedToTwoVmsCountsOncePerTenant) {
  // Disk 900 (1.25 GiB) is on the stopped VM 13; attached to VM 11 of the same vDC as well it is
  // still one disk, while a VM of vDC 3 that shares it makes it count there too.
  exec("INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES (11, 900, 2), (21, 900, 1)");
  // Counting attachments instead of disks would give 2.5 GiB of disks for vDC 2, and with the 1.25
  // GiB volume a space share of 0.75 instead of 0.5.
  const auto alpha = usage(2);
  ASSERT_TRUE(alpha.has_value());
  EXPECT_EQ(alpha->vdisks_gb, 1);
  EXPECT_EQ(alpha->space_used_gb, 2);
  const auto listed = list(100, true);
  ASSERT_TRUE(listed.contains(2));
  EXPECT_EQ(listed.at(2).space_gb_used, 2);
  EXPECT_EQ(listed.at(2).space_quota_usage, 0.5);
  const auto beta = usage(3);
  ASSERT_TRUE(beta.has_value());
  EXPECT_EQ(beta->vdisks_gb, 1);
}

TEST_F(Tenants, FetchVdcIdsHoldsEveryTenant) {
  auto ids = tx([](Tx& t) { return vdc::fetch_vdc_ids(t); });
  ASSERT_TRUE(ids.has_value()) << ids.error().text();
  // Compared with the table's own count rather than a fixed number, because vDC 1 is there without
  // being part of this seed.
  EXPECT_EQ(std::to_string(ids->size()), scalar("SELECT count(*) FROM management.vdc"));
  for (int id : {1, 2, 3, 4}) EXPECT_TRUE(ids->contains(id)) << id;
  EXPECT_FALSE(ids->contains(77));
}

}  // namespace
