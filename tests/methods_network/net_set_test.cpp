// net-set through the router: the name set, kept with its spaces and cleared, who may change it,
// and the refusals.
#include <string>

#include <gtest/gtest.h>

#include "methods_network/fixture.hpp"

namespace network_test {
namespace {

// 9374: made by 9377, assigned to vDC 9375. 9379: no creator.
class NetSet : public NetworkStand {
 protected:
  // The base set-up is called explicitly, since this static function hides it from googletest.
  static void SetUpTestSuite() {
    NetworkStand::SetUpTestSuite();
    // The modified time starts in 2000, far enough back that a change made by net-set is sure to
    // show as later.
    exec(R"(
      INSERT INTO management.vdc (id, name) VALUES (9375, 'v9375') ON CONFLICT DO NOTHING;
      INSERT INTO network.network_instance (id, name, net_cidr, creator, modified) VALUES
        (9374, 'n9374', '10.137.4.0/24', 9377, '2000-01-01 00:00:00+00'),
        (9379, 'n9379', '10.137.9.0/24', NULL, '2000-01-01 00:00:00+00') ON CONFLICT DO NOTHING;
      INSERT INTO network.vdc_assignment (network_id, vdc_id) VALUES (9374, 9375) ON CONFLICT DO NOTHING;
    )");
  }
  // Gives the name and whether the row was changed since the set-up, as in "x|true". The coalesce
  // is needed because joining text with NULL gives NULL in SQL, which would lose the flag too; it
  // also makes a cleared name distinct from an empty one.
  static std::string name(int id) {
    return scalar("SELECT coalesce(name, 'NULL') || '|' || (modified > '2000-01-01 00:00:00+00') FROM "
                  "network.network_instance WHERE id = " + std::to_string(id));
  }
};

TEST_F(NetSet, SetsKeepsAndClearsTheName) {
  // The spaces around the name have to survive, so the value must not be trimmed before it is
  // stored.
  EXPECT_EQ(data(call("net-set", json{{"id", 9374}, {"params", {{"name", " w "}}}})), json::object());
  EXPECT_EQ(name(9374), " w |true");
  // Both levels may be given by position: the id and then the settings, whose first position is
  // the name.
  EXPECT_EQ(data(call("net-set", json::array({9374, json::array({"x"})}))), json::object());
  EXPECT_EQ(name(9374), "x|true");
  for (const json& cleared : {json(nullptr), json("")}) {
    // A name is put back before each round, otherwise the second one would find NULL already there
    // and prove nothing.
    exec("UPDATE network.network_instance SET name = 'back' WHERE id = 9374");
    EXPECT_EQ(data(call("net-set", json::array({9374, {{"name", cleared}}}))), json::object());
    EXPECT_EQ(name(9374), "NULL|true") << cleared.dump();
  }
  // Its tenant and its creator may; an unscoped entry may once the network has a creator.
  EXPECT_EQ(data(call("net-set", json{{"id", 9374}, {"params", {{"name", "t"}}}}, scoped({9375}))), json::object());
  // User 9377 made the network and has no tenants here, so the creator's right is enough without a
  // vDC.
  EXPECT_EQ(data(call("net-set", json{{"id", 9374}, {"params", {{"name", "c"}}}}, scoped({}, 9377))), json::object());
  // User 9999 made neither network and has no tenants, so it is the added global scope entry that
  // opens 9374.
  auto unscoped = scoped({}, 9999);
  unscoped.scopes.push_back({.global = true});
  EXPECT_EQ(data(call("net-set", json{{"id", 9374}, {"params", {{"name", "u"}}}}, unscoped)), json::object());
  // The names t, c and u were set in turn, and the last one has to be what remains.
  EXPECT_EQ(name(9374), "u|true");
}

TEST_F(NetSet, Refusals) {
  auto unscoped = scoped({}, 9999);
  unscoped.scopes.push_back({.global = true});
  // Missing settings and empty settings are told apart: the first fails while decoding, the second
  // with -47305. A name of blanks is refused although an empty one clears the name. Id 0 passes
  // the range rule, so it gets as far as the lookup and is unknown. The last case uses the same
  // grants that may change 9374 and is refused because 9379 has no creator.
  const Refusal cases[] = {
      {"no params", "net-set", std::nullopt, global_grants(), -47301, "No param id"},
      {"empty", "net-set", json::object(), global_grants(), -32602, "missing field `id`"},
      {"no settings", "net-set", json{{"id", 3}}, global_grants(), -32602, "missing field `params`"},
      {"nothing to set", "net-set", json{{"id", 3}, {"params", json::object()}}, global_grants(), -47305,
       "No params has been provided"},
      {"nothing by position", "net-set", json::array({3, json::array()}), global_grants(), -47305,
       "No params has been provided"},
      {"blank name", "net-set", json{{"id", 9374}, {"params", {{"name", " \t "}}}}, global_grants(), -32602,
       "name must not be whitespace-only"},
      {"negative id", "net-set", json{{"id", -1}, {"params", {{"name", "x"}}}}, global_grants(), -32602,
       "id: Validation error: range [{\"min\": Number(0.0), \"value\": Number(-1)}]"},
      {"no such network", "net-set", json{{"id", 0}, {"params", {{"name", "x"}}}}, global_grants(), -47306,
       "Network unknown"},
      {"another tenant", "net-set", json{{"id", 9374}, {"params", {{"name", "x"}}}}, scoped({9376}), -403,
       "Access denied"},
      {"a network without creator", "net-set", json{{"id", 9379}, {"params", {{"name", "x"}}}}, unscoped, -403,
       "Access denied"},
  };
  expect_refusals(cases);
  // A refusal must leave the row alone: the name is the one from the set-up and the modified time
  // still that of 2000.
  EXPECT_EQ(name(9379), "n9379|false");
}

}  // namespace
}  // namespace network_test
