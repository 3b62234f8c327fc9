// get-statusmap through the router: the cluster view as the cluster management service reports
// it with the management VM's statistics (a fake host), the dashboard-only and tenant views by the
// caller's privileges, the options each caller may see and their drift from start-up, and the
// status queries failing.
#include "methods/cluster/options_view.hpp"
#include "methods_cluster/views_stand.hpp"

namespace cluster_test {
namespace {

using ndd::methods::cluster::OptionDriftReport;
using nlohmann::json;

// The fake host lives as long as the process and the failure test below breaks it, so each test
// starts again from the same readings, whatever ran before it.
class Statusmap : public ViewsStand {
 protected:
  void SetUp() override {
    ViewsStand::SetUp();
    host().set_frequency(2400);
    // The view derives the rest from these two: free is 1000 - 400 = 600 and usage_pct is 400 /
    // 1000 = 40.0, as TheClusterView expects.
    host().set_memory({.total = 1000, .used = 400});
    host().set_filesystems({{"zroot", "/", 102400, 25600, 76800, 25.0}});
    // Takes back the break_filesystems() that FailuresOfTheClusterManagerAndOfTheStatistics leaves
    // switched on when it ends.
    host().break_filesystems(false);
  }
};

// What the handler makes of the node list in status_answer(): nodename becomes name, and
// oper_status and admin_status are added. In both nodes enabled and state agree, so these rows do
// not tell which of the two admin_status follows. Whole arrays are compared, so the order counts
// as well.
const json kNodes = json::parse(R"([
  {"id": 2, "name": "cv-two", "state": "ONLINE", "enabled": true, "oper_status": "ONLINE", "admin_status": "ONLINE"},
  {"id": 10, "name": "cv-ten", "state": "OFFLINE", "enabled": false, "oper_status": "OFFLINE", "admin_status": "OFFLINE"}])");
// run_node becomes nodeId: 2 is kept, while 1024 (svc_x) and a missing run_node (svc_y) both come
// out as null. oper_status repeats the state, whereas admin_status reads STARTED or STOPPED; svc_y
// shows the two apart, STARTED but still starting.
const json kServices = json::parse(R"([
  {"name": "zpool_cv_a", "state": "running", "enabled": true, "admin_status": "STARTED", "oper_status": "running", "nodeId": 2},
  {"name": "svc_x", "state": "stopped", "enabled": false, "admin_status": "STOPPED", "oper_status": "stopped", "nodeId": null},
  {"name": "svc_y", "state": "starting", "enabled": true, "admin_status": "STARTED", "oper_status": "starting", "nodeId": null}])");

TEST_F(Statusmap, TheClusterView) {
  const json got = data(call("get-statusmap", json::object(), grants({6003, 6000}), 1));
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["cluster"]["nodes"], kNodes);
  EXPECT_EQ(got["cluster"]["services"], kServices);
  EXPECT_FALSE(got["cluster"].contains("dashboardOnly"));
  // The same options stand inside the cluster part and at the top level, so a change to one has to
  // reach the other.
  EXPECT_EQ(got["cluster"]["options"], got["options"]);
  EXPECT_EQ(got["user_id"], 1);
  // The table still matches the snapshot that prepare() took, so no restart is asked for. This
  // holds only while tests that change an option put it back.
  EXPECT_EQ(got["options_restart_required"], false);
  EXPECT_EQ(got["mgmtvm"], json::parse(R"({
    "cpu": {"usage_pct": 0.0, "frequency_mhz": 2400},
    "memory": {"total": 1000, "used": 400, "free": 600, "usage_pct": 40.0},
    "filesystems": [{"filesystem": "zroot", "mounted_on": "/", "total": 102400, "used": 25600, "available": 76800,
                     "capacity_pct": 25.0}]})"));
  // The administrator is a gi_account: every option, numbers as numbers, and the clock.
  const json& options = got["options"];
  // Stored as '0042': a value of digits alone becomes a number and loses its leading zeros. A sign
  // or a decimal point keeps the next two values strings.
  EXPECT_EQ(options["cv.number"], 42);
  EXPECT_EQ(options["cv.negative"], "-5");
  EXPECT_EQ(options["cv.decimal"], "3.5");
  EXPECT_EQ(options["cv.empty"], "");
  // Twenty digits, more than a signed 64-bit integer holds (9223372036854775807), so the value
  // stays a string and no digit is lost.
  EXPECT_EQ(options["cv.long"], "12345678901234567890");
  EXPECT_EQ(options["Cv_Upper"], "hidden");
  // Not a row of the seed: it is computed from tsc_freq, 2400000000 / 10^9 = 2.4, and given as a
  // string with one decimal.
  EXPECT_EQ(options["hz"], "2.4");
}

