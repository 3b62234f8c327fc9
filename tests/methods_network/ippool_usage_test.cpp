// net-ippool-usage through the router: what VMs' ports hold, flat and nested, as far as each
// caller may see, and the refusals.
#include <string>

#include <gtest/gtest.h>

#include "methods_network/fixture.hpp"

namespace network_test {
namespace {

// Network 9385, made by user 9397: VM 9381 of vDC 9393 holds 10.138.5.5 and fd38:5::5, VM 9382 of
// vDC 9394 holds 10.138.5.6; 10.138.5.7 is held by a port no VM has.
class IppoolUsage : public NetworkStand {
 protected:
  // The base set-up is called by hand because this static function hides it.
  static void SetUpTestSuite() {
    NetworkStand::SetUpTestSuite();
    exec(R"(
      INSERT INTO management.vdc (id, name) VALUES (9393, 'v9393'), (9394, 'v9394') ON CONFLICT DO NOTHING;
      INSERT INTO network.network_instance (id, name, net_cidr, net_cidr_v6, creator) VALUES
        (9385, 'n9385', '10.138.5.0/24', 'fd38:5::/64', 9397) ON CONFLICT DO NOTHING;
      INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool) VALUES
        (9381, 9393, 'vm9381', 1, 1, 1024, 1, 1), (9382, 9394, 'vm9382', 1, 1, 1024, 1, 1) ON CONFLICT DO NOTHING;
      INSERT INTO network.vale_port (id, network_id) VALUES (9392, 9385), (9393, 9385), (9394, 9385), (9395, 9385)
        ON CONFLICT DO NOTHING;
      INSERT INTO vm.vale_port_assignment (machine_id, port_id, slot, on_hold) VALUES (9381, 9392, 1, false),
        (9381, 9393, 2, false), (9382, 9394, 1, false) ON CONFLICT DO NOTHING;
      INSERT INTO network.ippool_port_allocations (port, address, network) VALUES (9392, '10.138.5.5', 9385),
        (9393, 'fd38:5::5', 9385), (9394, '10.138.5.6', 9385), (9395, '10.138.5.7', 9385) ON CONFLICT DO NOTHING;
    )");
  }
  // The entries of network 9385 of a flat answer.
  static json ours(const json& flat) {
    // The order of the answer is kept, so comparing the result also checks the sorting. This reads
    // a flat list; nested answers are picked by their network key instead.
    json out = json::array();
    for (const auto& e : flat)
      if (e.at("network_id") == 9385) out.push_back(e);
    return out;
  }
  // Builds an entry of the flat answer; the network is fixed to 9385 because the suite has no
  // other.
  static json use(int vdc, int vm, const char* address) {
    return json{{"vdc_id", vdc}, {"vm_id", vm}, {"network_id", 9385}, {"address", address}};
  }
};

TEST_F(IppoolUsage, ListsWhatVmsHoldAsFarAsTheCallerSees) {
  // The list is sorted by address and not by VM, with IPv4 before IPv6, so the two entries of VM
  // 9381 stand on either side of that of VM 9382.
  const json all = json::array({use(9393, 9381, "10.138.5.5"), use(9394, 9382, "10.138.5.6"), use(9393, 9381, "fd38:5::5")});
  EXPECT_EQ(ours(data(call("net-ippool-usage", std::nullopt))), all);
  // A null vdc_id means no filter, the same as leaving it out.
  EXPECT_EQ(ours(data(call("net-ippool-usage", json{{"vdc_id", nullptr}}))), all);
  // The tenant may be given as digits in a string. The answer is compared whole, so VMs of vDC
  // 9393 must not hold addresses in other networks.
  EXPECT_EQ(data(call("net-ippool-usage", json{{"vdc_id", "9393"}})),
            json::array({use(9393, 9381, "10.138.5.5"), use(9393, 9381, "fd38:5::5")}));
  EXPECT_EQ(data(call("net-ippool-usage", json{{"vdc_id", 9394}}, scoped({9394}))), json::array({use(9394, 9382, "10.138.5.6")}));
  EXPECT_EQ(ours(data(call("net-ippool-usage", json::object(), scoped({}, 9397)))), all) << "the network's creator";
  // The VM's last address in address order stands for it when nested.
  const json nested{{"9393", {{"9381", "fd38:5::5"}}}, {"9394", {{"9382", "10.138.5.6"}}}};
  for (const json& objective : {json(nullptr), json(false), json(0)})
    EXPECT_EQ(data(call("net-ippool-usage", json{{"objective", objective}})).at("9385"), nested) << objective.dump();

  // What an empty answer looks like depends on why it is empty. A caller with neither tenants nor
  // a creator gets an array although an objective is given, while a tenant outside the caller's
  // scope gives an empty object when nested and an empty array when flat. None of them is an
  // error.
  const struct {
    const char* name;
    json params;
    ndd::auth::CallerGrants grants;
    json expected;
  } nothing[] = {
      {"no tenant and no creator", json{{"objective", 1}}, scoped({}), json::array()},
      {"another tenant", json{{"vdc_id", 9393}}, scoped({9394}), json::array()},
      {"another tenant, nested", json{{"vdc_id", 9393}, {"objective", 1}}, scoped({9394}), json::object()},
  };
  for (const auto& c : nothing) EXPECT_EQ(data(call("net-ippool-usage", c.params, c.grants)), c.expected) << c.name;
}

TEST_F(IppoolUsage, Refusals) {
  // A vector and not a plain array, because the loop below adds a case for each bad value.
  std::vector<Refusal> cases = {
      {"an array", "net-ippool-usage", json::array({1}), global_grants(), -32602, "params must be an object"},
      {"a string", "net-ippool-usage", json("x"), global_grants(), -32602, "params must be an object"},
  };
  // 5.0 is refused although it is whole, since a JSON floating point number is not taken as an id.
  // 2147483648 is the first value past a signed 32-bit integer, and a string has to consist of
  // digits, so the empty one and "-3" fail as well.
  for (const json& bad : {json(-1), json(1.5), json(5.0), json(2147483648LL), json(true), json(""), json("4a"), json("-3")})
    cases.push_back({"bad vdc_id", "net-ippool-usage", json{{"vdc_id", bad}}, global_grants(), -7020,
                     "Bad vdc_id param value"});
  expect_refusals(cases);
}

}  // namespace
}  // namespace network_test
