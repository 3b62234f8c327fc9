// net-ippool-add and net-ippool-delete through the router: both pools of both families, the
// refusals of both methods, who may edit a network's pool, and an address a port holds.
#include <string>

#include <gtest/gtest.h>

#include "methods_network/fixture.hpp"

namespace network_test {
namespace {

// Network 9381: IPv4 and IPv6 (gateways 10.138.1.1 and fd38:1::1), made by user 9396, 10.138.1.20 and
// fd38:1::20 held by ports.
// 9382: IPv4 only, assigned to vDC 9391. 9383: IPv6 only.
class IppoolEdit : public NetworkStand {
 protected:
  static void SetUpTestSuite() {
    NetworkStand::SetUpTestSuite();
    exec(R"(
      INSERT INTO management.vdc (id, name) VALUES (9391, 'v9391') ON CONFLICT DO NOTHING;
      INSERT INTO network.network_instance (id, name, net_cidr, net_cidr_v6, creator, default_gw, default_gw_v6) VALUES
        (9381, 'n9381', '10.138.1.0/24', 'fd38:1::/64', 9396, '10.138.1.1', 'fd38:1::1'),
        (9382, 'n9382', '10.138.2.0/24', NULL, NULL, NULL, NULL),
        (9383, 'n9383', NULL, 'fd38:3::/64', NULL, NULL, NULL) ON CONFLICT DO NOTHING;
      INSERT INTO network.ippool_reserved_v6 (network_id, an_address) VALUES (9381, 'fd38:1::1/128') ON CONFLICT DO NOTHING;
      INSERT INTO network.vdc_assignment (network_id, vdc_id) VALUES (9382, 9391) ON CONFLICT DO NOTHING;
      INSERT INTO network.ippool_blockaddr (network_id, an_address) VALUES (9381, '10.138.1.20/32') ON CONFLICT DO NOTHING;
      INSERT INTO network.ippool_port_allocations (port, address, network) VALUES (9386, '10.138.1.20', 9381),
        (9387, 'fd38:1::20', 9381) ON CONFLICT DO NOTHING;
    )");
  }
  // Winding the timestamps back before each test makes modified() answer for that test alone,
  // whatever earlier tests changed.
  void SetUp() override {
    NetworkStand::SetUp();
    exec("UPDATE network.network_instance SET modified = '2000-01-01 00:00:00+00' WHERE id IN (9381, 9382, 9383)");
  }
  // Gives PostgreSQL's text for a boolean: "t" once a call has moved the timestamp past the reset
  // value, "f" while it still equals it, as the comparison is strict.
  static std::string modified(int network) {
    return scalar("SELECT modified > '2000-01-01 00:00:00+00' FROM network.network_instance WHERE id = " +
                  std::to_string(network));
  }
  // Counts the rows for one address, as text, so a present address gives "1". The table decides
  // what that means: listed in the pool for ippool_blockaddr, kept out of it for
  // ippool_reserved_v6. Callers write the host prefix, /32 or /128. The arguments go into the SQL
  // unescaped, so pass literals only.
  static std::string in(const char* table, int network, const char* address) {
    return scalar(std::string("SELECT count(*) FROM network.") + table + " WHERE network_id = " + std::to_string(network) +
                  " AND an_address = '" + address + "'");
  }
  // Turns success into 0, so one comparison covers both outcomes. The request id is left empty
  // because only the code is read from the reply.
  static int code(const Routed& out) { return out ? 0 : out.error().to_jsonrpc_response({}).code; }
};

// Follows one address through add, repeated add, delete and repeated delete. The id is sent as a
// number and as the text "9381", and both forms must reach the same network.
TEST_F(IppoolEdit, Ipv4AddListsAndDeleteUnlistsTheAddress) {
  EXPECT_EQ(data(call("net-ippool-add", json{{"network_id", 9381}, {"address", "10.138.1.5"}})), json::object());
  EXPECT_EQ(in("ippool_blockaddr", 9381, "10.138.1.5/32"), "1");
  EXPECT_EQ(modified(9381), "t");

  // The add above has already moved the timestamp. Winding it back lets the next check show that
  // the refused add left it alone, and makes the later "t" the work of the delete.
  exec("UPDATE network.network_instance SET modified = '2000-01-01 00:00:00+00' WHERE id = 9381");
  EXPECT_EQ(code(call("net-ippool-add", json{{"network_id", "9381"}, {"address", "10.138.1.5"}})), -25623);
  EXPECT_EQ(modified(9381), "f") << "a refused add changes nothing";

  EXPECT_EQ(data(call("net-ippool-delete", json{{"network_id", "9381"}, {"address", "10.138.1.5"}})), json::object());
  EXPECT_EQ(in("ippool_blockaddr", 9381, "10.138.1.5/32"), "0");
  EXPECT_EQ(modified(9381), "t");
  // The row is gone by now, so a second delete is refused rather than passing as a harmless
  // repeat.
  EXPECT_EQ(code(call("net-ippool-delete", json{{"network_id", 9381}, {"address", "10.138.1.5"}})), -25724);
}

// The mirror of the IPv4 case: here delete inserts a row and add removes it. The address is
// spelled differently on purpose, as FD38:1::5, fd38:1::5 and fd38:1:0:0::5 all expand to
// fd38:1:0:0:0:0:0:5 and must meet in the same row.
TEST_F(IppoolEdit, Ipv6DeleteReservesAndAddReleasesTheAddress) {
  EXPECT_EQ(data(call("net-ippool-delete", json{{"network_id", 9381}, {"address", "FD38:1::5"}})), json::object());
  EXPECT_EQ(in("ippool_reserved_v6", 9381, "fd38:1::5/128"), "1");
  EXPECT_EQ(code(call("net-ippool-delete", json{{"network_id", 9381}, {"address", "fd38:1::5"}})), -25727);
  EXPECT_EQ(data(call("net-ippool-add", json{{"network_id", 9381}, {"address", "fd38:1:0:0::5"}})), json::object());
  EXPECT_EQ(in("ippool_reserved_v6", 9381, "fd38:1::5/128"), "0");
  // With the reservation released the address is back in the pool, so adding it again is refused,
  // just as a listed IPv4 address is.
  EXPECT_EQ(code(call("net-ippool-add", json{{"network_id", 9381}, {"address", "fd38:1::5"}})), -25626);
}

// Both families answer with the same code here, unlike the duplicate and missing-address refusals.
// The expected counts differ, "1" for IPv4 and "0" for IPv6, but both say that the address is
// still in its pool.
TEST_F(IppoolEdit, AnAddressAPortHoldsStaysInItsPool) {
  const Refusal cases[] = {
      {"IPv4", "net-ippool-delete", json{{"network_id", 9381}, {"address", "10.138.1.20"}}, global_grants(), -25728,
       "The address is allocated to a port"},
      {"IPv6", "net-ippool-delete", json{{"network_id", 9381}, {"address", "fd38:1::20"}}, global_grants(), -25728,
       "The address is allocated to a port"},
  };
  expect_refusals(cases);
  EXPECT_EQ(in("ippool_blockaddr", 9381, "10.138.1.20/32"), "1");
  EXPECT_EQ(in("ippool_reserved_v6", 9381, "fd38:1::20/128"), "0");
  EXPECT_EQ(modified(9381), "f");
}

// The gateway stays out of both pools, whichever way the address is written.
TEST_F(IppoolEdit, TheGatewayIsNeverPutBackIntoThePool) {
  // The two families start from different states. The IPv4 gateway has no row, so an accepted add
  // would insert one; the IPv6 gateway has a reserving row, which an accepted add would remove.
  // FD38:1:0::1 is another spelling of fd38:1::1, so the match has to be on the address and not on
  // its text.
  const Refusal cases[] = {
      {"IPv4", "net-ippool-add", json{{"network_id", 9381}, {"address", "10.138.1.1"}}, global_grants(), -25627,
       "The address is the network's gateway"},
      {"IPv6", "net-ippool-add", json{{"network_id", 9381}, {"address", "FD38:1:0::1"}}, global_grants(), -25627,
       "The address is the network's gateway"},
  };
  expect_refusals(cases);
  EXPECT_EQ(in("ippool_blockaddr", 9381, "10.138.1.1/32"), "0");
  EXPECT_EQ(in("ippool_reserved_v6", 9381, "fd38:1::1/128"), "1");
  EXPECT_EQ(modified(9381), "f");
}

// Either scope is enough alone: vDC 9391 opens network 9382 with no creator given, and creator
// 9396 opens 9381 with no vDC.
TEST_F(IppoolEdit, WhoMayEditThePool) {
  // Through a vDC the network is assigned to, or as the network's creator.
  EXPECT_EQ(data(call("net-ippool-add", json{{"network_id", 9382}, {"address", "10.138.2.7"}}, scoped({9391}))),
            json::object());
  EXPECT_EQ(data(call("net-ippool-delete", json{{"network_id", 9381}, {"address", "fd38:1::99"}}, scoped({}, 9396))),
            json::object());
  EXPECT_EQ(in("ippool_blockaddr", 9382, "10.138.2.7/32"), "1");
  EXPECT_EQ(in("ippool_reserved_v6", 9381, "fd38:1::99/128"), "1");
  // Network 9399 does not exist, yet this caller gets -403 and not the -25620 that a global caller
  // gets for a missing network, so the reply does not reveal which ids are in use. In the other
  // two cases 9381 exists but is not assigned to vDC 9391, and its creator is 9396, not 9397.
  const Refusal cases[] = {
      {"neither tenants nor creator, a network that does not exist", "net-ippool-add",
       json{{"network_id", 9399}, {"address", "10.138.9.1"}}, scoped({}), -403, "Access denied"},
      {"a tenant without the network", "net-ippool-delete", json{{"network_id", 9381}, {"address", "10.138.1.5"}},
       scoped({9391}), -403, "Access denied"},
      {"another user's network", "net-ippool-add", json{{"network_id", 9381}, {"address", "10.138.1.6"}},
       scoped({9391}, 9397), -403, "Access denied"},
  };
  expect_refusals(cases);
}

// The cases run from the shape of the params through the id and the address to the network itself.
// All use global grants, so no access refusal can hide the code under test. Two sit on a boundary:
// 2147483648 is one above the largest signed 32-bit value and counts as not numeric, while 0
// passes the range check and fails only because no such network exists.
TEST_F(IppoolEdit, Refusals) {
  // An id of -1 is numeric but below the minimum of 0, so it gets this message with JSON-RPC's
  // general invalid-params code, the same for both methods.
  const std::string range = "network_id: Validation error: range [{\"min\": Number(0.0), \"value\": Number(-1)}]";
  const struct {
    const char* name;
    std::optional<json> params;
    int add_code;
    // Kept as a column of its own because it cannot be worked out from the add code: -25622 pairs
    // with -25722, but -25624 pairs with -25725.
    int delete_code;
    std::string message;
  } cases[] = {
      {"no params", std::nullopt, -25601, -25701, "Params section does not exist"},
      {"an array", json::array({9381, "10.138.1.5"}), -25602, -25702, "Params section is null"},
      {"a number", json(5), -25602, -25702, "Params section is null"},
      {"empty", json::object(), -25603, -25703, "network_id param does not exist"},
      {"null id", json{{"network_id", nullptr}, {"address", "10.138.1.5"}}, -25604, -25704, "network_id param is null"},
      {"boolean id", json{{"network_id", true}, {"address", "10.138.1.5"}}, -25605, -25705,
       "network_id param is not numeric"},
      {"fraction", json{{"network_id", 1.5}, {"address", "10.138.1.5"}}, -25605, -25705, "network_id param is not numeric"},
      {"beyond 32 bits", json{{"network_id", 2147483648LL}, {"address", "10.138.1.5"}}, -25605, -25705,
       "network_id param is not numeric"},
      {"signed text", json{{"network_id", "+7"}, {"address", "10.138.1.5"}}, -25605, -25705,
       "network_id param is not numeric"},
      {"empty text", json{{"network_id", ""}, {"address", "10.138.1.5"}}, -25605, -25705, "network_id param is not numeric"},
      {"no address", json{{"network_id", 9381}}, -25606, -25706, "address param does not exist"},
      {"null address", json{{"network_id", 9381}, {"address", nullptr}}, -25607, -25707, "address param is null"},
      {"prefix length", json{{"network_id", 9381}, {"address", "10.138.1.5/32"}}, -25608, -25708,
       "address param is not valid"},
      {"empty address", json{{"network_id", 9381}, {"address", ""}}, -25608, -25708, "address param is not valid"},
      {"numeric address", json{{"network_id", 9381}, {"address", 5}}, -25608, -25708, "address param is not valid"},
      {"bracketed", json{{"network_id", 9381}, {"address", "[fd38:1::5]"}}, -25608, -25708, "address param is not valid"},
      {"negative id before any lookup", json{{"network_id", -1}, {"address", "10.138.1.5"}}, -32602, -32602, range},
      {"no such network", json{{"network_id", 0}, {"address", "10.138.1.5"}}, -25620, -25720, "The network does not exist"},
      {"no IPv6 CIDR", json{{"network_id", 9382}, {"address", "fd38:1::5"}}, -25625, -25726,
       "The network does not support IPv6"},
      {"no IPv4 CIDR", json{{"network_id", 9383}, {"address", "10.138.1.5"}}, -25624, -25725,
       "The network does not support IPv4"},
      {"outside the CIDR", json{{"network_id", 9381}, {"address", "10.138.2.5"}}, -25622, -25722,
       "The address 10.138.2.5 doesn't match network cidr 10.138.1.0/24"},
      {"outside the IPv6 CIDR", json{{"network_id", 9381}, {"address", "fd38:2::5"}}, -25622, -25722,
       "The address fd38:2::5 doesn't match network cidr fd38:1::/64"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"net-ippool-add", "net-ippool-delete"}) {
      SCOPED_TRACE(std::string(c.name) + " " + method);
      // The request is held by reference because its id is needed again after routing, to build
      // the reply.
      const auto& r = nivaro_test::kept_request(method, c.params);
      auto out = nivaro_test::route_as(r, global_grants(), {services(), stores(), client().queue(), 1});
      // This assertion sits in the test body, so one accepted call ends the whole test, including
      // the null-params loop below.
      ASSERT_FALSE(out) << out->result->dump();
      const auto reply = out.error().to_jsonrpc_response(r.id);
      // The method is a plain char pointer; wrapping it in std::string compares the text instead
      // of the pointers.
      EXPECT_EQ(reply.code, std::string(method) == "net-ippool-add" ? c.add_code : c.delete_code);
      EXPECT_EQ(reply.message, c.message);
    }
  }
  // Params given as JSON null.
  for (const auto& [method, expected] : {std::pair{"net-ippool-add", -25602}, std::pair{"net-ippool-delete", -25702}}) {
    // Being static, the vector keeps its requests alive after the loop and the test end. A
    // push_back may move earlier elements, so each turn works only on kept.back().
    static std::vector<ndd::jsonrpc::JsonRpcRequest> kept;
    kept.push_back(ndd::jsonrpc::JsonRpcRequest::create(method, std::nullopt));
    // Without this flag the request would look like one that has no params, which the table above
    // expects to be answered with -25601 or -25701. The flag marks params as present but null,
    // which shares its codes with an array or a number.
    kept.back().params_null = true;
    auto out = nivaro_test::route_as(kept.back(), global_grants(), {services(), stores(), client().queue(), 1});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_jsonrpc_response(kept.back().id).code, expected) << method;
  }
  // Covers every refusal above that names network 9381: none of them may move its timestamp.
  EXPECT_EQ(modified(9381), "f");
}

}  // namespace
}  // namespace network_test
