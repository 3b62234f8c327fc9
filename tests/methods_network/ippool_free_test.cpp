// net-ippool-free through the router: the free IPv4 pool addresses and the IPv6 room of each
// network the caller may see, flat and keyed, and the refusals.
#include <string>

#include <gtest/gtest.h>

#include "methods_network/fixture.hpp"

namespace network_test {
namespace {

// 9386 (made by 9398): ten pool addresses, three held by its ports and one by a port of 9387; a
// /66 with 5 held and 2 reserved. 9387: no name, a /128 with one held. 9388: a /126 with six held.
// 9389 (assigned to vDC 9395): IPv4 only, an empty pool.
class IppoolFree : public NetworkStand {
 protected:
  // This static function hides the base's one, so googletest would not run the base set-up unless
  // it is called here. It comes first, before the suite's own rows go in.
  static void SetUpTestSuite() {
    NetworkStand::SetUpTestSuite();
    exec(R"(
      INSERT INTO management.vdc (id, name) VALUES (9395, 'v9395') ON CONFLICT DO NOTHING;
      INSERT INTO network.network_instance (id, name, net_cidr, net_cidr_v6, creator) VALUES
        (9386, 'n9386', '10.138.6.0/24', 'fd38:6::/66', 9398), (9387, NULL, NULL, 'fd38:7::1/128', NULL),
        (9388, 'n9388', NULL, 'fd38:8::/126', NULL), (9389, 'n9389', '10.138.9.0/24', NULL, NULL) ON CONFLICT DO NOTHING;
      INSERT INTO network.vdc_assignment (network_id, vdc_id) VALUES (9389, 9395) ON CONFLICT DO NOTHING;
      INSERT INTO network.ippool_blockaddr (network_id, an_address)
        SELECT 9386, ('10.138.6.' || n || '/32')::inet FROM generate_series(1, 10) n ON CONFLICT DO NOTHING;
      INSERT INTO network.ippool_port_allocations (port, address, network)
        SELECT 9400 + n, ('10.138.6.' || n)::inet, 9386 FROM generate_series(1, 3) n ON CONFLICT DO NOTHING;
      INSERT INTO network.ippool_port_allocations (port, address, network)
        SELECT 9410 + n, ('fd38:6::' || n)::inet, 9386 FROM generate_series(1, 5) n ON CONFLICT DO NOTHING;
      INSERT INTO network.ippool_port_allocations (port, address, network)
        SELECT 9420 + n, ('fd38:8::' || n)::inet, 9388 FROM generate_series(1, 6) n ON CONFLICT DO NOTHING;
      INSERT INTO network.ippool_port_allocations (port, address, network) VALUES (9430, '10.138.6.4', 9387),
        (9431, 'fd38:7::1', 9387) ON CONFLICT DO NOTHING;
      INSERT INTO network.ippool_reserved_v6 (network_id, an_address) VALUES (9386, 'fd38:6::a/128'),
        (9386, 'fd38:6::b/128') ON CONFLICT DO NOTHING;
    )");
  }
  // The name is a json value so that a network without one can pass null. The counts are 64-bit
  // because the room of a /66 does not fit in 32 bits.
  static json entry(int id, json name, std::int64_t v4, std::int64_t v6) {
    return json{{"network_id", id}, {"network_name", std::move(name)}, {"free_addresses", v4}, {"free_addresses_v6", v6}};
  }
  // The entries of the suite's networks, keyed by id, from either shape.
  static json ours(const json& answer) {
    // The result is keyed by id for both shapes, so one expected object can be compared with
    // either. Networks outside 9386 to 9389 are dropped, since an unrestricted caller may be shown
    // others as well.
    json out = json::object();
    // For an array, items() yields the index as the key, which is why the id is read from the
    // entry and not from the key.
    for (const auto& [key, e] : answer.items())
      if (const int id = e.at("network_id").get<int>(); id >= 9386 && id <= 9389) {
        // In the keyed shape the key must be the entry's own id written as text; in an array the
        // key is a position and means nothing here.
        if (answer.is_object()) EXPECT_EQ(key, std::to_string(id));
        out[std::to_string(id)] = e;
      }
    return out;
  }
};

TEST_F(IppoolFree, CountsWhatIsLeftOfEachNetworkTheCallerSees) {
  // For 9386, ten pool addresses less three held give 7. A /66 leaves 62 host bits, so 2^62 =
  // 4611686018427387904, less 5 held and 2 reserved, gives 4611686018427387897. The single address
  // of 9387's /128 is held, which leaves 0, and a family without a block counts as 0.
  const json all{{"9386", entry(9386, "n9386", 7, 4611686018427387897LL)},
                 {"9387", entry(9387, nullptr, 0, 0)},
                 {"9388", entry(9388, "n9388", 0, 0)},
                 {"9389", entry(9389, "n9389", 0, 0)}};
  // Missing params, an empty object and a null objective give the flat list.
  for (const auto& params : {std::optional<json>(), std::optional<json>(json::object()),
                             std::optional<json>(json{{"objective", nullptr}})}) {
    const json flat = data(call("net-ippool-free", params));
    EXPECT_TRUE(flat.is_array()) << flat.dump();
    EXPECT_EQ(ours(flat), all);
  }
  // What selects the keyed shape is a value that is not null, whatever its truth: false, an empty
  // string and an empty object do it too. In the array form the first position is the objective.
  for (const json& params : {json{{"objective", false}}, json{{"objective", ""}}, json{{"objective", json::object()}},
                             json::array({true})}) {
    const json keyed = data(call("net-ippool-free", params));
    EXPECT_TRUE(keyed.is_object()) << params.dump();
    EXPECT_EQ(ours(keyed), all);
  }
  // A /64 has more room than is counted.
  exec("UPDATE network.network_instance SET net_cidr_v6 = 'fd38:6::/64' WHERE id = 9386");
  // A /64 holds 2^64 addresses, more than a signed 64-bit integer can carry, and -1 is the answer
  // expected in place of a number.
  EXPECT_EQ(ours(data(call("net-ippool-free", std::nullopt))).at("9386").at("free_addresses_v6"), -1);
  // The /66 has to be put back, because the checks below compare 9386 with the count worked out
  // for that prefix.
  exec("UPDATE network.network_instance SET net_cidr_v6 = 'fd38:6::/66' WHERE id = 9386");

  // The answers to scoped callers are compared whole, without ours(), so a network shown beyond
  // the caller's rights fails the test. It also means that other rows must not assign networks to
  // vDC 9395 or name 9398 as creator.
  EXPECT_EQ(data(call("net-ippool-free", json::object(), scoped({9395}))), json::array({all.at("9389")}));
  EXPECT_EQ(data(call("net-ippool-free", json::object(), scoped({}, 9398))), json::array({all.at("9386")}));
  // Tenant and creator rights add up: 9389 comes through vDC 9395 and 9386 through its creator
  // 9398.
  EXPECT_EQ(ours(data(call("net-ippool-free", json{{"objective", 1}}, scoped({9395}, 9398)))),
            (json{{"9386", all.at("9386")}, {"9389", all.at("9389")}}));
  // With neither tenants nor a creator the answer is an empty array, even though the objective
  // asks for the keyed shape.
  EXPECT_EQ(data(call("net-ippool-free", json{{"objective", 1}}, scoped({}))), json::array());
}

TEST_F(IppoolFree, Refusals) {
  // Params may be missing, an object or an array of at most one position, so two positions and a
  // bare number are refused while decoding. The grants are global, which keeps access rules out of
  // these cases.
  const Refusal cases[] = {
      {"two positions", "net-ippool-free", json::array({1, 2}), global_grants(), -32602,
       "invalid length 2, expected fewer elements in array"},
      {"a number", "net-ippool-free", json(5), global_grants(), -32602, "invalid type: integer `5`, expected struct Params"},
  };
  expect_refusals(cases);
}

}  // namespace
}  // namespace network_test
