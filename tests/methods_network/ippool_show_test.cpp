// net-ippool-show through the router: the marks of both pools in both shapes, who may see them and
// the refusals.
#include <string>

#include <gtest/gtest.h>

#include "methods_network/fixture.hpp"

namespace network_test {
namespace {

// Network 9384, made by user 9396 and assigned to vDC 9392: pool 10.138.4.2 and 10.138.4.10 (held
// by a port on hold), 10.138.4.20 held but outside the pool; fd38:4::1 reserved, fd38:4::2 reserved
// and held, fd38:4::3 held.
class IppoolShow : public NetworkStand {
 protected:
  // The base set-up is hidden by this function and has to be called explicitly before the suite
  // adds its rows.
  static void SetUpTestSuite() {
    NetworkStand::SetUpTestSuite();
    // Both pools are inserted out of order, .10 before .2 and ::2 before ::1, so that the order of
    // the answer cannot come from the order of insertion. Port 9388 is on hold, which must not
    // make its address look free.
    exec(R"(
      INSERT INTO management.vdc (id, name) VALUES (9392, 'v9392') ON CONFLICT DO NOTHING;
      INSERT INTO network.network_instance (id, name, net_cidr, net_cidr_v6, creator) VALUES
        (9384, 'n9384', '10.138.4.0/24', 'fd38:4::/64', 9396) ON CONFLICT DO NOTHING;
      INSERT INTO network.vdc_assignment (network_id, vdc_id) VALUES (9384, 9392) ON CONFLICT DO NOTHING;
      INSERT INTO network.ippool_blockaddr (network_id, an_address) VALUES (9384, '10.138.4.10/32'),
        (9384, '10.138.4.2/32') ON CONFLICT DO NOTHING;
      INSERT INTO network.ippool_reserved_v6 (network_id, an_address) VALUES (9384, 'fd38:4::2/128'),
        (9384, 'fd38:4::1/128') ON CONFLICT DO NOTHING;
      INSERT INTO network.ippool_port_allocations (port, address, network, on_hold) VALUES
        (9388, '10.138.4.10', 9384, true), (9389, '10.138.4.20', 9384, false), (9390, 'fd38:4::2', 9384, false),
        (9391, 'fd38:4::3', 9384, false) ON CONFLICT DO NOTHING;
    )");
  }
};

TEST_F(IppoolShow, MarksWhatPortsHoldInBothShapes) {
  EXPECT_EQ(data(call("net-ippool-show", json{{"network_id", 9384}})),
            (json{{"ippool", json::array({{{"10.138.4.2", 0}}, {{"10.138.4.10", 1}}})},
                  {"ippool_v6", json::array({{{"fd38:4::1", 0}}, {{"fd38:4::2", 1}}, {{"fd38:4::3", 1}}})}}));
  // The same marks as above, with one object for a family and the address as key instead of a list
  // of small objects.
  const json grouped{{"ippool", {{"10.138.4.10", 1}, {"10.138.4.2", 0}}},
                     {"ippool_v6", {{"fd38:4::1", 0}, {"fd38:4::2", 1}, {"fd38:4::3", 1}}}};
  // Here the presence of the objective is enough to group, even when it is null, whereas
  // net-ippool-free treats a null objective as missing. The id is passed as a string of digits,
  // which is accepted like the number.
  for (const json& objective : {json(nullptr), json(false), json(1)})
    EXPECT_EQ(data(call("net-ippool-show", json{{"network_id", "9384"}, {"objective", objective}})), grouped)
        << objective.dump();
  // Its vDC and its creator see it; a network nobody made is empty for an unrestricted caller.
  EXPECT_EQ(data(call("net-ippool-show", json{{"network_id", 9384}, {"objective", 1}}, scoped({9392}))), grouped);
  // The caller has no tenants at all, so being the creator, user 9396, is what opens the network.
  EXPECT_EQ(data(call("net-ippool-show", json{{"network_id", 9384}, {"objective", 1}}, scoped({}, 9396))), grouped);
  // 0 is the lowest id the range rule lets through. Both keys are present with empty arrays, so a
  // reader of the answer need not test for them.
  EXPECT_EQ(data(call("net-ippool-show", json{{"network_id", 0}})),
            (json{{"ippool", json::array()}, {"ippool_v6", json::array()}}));
}

TEST_F(IppoolShow, Refusals) {
  // The cases run from the outside in: the params section, the presence of the id, its null, its
  // type, its range and at last the access. 2147483648 is one more than a signed 32-bit integer
  // holds and counts as not numeric, while -1 is numeric and fails on the range instead. For a
  // scoped caller a network that does not exist gives the same -403 as one that belongs to others,
  // so the answer does not reveal which ids exist.
  const Refusal cases[] = {
      {"no params", "net-ippool-show", std::nullopt, global_grants(), -25501, "Params section does not exist"},
      {"an array", "net-ippool-show", json::array({9384}), global_grants(), -25502, "Params section is null"},
      {"a number", "net-ippool-show", json(7), global_grants(), -25502, "Params section is null"},
      {"empty", "net-ippool-show", json::object(), global_grants(), -25503, "network_id param does not exist"},
      {"null id", "net-ippool-show", json{{"network_id", nullptr}}, global_grants(), -25504, "network_id param is null"},
      {"boolean id", "net-ippool-show", json{{"network_id", true}}, global_grants(), -25505,
       "network_id param is not numeric"},
      {"fraction", "net-ippool-show", json{{"network_id", 1.5}}, global_grants(), -25505, "network_id param is not numeric"},
      {"beyond 32 bits", "net-ippool-show", json{{"network_id", 2147483648LL}}, global_grants(), -25505,
       "network_id param is not numeric"},
      {"not digits", "net-ippool-show", json{{"network_id", "12a"}}, global_grants(), -25505,
       "network_id param is not numeric"},
      {"negative", "net-ippool-show", json{{"network_id", -1}}, global_grants(), -32602,
       "network_id: Validation error: range [{\"min\": Number(0.0), \"value\": Number(-1)}]"},
      {"neither tenants nor creator, a network that does not exist", "net-ippool-show", json{{"network_id", 9399}},
       scoped({}), -403, "Access denied"},
      {"a tenant without the network", "net-ippool-show", json{{"network_id", 9384}}, scoped({9391}), -403,
       "Access denied"},
  };
  expect_refusals(cases);
}

}  // namespace
}  // namespace network_test