// 6003 wins over the other two, 6000 wins over 6004, and 6004 by itself gives the cluster view
// marked dashboardOnly. With none of them the caller still gets the tenant view rather than a
// refusal.
TEST_F(Statusmap, ViewsByPrivilege) {
  const struct {
    const char* name;
    std::set<std::int32_t> privileges;
    // No value means unscoped grants. An empty vector means scoped to no vDC at all, which must
    // yield an empty list and not the full one.
    std::optional<std::vector<std::int32_t>> vdcs;
    const char* view;  // "cluster", "dashboard" or "tenant"
    json vdc_ids;      // the tenant view's vDCs
  } cases[] = {
      {"6003", {6003}, std::nullopt, "cluster", nullptr},
      {"6003 beats 6004 and 6000", {6003, 6004, 6000}, std::vector<std::int32_t>{5}, "cluster", nullptr},
      {"6004 alone", {6004}, std::nullopt, "dashboard", nullptr},
      {"6004 and 6000", {6004, 6000}, std::nullopt, "tenant", json::array({5, 6})},
      {"6000 scoped to vDC 5", {6000}, std::vector<std::int32_t>{5}, "tenant", json::array({5})},
      {"scoped to no vDC", {6000}, std::vector<std::int32_t>{}, "tenant", json::array()},
      {"no privilege: the tenant view", {}, std::nullopt, "tenant", json::array({5, 6})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json got = data(call("get-statusmap", std::nullopt, grants(c.privileges, c.vdcs), 901));
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["user_id"], 901);
    EXPECT_TRUE(got["options"].is_object());
    EXPECT_EQ(got["options_restart_required"], false);
    const std::string view = c.view;
    if (view == "tenant") {
      EXPECT_FALSE(got.contains("cluster"));
      EXPECT_FALSE(got.contains("mgmtvm"));
      // The ids are sorted before the comparison, so the test does not depend on the order of the
      // vDCs. User 901 reaches vDC 5 through two roles, yet it must be listed once.
      json ids = json::array();
      for (const auto& v : got["vDCs"]) ids.push_back(v["vdc_id"]);
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, c.vdc_ids);
      continue;
    }
    EXPECT_FALSE(got.contains("vDCs"));
    EXPECT_EQ(got["cluster"]["nodes"], kNodes);
    // The full cluster view has no dashboardOnly key, so the default of false stands in for it;
    // the dashboard view carries true.
    EXPECT_EQ(got["cluster"].value("dashboardOnly", false), view == "dashboard");
  }
}

TEST_F(Statusmap, TheTenantViewNamesTheRoleOfEachVdc) {
  json vdcs = data(call("get-statusmap", std::nullopt, grants({6000}), 901))["vDCs"];
  std::sort(vdcs.begin(), vdcs.end(), [](const json& a, const json& b) { return a["vdc_id"] < b["vdc_id"]; });
  // User 901 holds vDC 5 through roles 951 and 952 and the answer names 951 alone; vDC 6 is held
  // through 952. The NULL name of vDC 6 comes out as an empty string.
  EXPECT_EQ(vdcs, json::parse(R"([
    {"vdc_id": 5, "vdc_name": "five", "role_id": 951, "role_name": "tenant-admin", "GI_account": false},
    {"vdc_id": 6, "vdc_name": "", "role_id": 952, "role_name": "viewer", "GI_account": false}])"));
  // A caller without a user row: no gi_account, and no vDC either.
  const json nobody = data(call("get-statusmap", std::nullopt, grants({6000}), 977));
  EXPECT_EQ(nobody["vDCs"], json::array());
  EXPECT_FALSE(nobody["options"].contains("Cv_Upper")) << "options beginning with a capital are for gi_accounts";
  EXPECT_EQ(nobody["options"]["cv.number"], 42);
  EXPECT_TRUE(nobody["options"].contains("feature.unified_storage"));
  // The grants are the same as above, but the row of 902 has gi_account set: the user's flag
  // decides about capital options, not the privileges.
  EXPECT_TRUE(data(call("get-statusmap", std::nullopt, grants({6000}), 902))["options"].contains("Cv_Upper"));
}

