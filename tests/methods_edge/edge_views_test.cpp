// edge-get and edge-list end to end: an edge router's stored state and ports as its owner sees
// them, keyed by network or by port, and which edges each kind of grant lists.
#include <gtest/gtest.h>

#include <set>

#include "nivaro_observability/testing.hpp"
#include "rules_stand.hpp"

namespace edge_rules_test {
namespace {

using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

// Adds to the stand the helpers these tests compare with: the data of an answer, a port's stored
// MAC and the keys of an object. The tests share the suite's database, so a row made by one can be
// there while another runs.
class EdgeViews : public EdgeRulesStand {
 protected:
  static void SetUpTestSuite() { EdgeRulesStand::SetUpTestSuite(); }

  // Takes the outcome by value so that the data can be moved out of it. A refused call is recorded
  // as a test failure with its text and gives a null document, so the caller's comparison fails
  // too instead of reading an absent result.
  static json data_of(Called called) {
    EXPECT_TRUE(called.result) << called.result.error().to_string();
    if (!called.result) return nullptr;
    return std::move(*called.result).data();
  }
  // Reads the MAC back from the database, so the expected answers don't repeat how add_port builds
  // it from the port id.
  static std::string mac_of(std::int32_t port) {
    return scalar(fmt::format("SELECT port_mac::text FROM network.vale_port WHERE id = {}", port));
  }
  static std::set<std::string> keys_of(const json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
  }
};

// Stored slots 5, 6 and 7 are shown as 1, 2 and 3, so the shown slot is the stored one less four.
// The port in slot 9 is in neither form of the answer.
TEST_F(EdgeViews, AnEdgesDetailsAreKeyedByNetworkOrByPort) {
  const Made edge = make_edge();
  const std::int32_t first = add_port(edge.vm, 5);
  const std::int32_t second = add_port(edge.vm, 6, kNetwork, 50);
  const std::int32_t third = add_port(edge.vm, 7, kOtherNetwork);
  add_port(edge.vm, 9);
  // The two IPv6 addresses go in as ::2 then ::1 while the answer is expected to list ::1 first,
  // so insertion order must not show through.
  add_address(first, "10.38.70.5");
  add_address(first, "fd00::2");
  add_address(first, "fd00::1");
  exec(fmt::format("UPDATE network.an_edge SET gi_object = true WHERE id = '{}'", edge.edge_id));
  // A port with no address and no rate limit; the ports below differ from it only in what the test
  // gave them. The interface name is the port's id, as a number.
  const auto port = [](std::int32_t id, std::int32_t network, std::int32_t slot, const std::string& mac) {
    return json{{"address", nullptr}, {"address_v6", json::array()}, {"ifname", id},
                {"ip_guard", 1},      {"mac", mac},                  {"network_id", network},
                {"port_id", id},      {"ratelimit_mbits", nullptr},  {"slot", slot}};
  };
  json one = port(first, kNetwork, 1, mac_of(first));
  one["address"] = "10.38.70.5";
  // Two plain strings make an array here: nlohmann turns a braced list into an object only when
  // its elements are themselves pairs that begin with a string, as in the "ports" values below.
  one["address_v6"] = {"fd00::1", "fd00::2"};
  json two = port(second, kNetwork, 2, mac_of(second));
  two["ratelimit_mbits"] = 50;
  const json three = port(third, kOtherNetwork, 3, mac_of(third));
  // Times come out as whole epoch seconds: the stored 2023-11-14 22:13:20.26 becomes 1700000000,
  // its fraction dropped, and 2024-01-01 00:00:00 becomes 1704067200. GI_object is 1 for the
  // stored true.
  const json details = {{"GI_object", 1},        {"base_version", 7},   {"ctrl_version", 8},
                        {"deploy_ts", 1704067200}, {"edge_id", edge.edge_id}, {"modified", 1700000000},
                        {"oper_progress", 100},  {"oper_status", 3},    {"oper_ts", 1704067200},
                        {"owner", kOwner},       {"vdc_id", kVdc},      {"vm_id", edge.vm}};

  ScopedCapture capture(Level::Debug);
  // By network, the port of the higher slot standing for its network; null selects that too.
  for (const json& params : {json{{"edge_id", edge.edge_id}}, json{{"edge_id", edge.edge_id}, {"port_based", nullptr}}}) {
    json expected = details;
    // The first and second ports are both on kNetwork, in shown slots 1 and 2, so only the second
    // appears under that key.
    expected["ports"] = {{std::to_string(kNetwork), two}, {std::to_string(kOtherNetwork), three}};
    EXPECT_EQ(data_of(call("edge-get", params, {.grants = scoped(2, kOwner), .uid = kOwner})), expected);
  }
  EXPECT_EQ(capture.with_message(fmt::format("edge-get: uid={}, edge_id={}", kOwner, edge.edge_id)).size(), 2u);
  EXPECT_TRUE(capture.with_message("Using port-based response").empty());
  // By port, whatever port_based holds.
  for (const json& params : {json::array({edge.edge_id, false}), json{{"edge_id", edge.edge_id}, {"port_based", "x"}}}) {
    json expected = details;
    expected["ports"] = {{std::to_string(first), one}, {std::to_string(second), two}, {std::to_string(third), three}};
    // This caller is not the owner and reaches the edge through attribute 1 holding the edge's
    // vDC, whereas the calls above got in through attribute 2 holding the owner's id.
    EXPECT_EQ(data_of(call("edge-get", params, {.grants = scoped(1, kVdc), .uid = 38702})), expected);
  }
  EXPECT_EQ(capture.with_message("Using port-based response").size(), 2u);
}

TEST_F(EdgeViews, EdgeGetAnswersNothingForAnEdgeWithoutPortsAndRefusesAnotherTenant) {
  const Made edge = make_edge();
  add_port(edge.vm, 5);
  const Made management_only = make_edge();
  add_port(management_only.vm, 9);
  const Made no_status = make_edge({.status_row = false});
  add_port(no_status.vm, 5);
  const std::string unknown = "e3870000-0000-4000-8000-999999999999";
  // Its scope is kOtherVdc while the edges here are made in kVdc, so it has no claim on them.
  const Caller stranger{.grants = scoped(1, kOtherVdc), .uid = 38702};
  // The stranger gets an empty object for an unknown edge and for one with only a slot 9 port, but
  // -403 for an edge that has an ordinary port. Having nothing to show must therefore be settled
  // before access is judged. A case that names no caller runs with the unrestricted grants.
  const struct Case {
    const char* name;
    json params;
    std::string outcome;  // the data's text, or the error
    Caller who = {};
  } cases[] = {
      {"no such edge, for anyone", json{{"edge_id", unknown}}, "{}", stranger},
      {"only a management port", json{{"edge_id", management_only.edge_id}}, "{}", stranger},
      {"no VM status", json{{"edge_id", no_status.edge_id}}, "{}"},
      {"another vDC's caller", json{{"edge_id", edge.edge_id}}, "-403 Access denied", stranger},
      {"the feature off", json{{"edge_id", edge.edge_id}}, "-25030 The edge feature has not been enabled",
       {.edge_on = false}},
      {"three positions", json::array({edge.edge_id, 1, 2}), "-32602 invalid length 3, expected fewer elements in array"},
      {"upper-case digits", json{{"edge_id", "E3870000-0000-4000-8000-999999999999"}},
       "-32602 edge_id: Validation error: regex [{\"value\": String(\"E3870000-0000-4000-8000-999999999999\")}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto called = call("edge-get", c.params, c.who);
    EXPECT_EQ(called.result ? std::move(*called.result).data().dump() : error_text(called), c.outcome);
  }
}

TEST_F(EdgeViews, TheListShowsTheEdgesTheGrantsReach) {
  // One vDC for the tenant's edges, one for another tenant and one that stays without edges; the
  // new user owns an edge that belongs to no vDC.
  exec("INSERT INTO management.vdc (id, name) VALUES (3873, 'v3873'), (3874, 'v3874'), (3875, 'v3875');"
       "INSERT INTO management.an_user (id, name, active) VALUES (38703, 'edge-self', true)");
  const Made tenant = make_edge({.vdc = 3873});
  const std::int32_t first = add_port(tenant.vm, 5);
  const std::int32_t second = add_port(tenant.vm, 6, kNetwork, 50);
  add_port(tenant.vm, 9);
  add_address(first, "10.38.70.15");
  add_address(first, "fd00::15");
  // The edge row gets a NULL vDC, though its machine still goes into kVdc. The deploy time is SQL
  // text pasted into the statement, hence NULL without quotes.
  const Made own = make_edge({.vdc = std::nullopt, .owner = 38703, .progress = std::nullopt, .deploy_ts = "NULL"});
  const Made other_tenant = make_edge({.vdc = 3874});
  // Shares the tenant's vDC, so the vDC scope case below also shows that an edge without a VM
  // status is left out.
  const Made no_status = make_edge({.vdc = 3873, .status_row = false});

  // A list entry is narrower than the one edge-get gives: it has no MAC, no ip_guard and no
  // address_v6.
  const json second_entry = {{"address", nullptr},  {"ifname", second},         {"network_id", kNetwork},
                             {"port_id", second},   {"ratelimit_mbits", 50},     {"slot", 2}};
  const json tenant_edge = {{"GI_object", nullptr}, {"base_version", 7},      {"ctrl_version", 8},
                            {"deploy_ts", 1704067200}, {"modified", 1700000000}, {"oper_progress", 100},
                            {"oper_status", 3},     {"oper_ts", 1704067200},   {"owner", kOwner},
                            {"vdc_id", 3873}};
  const json own_edge = {{"GI_object", nullptr}, {"base_version", 7},  {"ctrl_version", 8},     {"deploy_ts", nullptr},
                         {"modified", 1700000000}, {"oper_progress", nullptr}, {"oper_status", 3},
                         {"oper_ts", 1704067200}, {"owner", 38703}, {"vdc_id", nullptr}};

  ScopedCapture capture(Level::Debug);
  // Unrestricted: every edge with a VM status, with its VM; an edge without ports has no "ports".
  json all = data_of(call("edge-list", std::nullopt, {.uid = 7}));
  EXPECT_EQ(capture.with_message("edge-list: uid=7").size(), 1u);
  // Membership is checked rather than the whole set, because edges made by other tests of the
  // suite may be listed as well.
  EXPECT_TRUE(all.contains(tenant.edge_id) && all.contains(own.edge_id) && all.contains(other_tenant.edge_id));
  EXPECT_FALSE(all.contains(no_status.edge_id));
  json expected_tenant = tenant_edge;
  expected_tenant["vm_id"] = tenant.vm;
  expected_tenant["ports"] = {{std::to_string(kNetwork), second_entry}};
  EXPECT_EQ(all[tenant.edge_id], expected_tenant);
  json expected_own = own_edge;
  expected_own["vm_id"] = own.vm;
  EXPECT_EQ(all[own.edge_id], expected_own);

  // By port (even false), one entry each; a port of two addresses shows one of them.
  const json by_port = data_of(call("edge-list", json::array({false})));
  EXPECT_EQ(capture.with_message("Using port-based response").size(), 1u);
  const json& ports = by_port[tenant.edge_id]["ports"];
  EXPECT_EQ(keys_of(ports), (std::set<std::string>{std::to_string(first), std::to_string(second)}));
  EXPECT_EQ(ports[std::to_string(second)], second_entry);
  const json& shown = ports[std::to_string(first)]["address"];
  EXPECT_TRUE(shown == "10.38.70.15" || shown == "fd00::15") << shown;
  EXPECT_EQ(ports[std::to_string(first)]["slot"], 1);

  // The second self scope names kOwner, who owns the tenant's edge and the other tenant's. Neither
  // may appear, as only the first scope of that attribute counts.
  ndd::auth::CallerGrants two_selves = scoped(2, 38703);
  two_selves.scopes.push_back({.attr_id = 2, .value = kOwner, .role_id = 38767});
  // Scopes of different attributes add up: the edge owned by 38703 and the edge of vDC 3874 are
  // both listed.
  ndd::auth::CallerGrants self_and_vdc = scoped(2, 38703);
  self_and_vdc.scopes.push_back({.attr_id = 1, .value = 3874, .role_id = 38767});
  const struct Case {
    const char* name;
    ndd::auth::CallerGrants grants;
    std::set<std::string> edges;
  } cases[] = {
      {"a vDC scope", scoped(1, 3873), {tenant.edge_id}},
      {"a vDC without edges", scoped(1, 3875), {}},
      {"a self scope", scoped(2, 38703), {own.edge_id}},
      {"the first of two self scopes", two_selves, {own.edge_id}},
      {"a self scope and a vDC", self_and_vdc, {own.edge_id, other_tenant.edge_id}},
      {"no scope at all", ndd::auth::CallerGrants{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The uid is 38703 in every case, yet the vDC scope doesn't show that user's own edge and
    // empty grants show nothing: reach comes from the grants, not from the uid.
    const json listed = data_of(call("edge-list", json::object(), {.grants = c.grants, .uid = 38703}));
    EXPECT_EQ(keys_of(listed), c.edges);
    for (const auto& [id, edge] : listed.items()) EXPECT_FALSE(edge.contains("vm_id")) << id;
  }
  // The same entry as the unrestricted caller got, less the vm_id.
  json scoped_tenant = tenant_edge;
  scoped_tenant["ports"] = {{std::to_string(kNetwork), second_entry}};
  EXPECT_EQ(data_of(call("edge-list", std::nullopt, {.grants = scoped(1, 3873), .uid = 38702}))[tenant.edge_id],
            scoped_tenant);
}

TEST_F(EdgeViews, EdgeListRefusals) {
  EXPECT_EQ(error_text(call("edge-list", json::object(), {.edge_on = false})),
            "-25030 The edge feature has not been enabled");
  // The method takes at most one position, the port_based flag used above as [false]; a second one
  // is refused while decoding.
  EXPECT_EQ(error_text(call("edge-list", json::array({1, 2}))), "-32602 invalid length 2, expected fewer elements in array");
}

}  // namespace
}  // namespace edge_rules_test
