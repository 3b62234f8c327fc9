// net-list through the router: both shapes, the tenant filter, who sees which network, and the
// refusals.
#include <string>

#include <gtest/gtest.h>

#include "methods_network/fixture.hpp"

namespace network_test {
namespace {

// 9371: every column set, made by 9377, assigned to vDC 9376. 9372: IPv4 only, made by 9378.
// 9373: VLAN 0, assigned to vDC 9375.
class NetList : public NetworkStand {
 protected:
  // The base set-up is hidden by this function, so it is called here before the rows are added.
  static void SetUpTestSuite() {
    NetworkStand::SetUpTestSuite();
    // The three rows cover the ways a column can be read: 9371 has values nearly throughout, 9372
    // has NULL wherever the test can do without a value, and 9373 has VLAN 0, which must be told
    // apart from a VLAN in use. The flags are stored as booleans and the multicast address with
    // its /32, both of which the answer writes differently.
    exec(R"(
      INSERT INTO management.vdc (id, name) VALUES (9375, 'v9375'), (9376, 'v9376') ON CONFLICT DO NOTHING;
      INSERT INTO network.network_instance (id, network_type_id, name, net_cidr, net_cidr_v6, vlan_id, qinq_id, mtu,
        creator, backend, vxlan_multicast_addr, default_gw, default_gw_v6, ext_managed_ippool, gi_object, modified)
        VALUES (9371, 2, 'n9371', '10.137.1.0/24', 'fd37:1::/64', 100, 5, 1500, 9377, 1, NULL, '10.137.1.1',
                'fd37:1::1', true, false, '2040-01-01 00:00:00+00'),
               (9372, NULL, NULL, '10.137.2.0/24', NULL, NULL, NULL, NULL, 9378, NULL, '239.1.1.2/32', NULL, NULL,
                NULL, NULL, NULL),
               (9373, 1, 'n9373', '10.137.3.0/24', NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, false, true, NULL)
        ON CONFLICT DO NOTHING;
      INSERT INTO network.vdc_assignment (network_id, vdc_id) VALUES (9371, 9376), (9373, 9375) ON CONFLICT DO NOTHING;
    )");
  }
  // The suite's networks of a listed answer, in order.
  static json ours(const json& list) {
    // The flat list carries ids as strings, hence the conversion before the range test. The order
    // is kept, and the checks below rely on it when they index the result.
    json out = json::array();
    for (const auto& e : list)
      if (const auto id = std::stoi(e.at("id").get<std::string>()); id >= 9371 && id <= 9373) out.push_back(e);
    return out;
  }
  // Takes the ids as the answer gives them, that is as strings. It returns an array whatever it
  // walks over, so an empty object and an empty list look the same afterwards.
  static json ids(const json& list) {
    json out = json::array();
    for (const auto& e : list) out.push_back(e.at("id"));
    return out;
  }
};

// n9371 was changed in 2040: a time past 2038 is read whole.
TEST_F(NetList, ListsEveryColumnInBothShapes) {
  // The caller is unrestricted and may be shown networks of other suites, so the list is cut down
  // to this suite's before its size is checked.
  const json listed = ours(data(call("net-list", std::nullopt)));
  // An ASSERT and not an EXPECT, because the indexing below would reach past the end of a shorter
  // list.
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  // The id is a string in this shape, and the booleans come out as 1 and 0. The time is in seconds
  // since 1970: the start of 2040 is 2208988800, above the 2147483647 a signed 32-bit integer can
  // hold. With VLAN 100 set there is no vxlan_port.
  EXPECT_EQ(listed[0], (json{{"id", "9371"}, {"network_type_id", 2}, {"name", "n9371"}, {"net_cidr", "10.137.1.0/24"},
                             {"net_cidr_v6", "fd37:1::/64"}, {"vlan_id", 100}, {"qinq_id", 5}, {"mtu", 1500},
                             {"creator", 9377}, {"backend", 1}, {"vxlan_multicast_addr", nullptr}, {"gw", "10.137.1.1"},
                             {"gw_v6", "fd37:1::1"}, {"vxlan_port", nullptr}, {"ext_managed_ippool", 1},
                             {"gi_object", 0}, {"modified", 2208988800}}));
  EXPECT_EQ(listed[1], (json{{"id", "9372"}, {"network_type_id", nullptr}, {"name", nullptr},
                             {"net_cidr", "10.137.2.0/24"}, {"net_cidr_v6", nullptr}, {"vlan_id", nullptr},
                             {"qinq_id", nullptr}, {"mtu", nullptr}, {"creator", 9378}, {"backend", nullptr},
                             {"vxlan_multicast_addr", "239.1.1.2"}, {"gw", nullptr}, {"gw_v6", nullptr},
                             {"vxlan_port", 9009}, {"ext_managed_ippool", nullptr}, {"gi_object", nullptr},
                             {"modified", nullptr}}));
  EXPECT_EQ(listed[2].at("vxlan_port"), 9009) << "VLAN 0 is a VXLAN network";

  // The presence of the objective groups the answer, so null, false and 0 do as well as a true
  // value.
  for (const json& objective : {json(nullptr), json(false), json(0)}) {
    const json grouped = data(call("net-list", json{{"objective", objective}}));
    ASSERT_TRUE(grouped.contains("9371")) << grouped.dump();
    // The grouped entry is not the flat one under a key. Its id is a number, the flag is spelt
    // GI_object, and creator, vxlan_multicast_addr and vxlan_port are left out. Comparing the
    // whole object catches a column added to it by mistake.
    EXPECT_EQ(grouped.at("9371"), (json{{"id", 9371}, {"network_type_id", 2}, {"name", "n9371"},
                                        {"net_cidr", "10.137.1.0/24"}, {"net_cidr_v6", "fd37:1::/64"}, {"vlan_id", 100},
                                        {"qinq_id", 5}, {"mtu", 1500}, {"backend", 1}, {"gw", "10.137.1.1"},
                                        {"gw_v6", "fd37:1::1"}, {"ext_managed_ippool", 1}, {"GI_object", 0},
                                        {"modified", 2208988800}}));
    // 9373 has the flag set to true, so together with the 0 of 9371 both values are covered.
    EXPECT_EQ(grouped.at("9373").at("GI_object"), 1);
  }
}

TEST_F(NetList, WhoSeesWhichNetwork) {
  // The ids are compared without ours(), so a network too many fails a case. In "both", 9372 comes
  // from its creator 9378 and 9373 from vDC 9375. When a vdc_id is given, the creator's networks
  // no longer count: 9376 with creator 9378 gives 9371 and not 9372.
  const struct {
    const char* name;
    json params;
    ndd::auth::CallerGrants grants;
    json expected;  // the ids listed
  } cases[] = {
      {"one tenant, unrestricted", json{{"vdc_id", "9376"}}, global_grants(), json::array({"9371"})},
      {"the caller's tenant", json::object(), scoped({9376}), json::array({"9371"})},
      {"the networks it made", json::object(), scoped({}, 9378), json::array({"9372"})},
      {"both", json::object(), scoped({9375}, 9378), json::array({"9372", "9373"})},
      {"a tenant given drops the creator", json{{"vdc_id", 9376}}, scoped({9376}, 9378), json::array({"9371"})},
      {"a tenant outside the scope", json{{"vdc_id", 9375}}, scoped({9376}), json::array()},
      {"a tenant outside the scope, grouped", json{{"vdc_id", 9375}, {"objective", 1}}, scoped({9376}), json::array()},
      {"neither tenants nor creator", json::object(), scoped({}), json::array()},
  };
  // Because ids() turns an empty object into an empty array, the grouped case here shows that
  // nothing is listed but not in which shape.
  for (const auto& c : cases) EXPECT_EQ(ids(data(call("net-list", c.params, c.grants))), c.expected) << c.name;
  // This answer is compared directly to check the shape: a caller with no rights gets an empty
  // object when an objective is given, unlike in net-ippool-free and net-ippool-usage, where it
  // gets an array.
  EXPECT_EQ(data(call("net-list", json{{"objective", 1}}, scoped({}))), json::object());
}

TEST_F(NetList, Refusals) {
  // The loop below adds cases to the list, so it is a vector.
  std::vector<Refusal> cases = {
      {"an array", "net-list", json::array({1}), global_grants(), -32602, "params must be an object"},
      {"a string", "net-list", json("x"), global_grants(), -32602, "params must be an object"},
  };
  // A tenant id has to be a whole number from 0 that fits in a signed 32-bit integer, or a string
  // of digits. 2147483648 is one too large, and "4a" fails because of its letter. They share one
  // code and message, whatever is wrong with the value.
  for (const json& bad : {json(-1), json(1.5), json(2147483648LL), json(true), json(""), json("4a")})
    cases.push_back({"bad vdc_id", "net-list", json{{"vdc_id", bad}}, global_grants(), -7020, "Bad vdc_id param value"});
  expect_refusals(cases);
}

}  // namespace
}  // namespace network_test