// Each call compares the table as it is now with the snapshot in services().cluster_options.raw,
// so putting a value back clears the flag again. Every change is undone by the end, because other
// tests read the same rows.
TEST_F(Statusmap, OptionsChangedSinceStartUpAskForARestart) {
  const auto restart = [](std::int32_t uid) {
    return data(call("get-statusmap", std::nullopt, grants({6000}), uid))["options_restart_required"];
  };
  EXPECT_EQ(restart(901), false);
  // A hidden row changed: the caller who cannot see it is told too.
  exec("UPDATE management.cluster_options SET value = 'shown' WHERE an_option = 'Cv_Upper'");
  EXPECT_EQ(restart(901), true);
  EXPECT_EQ(restart(902), true);
  exec("UPDATE management.cluster_options SET value = 'hidden' WHERE an_option = 'Cv_Upper'");
  EXPECT_EQ(restart(901), false);
  exec("INSERT INTO management.cluster_options (an_option, value) VALUES ('cv.added', '1')");
  EXPECT_EQ(restart(902), true);
  exec("DELETE FROM management.cluster_options WHERE an_option = 'cv.added'");
  // The value of this row is the empty string, so a missing row must not be taken for an empty
  // one. The added row was deleted just before, which leaves this deletion as the single
  // difference.
  exec("DELETE FROM management.cluster_options WHERE an_option = 'cv.empty'");
  EXPECT_EQ(restart(902), true) << "a row gone since start-up";
  exec("INSERT INTO management.cluster_options (an_option, value) VALUES ('cv.empty', '')");
  EXPECT_EQ(restart(902), false);
}

// The report remembers the keys it was last given: a different set is Warned, the same set again
// is Repeated, and an empty set is Clear and forgets them. Growing from {a} to {a, b} is therefore
// a new warning.
TEST(OptionDrift, WarnedOnceUntilItChanges) {
  OptionDriftReport report;
  using O = OptionDriftReport::Outcome;
  EXPECT_EQ(report.report({}), O::Clear);
  EXPECT_EQ(report.report({"a"}), O::Warned);
  EXPECT_EQ(report.report({"a"}), O::Repeated);
  EXPECT_EQ(report.report({"a", "b"}), O::Warned);
  EXPECT_EQ(report.report({"a", "b"}), O::Repeated);
  EXPECT_EQ(report.report({}), O::Clear);
  EXPECT_EQ(report.report({"a", "b"}), O::Warned) << "a difference back after the table matched is new";
  // Twenty-five keys, k00 to k24: a long list gets the same outcome as a short one.
  std::vector<std::string> many;
  for (int i = 0; i < 25; ++i) many.push_back(fmt::format("k{:02}", i));
  EXPECT_EQ(report.report(many), O::Warned);
}

TEST(OptionDrift, ChangedKeysAndTheOptionsObject) {
  using ndd::methods::cluster::changed_option_keys;
  using ndd::methods::cluster::options_object;
  // a is gone, c went from 3 to x and Z is new, while b is equal on both sides. The result is
  // sorted by byte value, which puts the capital Z before a.
  EXPECT_EQ(changed_option_keys({{"a", "1"}, {"b", "2"}, {"c", "3"}}, {{"b", "2"}, {"c", "x"}, {"Z", "9"}}),
            (std::vector<std::string>{"Z", "a", "c"}));
  EXPECT_TRUE(changed_option_keys({{"a", "1"}}, {{"a", "1"}}).empty());
  // 99999999999999999999 does not fit in 64 bits and " 1" has a leading blank, so both stay
  // strings. A row named hz gives way to the computed clock, which is 0.0 for a frequency of 0.
  EXPECT_EQ(options_object({{"n", "10"}, {"big", "99999999999999999999"}, {"hz", "ignored"}, {"s", " 1"}}, 0),
            json::parse(R"({"n": 10, "big": "99999999999999999999", "hz": "0.0", "s": " 1"})"));
  // 2450000000 / 10^9 = 2.45, which one decimal rounds to 2.5; hz is present even when there are
  // no rows.
  EXPECT_EQ(options_object({}, 2450000000)["hz"], "2.5");
}

