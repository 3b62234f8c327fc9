// cluster-storage-overview and cluster-list-volumes through the router: the counts and the pages
// an unrestricted caller gets, the filters, the page arithmetic at its limits, and the refusals.
#include <limits>

#include "fixture.hpp"

namespace us_test {
namespace {

// Sends cluster-wide storage calls through the router and judges the reply through two small
// helpers: one unwraps the data of a success, the other turns a refusal into its JSON-RPC code.
// Tests add rows straight to the database and then compare what the calls report with those rows.
// The volume suite further down builds on this class and adds its own seeded volumes. The feature
// option lives in the shared services, so a test that switches it off has to switch it back on.
class ClusterViews : public UnifiedStorageTest {
 protected:
  // A failed call is recorded here without ending the test, and the caller gets a null value.
  // Reading a key of that null throws, which is why a caller may want to assert the shape first.
  static json data(const Routed& routed) {
    EXPECT_TRUE(routed) << (routed ? "" : routed.error().to_string());
    if (!routed || !routed->result) return nullptr;
    return routed->result->value("data", json());
  }
  // Zero stands for success, so a call that should have been refused shows up as a mismatch
  // against the expected negative code.
  static std::int32_t code(const Routed& routed) {
    return routed ? 0 : routed.error().to_jsonrpc_response(std::nullopt).code;
  }
};

TEST_F(ClusterViews, TheOverviewCountsTheSanObjects) {
  // The counts are taken before the inserts, so the test checks differences and does not depend on
  // rows that are already there.
  const json before = data(call("cluster-storage-overview", json::object()));
  ASSERT_TRUE(before.is_object());
  EXPECT_TRUE(before["cluster_has_storage"].get<bool>()) << "the stand's tenants have storage";
  // One target, one portal group and one LUN mapping are added, so the three counters must each
  // grow by one. Tenant 4108 gets an assignment whose guid is NULL, a reservation with no dataset
  // yet.
  exec(R"(
    INSERT INTO san.target (qn, type, pool) VALUES ('iqn.2024-01.us:ov1', 1, 4100000000000000041);
    INSERT INTO san.portal_group (id, name, pool) VALUES (4301, 'ov', 4100000000000000041);
    INSERT INTO san.lun_mapping (volume, target, lun_id, ig) VALUES (4301, 'iqn.2024-01.us:ov1', 0, 1);
    INSERT INTO management.vdc (id, name) VALUES (4108, 'us-res');
    INSERT INTO san.root_dataset_assignment (vdc, guid, fs_name) VALUES (4108, NULL, 't4108');
  )");
  // Empty positional parameters are accepted just like the empty object above; an array with an
  // element in it is refused further down.
  const json after = data(call("cluster-storage-overview", json::array()));
  for (const char* key : {"targets", "portal_groups", "luns"})
    EXPECT_EQ(after[key].get<std::int64_t>(), before[key].get<std::int64_t>() + 1) << key;
  EXPECT_EQ(after["vdc_with_storage"], before["vdc_with_storage"]) << "a reservation without dataset is not counted";
  // The iSCSI breakdown must repeat the four totals of the same reply, so the comparison needs no
  // absolute numbers.
  EXPECT_EQ(after["by_protocol"]["iscsi"], json({{"initiators", after["initiators"]}, {"luns", after["luns"]},
                                                 {"portal_groups", after["portal_groups"]}, {"targets", after["targets"]}}));

  EXPECT_EQ(code(call("cluster-storage-overview", json::object(), vdc_grants(kVdc))), -403);
  EXPECT_EQ(code(call("cluster-storage-overview", json::array({1}))), -32602);
  // With the feature off, even an unrestricted caller is refused. The check below does not stop
  // the test on a mismatch, so the option is still restored.
  services().cluster_options.unified_storage = 0;
  EXPECT_EQ(code(call("cluster-storage-overview", json::object())), -45039);
  services().cluster_options.unified_storage = 1;
}

class ClusterVolumes : public ClusterViews {
 protected:
  static void SetUpTestSuite() {
    ClusterViews::SetUpTestSuite();
    // GoogleTest can run the suite set-up again in one process, for example when repeating tests;
    // the flag keeps the fixed ids from being inserted twice.
    static bool seeded = false;
    if (seeded) return;
    seeded = true;
    // Tenant 4101: 4401 mapped (1.5 GiB), 4402 unmapped, 4403 pending; tenant 4102: 4404 unmapped.
    exec(R"(
      INSERT INTO san.volume (id, vdc, pool, name, volname, volsize, volblocksize, completed) VALUES
        (4401, 4101, 4100000000000000041, 'a', 'usan41/.vol/a', 1610612736, 8192, true),
        (4402, 4101, 4100000000000000041, 'b', 'usan41/.vol/b', 2147483648, NULL, true),
        (4403, 4101, 4100000000000000041, 'c', 'usan41/.vol/c', 1073741824, NULL, false),
        (4404, 4102, 4100000000000000041, 'd', 'usan41/.vol/d', 1073741824, NULL, true);
      INSERT INTO san.lun_mapping (volume, target, lun_id, ig) VALUES (4401, 'iqn.2024-01.us:vol', 1, 7);
    )");
  }
};

TEST_F(ClusterVolumes, PagesOfCompletedVolumesWithTheirFilters) {
  // Volume 4401 has 1610612736 bytes, which is 1.5 GiB, and size_gb drops the fraction to give 1.
  // The guid is expected as a string.
  const json a = {{"block_size", 8192},      {"guid", "4401"},     {"mapped", true},
                  {"name", "a"},             {"pool_guid", kPoolGuid}, {"pool_name", kPool},
                  {"protocol", "iscsi"},     {"size_gb", 1},       {"target_qn", "iqn.2024-01.us:vol"},
                  {"vdc_id", kVdc},          {"vdc_name", "us-one"}};
  // A null filter means no restriction: with three of them null, both completed volumes of the
  // tenant still count.
  const json tenant = {{"vdc_id", kVdc}, {"pool_guid", nullptr}, {"mapped", nullptr}, {"protocol", nullptr}};
  const json page1 = data(call("cluster-list-volumes", {{"filters", tenant}, {"limit", 1}}));
  EXPECT_EQ(page1, json({{"cluster_has_volumes", true}, {"items", json::array({a})}, {"limit", 1}, {"page", 1},
                         {"total", 2}}))
      << "the pending volume is neither listed nor counted";
  // The positional form puts the page third and the limit fourth. Read the other way round, it
  // would be page 1 with limit 2 and return two items, which the size check catches.
  const json page2 = data(call("cluster-list-volumes", json::array({nullptr, tenant, 2, 1})));
  ASSERT_EQ(page2["items"].size(), 1u);
  EXPECT_EQ(page2["items"][0]["guid"], "4402");
  // Volume 4402 was stored without a block size and has no LUN mapping, so both fields stay null
  // and get no default.
  EXPECT_TRUE(page2["items"][0]["block_size"].is_null());
  EXPECT_TRUE(page2["items"][0]["protocol"].is_null());

  const struct {
    const char* name;
    json filters;
    std::vector<std::string> guids;
  } kCases[] = {
      {"mapped", {{"vdc_id", kVdc}, {"mapped", true}}, {"4401"}},
      {"unmapped", {{"vdc_id", kVdc}, {"mapped", false}}, {"4402"}},
      {"iscsi", {{"vdc_id", kVdc}, {"protocol", "iscsi"}}, {"4401"}},
      {"iscsi and unmapped", {{"vdc_id", kVdc}, {"protocol", "iscsi"}, {"mapped", false}}, {}},
      {"pool with an exponent", {{"vdc_id", kOtherVdc}, {"pool_guid", "4.100000000000000041e18"}}, {"4404"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Objective 0 turns the items from an array into an object keyed by guid, and it must stay an
    // object when nothing matches.
    const json got = data(call("cluster-list-volumes", {{"filters", c.filters}, {"objective", 0}}));
    ASSERT_TRUE(got["items"].is_object());
    std::vector<std::string> guids;
    for (const auto& [k, v] : got["items"].items()) {
      EXPECT_EQ(v["guid"], k);
      guids.push_back(k);
    }
    EXPECT_EQ(guids, c.guids);
    EXPECT_EQ(got["total"], c.guids.size());
    EXPECT_TRUE(got["cluster_has_volumes"].get<bool>());
  }
}

// A page so far that no 64-bit offset holds it is a page beyond the last, not an overflow.
TEST_F(ClusterVolumes, AnyPageFitsItsArithmetic) {
  const json tenant = {{"vdc_id", kVdc}};
  // With limit 500 the second page is the first whose offset, (page - 1) * 500, exceeds the 64-bit
  // maximum: 18446744073709552 * 500 is 9223372036854776000, above 9223372036854775807. Page 3 is
  // the ordinary case, offset 1000 with two volumes.
  for (const std::int64_t page : {std::int64_t{3}, std::numeric_limits<std::int64_t>::max() / 500 + 2,
                                  std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(page);
    const json got = data(call("cluster-list-volumes", {{"filters", tenant}, {"page", page}, {"limit", 500}}));
    EXPECT_EQ(got["items"], json::array());
    EXPECT_EQ(got["total"], 2);
    // The page comes back as it was asked for, not clamped to the last one.
    EXPECT_EQ(got["page"], page);
  }
}

TEST_F(ClusterVolumes, Refusals) {
  const struct {
    const char* name;
    json params;
    ndd::auth::CallerGrants grants;
    std::int32_t code;
    const char* message;  // "" to check the code only
  } kCases[] = {
      {"a tenant's caller", json::object(), vdc_grants(kVdc), -403, "Access denied"},
      {"limit 501", {{"limit", 501}}, global_grants(), -32602, ""},
      {"limit 0", {{"limit", 0}}, global_grants(), -32602, ""},
      {"page 0", {{"page", 0}}, global_grants(), -32602, ""},
      {"vdc 0", {{"filters", {{"vdc_id", 0}}}}, global_grants(), -32602, ""},
      {"protocol in capitals", {{"filters", {{"protocol", "ISCSI"}}}}, global_grants(), -32602, ""},
      {"three elements", json::array({nullptr, nullptr, 1}), global_grants(), -32602, ""},
      {"unknown tenant", {{"filters", {{"vdc_id", 4199}}}}, global_grants(), -45004, "Unknown VDC: 4199"},
      {"guid not a number", {{"filters", {{"pool_guid", "4e1x"}}}}, global_grants(), -45002, "Unknown pool: 4e1x"},
      {"guid of no pool", {{"filters", {{"pool_guid", "41.0e0"}}}}, global_grants(), -45002, "Unknown pool: 41.0e0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto routed = call("cluster-list-volumes", c.params, c.grants);
    // The error is read below, so an unexpected success has to end the test here.
    ASSERT_FALSE(routed);
    EXPECT_EQ(code(routed), c.code) << routed.error().to_string();
    if (*c.message) EXPECT_EQ(routed.error().to_string(), c.message);
  }
  // Null parameters give the defaults: first page, fifty per page, items as an array.
  const json ok = data(call("cluster-list-volumes", nullptr));
  EXPECT_EQ(ok["page"], 1);
  EXPECT_EQ(ok["limit"], 50);
  EXPECT_TRUE(ok["items"].is_array());
  // Tenant 4103 exists but has no storage, so it yields an empty result where the unknown 4199 is
  // refused. The cluster flag ignores the filter and stays true.
  const json none = data(call("cluster-list-volumes", {{"filters", {{"vdc_id", 4103}}}}));
  EXPECT_EQ(none["total"], 0);
  EXPECT_TRUE(none["cluster_has_volumes"].get<bool>());
}

}  // namespace
}  // namespace us_test
