// The network ports of an edge-create request: what each JSON form reads as, the decoder's texts
// for what it refuses, and the port objects the edge's VM creation request gets from them.
#include <gtest/gtest.h>

#include "methods/edge/edge_port_input.hpp"

namespace edge_port_input_test {
namespace {

namespace me = ndd::methods::edge;
using nlohmann::json;

// Reads an entry and writes it back, so one expected value checks both directions. A refusal
// becomes a text starting with "failed: ", which cannot be mistaken for a port object, and both
// outcomes fit one table.
json read_as_json(const json& entry) {
  auto read = me::read_network_port_input(entry);
  if (!read) return json("failed: " + read.error());
  // A named copy is needed because the span points at the port and must not outlive it.
  const me::NetworkPortInput port = *read;
  return me::edge_port_inputs_to_json(std::span(&port, 1)).front();
}

TEST(EdgePortInput, EntriesReadAsTheirPortObjects) {
  // All nine members are set, so the same object serves as input and as expected output. The -1
  // and -100 show that the reader sets no lower bound on the guard or the limit.
  const json full = {{"address", "10.0.0.5"}, {"address_v6", {"fd00::5", "fd00::6"}}, {"ip_guard", -1},
                     {"mac", "58:9c:fc:00:00:05"}, {"network_id", 12}, {"ratelimit_mbits", -100},
                     {"skip_v4", true}, {"skip_v6", false}, {"slot", 2}};
  // The positions run network, slot, address, MAC, guard, limit, IPv6 list, skip_v4, skip_v6. The
  // last three may be left off, so six are enough. When too few are given the text names the first
  // missing position, not the count: four give "length 5" and none gives "length 1". A skip flag
  // left out reads as false, but null is refused there, while a slot or address takes null as
  // absent. 2147483648 is one more than a 32-bit integer holds.
  const struct Case {
    const char* name;
    json entry;
    json read;
  } cases[] = {
      {"an empty object", json::object(), {{"skip_v4", false}, {"skip_v6", false}}},
      {"every member, negative numbers unchanged", full, full},
      {"other keys passed over", {{"bogus", 1}, {"slot", 0}}, {{"skip_v4", false}, {"skip_v6", false}, {"slot", 0}}},
      {"a network as text with blanks", {{"network_id", " 12 "}},
       {{"network_id", 12}, {"skip_v4", false}, {"skip_v6", false}}},
      {"a network as empty text", {{"network_id", ""}}, {{"skip_v4", false}, {"skip_v6", false}}},
      {"a guard as true", {{"ip_guard", true}}, {{"ip_guard", 1}, {"skip_v4", false}, {"skip_v6", false}}},
      {"an empty IPv6 list", {{"address_v6", json::array()}},
       {{"address_v6", json::array()}, {"skip_v4", false}, {"skip_v6", false}}},
      {"nulls as absent", {{"slot", nullptr}, {"address", nullptr}, {"address_v6", nullptr}},
       {{"skip_v4", false}, {"skip_v6", false}}},
      {"six positions", json::array({nullptr, 1, nullptr, nullptr, nullptr, nullptr}),
       {{"skip_v4", false}, {"skip_v6", false}, {"slot", 1}}},
      {"nine positions", json::array({7, 1, "10.0.0.9", nullptr, false, 5, {"fd00::9"}, false, true}),
       {{"address", "10.0.0.9"}, {"address_v6", {"fd00::9"}}, {"ip_guard", 0}, {"network_id", 7},
        {"ratelimit_mbits", 5}, {"skip_v4", false}, {"skip_v6", true}, {"slot", 1}}},
      {"four positions", json::array({nullptr, 1, nullptr, nullptr}),
       "failed: invalid length 5, expected struct NetworkPortInput with 9 elements"},
      {"no positions", json::array(), "failed: invalid length 1, expected struct NetworkPortInput with 9 elements"},
      {"ten positions", json::array({1, 1, nullptr, nullptr, 1, 1, nullptr, false, false, 1}),
       "failed: invalid length 10, expected fewer elements in array"},
      {"a text", "port", "failed: invalid type: string \"port\", expected struct NetworkPortInput"},
      {"a network with a letter", {{"network_id", "1a"}}, "failed: invalid digit found in string"},
      {"a network of 1.5", {{"network_id", 1.5}}, "failed: expected i32-compatible number"},
      {"a guard as an array", {{"ip_guard", json::array()}}, "failed: expected bool, number or string"},
      {"a skip flag of null", {{"skip_v4", nullptr}}, "failed: invalid type: null, expected a boolean"},
      {"a slot past 32 bits", {{"slot", 2147483648LL}}, "failed: invalid value: integer `2147483648`, expected i32"},
      {"a MAC as a number", {{"mac", 5}}, "failed: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Objects compare by content, so the order in which a case lists its keys does not matter.
    EXPECT_EQ(read_as_json(c.entry), c.read);
  }
}

TEST(EdgePortInput, PortObjectsKeepTheEntriesOrderAndNoneGivesNone) {
  EXPECT_TRUE(me::edge_port_inputs_to_json({}).empty());
  // Network 3 stands before network 1, so sorting the ports by network would fail the checks
  // below.
  const std::vector<me::NetworkPortInput> ports = {{.network_id = 3}, {.slot = 4}, {.network_id = 1}};
  const auto objects = me::edge_port_inputs_to_json(ports);
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[0]["network_id"], 3);
  EXPECT_EQ(objects[1]["slot"], 4);
  // A member without a value is left out of the object; it does not appear as null.
  EXPECT_FALSE(objects[1].contains("network_id"));
  EXPECT_EQ(objects[2]["network_id"], 1);
}

}  // namespace
}  // namespace edge_port_input_test