// A table the answer needs cannot be read: the masked database error, whatever the view.
TEST_F(Statusmap, ATableThatCannotBeReadIsADatabaseError) {
  const struct {
    const char* name;
    const char* table;  // renamed away for the call
    std::set<std::int32_t> privileges;
  } cases[] = {
      {"the caller's row", "management.an_user", {6003}},
      {"the options", "management.cluster_options", {6003}},
      {"the vDCs of the tenant view", "management.user_role_scope", {6000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = c.table;
    // RENAME TO takes a name without its schema, so management.an_user becomes an_user_away and
    // stays in management.
    const std::string away = table.substr(table.find('.') + 1) + "_away";
    exec(fmt::format("ALTER TABLE {} RENAME TO {}", table, away));
    const auto got = refusal(call("get-statusmap", std::nullopt, grants(c.privileges), 901));
    // Renamed back before the outcome is checked, since the next case and the other tests need the
    // table.
    exec(fmt::format("ALTER TABLE {}.{} RENAME TO {}", table.substr(0, table.find('.')), away,
                     table.substr(table.find('.') + 1)));
    EXPECT_EQ(got, (std::pair<std::int32_t, std::string>{-32603, "Internal database error"}));
  }
}

TEST_F(Statusmap, FailuresOfTheClusterManagerAndOfTheStatistics) {
  // Only the node query fails here and the rest is answered as usual, so -10 can come from the
  // node query alone. The manager's own error text is passed on to the client.
  answer_cluster([](const zmq_test::Received& r) {
    const json request = json::parse(r.frames.at(0), nullptr, false);
    if (request.value("call", "") == "node") return zmq_test::Answer::text(R"({"error":"no quorum"})");
    return status_answer(r);
  });
  auto node_failed = refusal(call("get-statusmap", std::nullopt, grants({6003})));
  EXPECT_EQ(node_failed.first, -10);
  EXPECT_NE(node_failed.second.find("no quorum"), std::string::npos) << node_failed.second;

  answer_cluster([](const zmq_test::Received& r) {
    const json request = json::parse(r.frames.at(0), nullptr, false);
    if (request.value("call", "") == "service") return zmq_test::Answer::text("not json");
    return status_answer(r);
  });
  // -11 belongs to the service query, and a reply that is not JSON counts as its failure.
  EXPECT_EQ(refusal(call("get-statusmap", std::nullopt, grants({6003}))).first, -11);
  // The tenant view asks the cluster manager nothing.
  EXPECT_TRUE(data(call("get-statusmap", std::nullopt, grants({6000}), 901)).contains("vDCs"));

  // The default answers have to be back before the statistics are tried: with the service query
  // still broken, the calls below would end in -11.
  answer_cluster([](const zmq_test::Received& r) { return status_answer(r); });
  host().break_filesystems();
  const json got = data(call("get-statusmap", std::nullopt, grants({6003})));
  EXPECT_EQ(got["mgmtvm"]["filesystems"], json::array()) << "a broken reading leaves its part empty";
  EXPECT_EQ(got["mgmtvm"]["memory"]["total"], 1000);
  // Without statistics the answer still comes, with empty figures.
  auto kept = services().mgmtvm;
  // An empty pointer is enough to take the statistics away for one call. It is put back before the
  // checks, because the tests share these services.
  services().mgmtvm.reset();
  const json none = data(call("get-statusmap", std::nullopt, grants({6003})));
  services().mgmtvm = kept;
  EXPECT_EQ(none["mgmtvm"], json::parse(R"({"cpu": {"usage_pct": 0.0, "frequency_mhz": 0},
    "memory": {"total": 0, "used": 0, "free": 0, "usage_pct": 0.0}, "filesystems": []})"));
  // An array with one element is refused as invalid params, while absent params and an empty
  // object are both accepted above.
  EXPECT_EQ(refusal(call("get-statusmap", json::array({1}), grants({6003}))).first, -32602);
}

}  // namespace
}  // namespace cluster_test
