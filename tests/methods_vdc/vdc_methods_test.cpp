// vdc-create, vdc-set, vdc-network-addr-limit, vdc-list, vdc-roles, vdc-networks,
// vdc-assign-network and vdc-deassign-network through the router: each main path against the
// database, and their refusals.
#include <string>

#include <gtest/gtest.h>

#include "methods_vdc/vdc_fixture.hpp"

namespace tenant_test {
namespace {

// Drives the vDC methods through the router against rows seeded once for the suite. Each test
// sends calls with `call`, reads the reply with `data` and then checks the stored row with SQL,
// while refusals go as tables to `expect_refusals`. The tests share the seed, so a change made by
// one is visible to those after it; rows that would disturb another test are deleted at the end of
// the test that made them.
class TenantMethods : public TenantStand {
 protected:
  // The base stand has to be up first, since `exec` needs the migrated databases. GoogleTest runs
  // this once for the suite, not before each test, so the rows are not seeded again between tests.
  static void SetUpTestSuite() {
    TenantStand::SetUpTestSuite();
    // Rows come before those that name their ids. User 4781 holds role 4790 only for vDC 4701 and
    // user 4782 only for 4702, while 4783 holds role 4791 with no scope. Networks 4713, 4714 and
    // 4715 have creators 0, NULL and -3 for the refusal cases. The dataset's own vdc is NULL, so
    // its 128849018880 bytes (120 * 1024^3) reach vDC 4703 only through the disk of VM 4722.
    exec(R"(
      INSERT INTO management.vdc (id, name, description, quota_ram_gb, quota_space_gb, quota_cpu_cores)
        VALUES (4701, 'alpha', 'a', 8, 200, 4), (4702, 'beta', NULL, NULL, NULL, 0), (4703, 'gamma', NULL, 0, 5, NULL)
        ON CONFLICT DO NOTHING;
      INSERT INTO management.a_role (id, name) VALUES (4790, 'tenant admin'), (4791, 'cluster op');
      INSERT INTO management.role_scopes (role_id, attr_id) VALUES (4790, 1);
      INSERT INTO management.an_user (id, name, active) VALUES (4781, 'u4781', true), (4782, 'u4782', true),
        (4783, 'u4783', true);
      INSERT INTO management.user_role (user_id, role_id) VALUES (4781, 4790), (4782, 4790), (4783, 4791);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES
        (4781, 4790, 1, 4701), (4782, 4790, 1, 4702);
      INSERT INTO network.network_instance (id, name, net_cidr, vlan_id, creator, mtu) VALUES
        (4711, 'n4711', '10.47.11.0/24', NULL, 4781, 1500), (4712, 'n4712', '10.47.12.0/24', 100, 4783, NULL),
        (4713, 'n4713', '10.47.13.0/24', 0, 0, NULL), (4714, 'n4714', '10.47.14.0/24', NULL, NULL, NULL),
        (4715, 'n4715', '10.47.15.0/24', NULL, -3, NULL);
      -- A VM of vDC 4701 with a port on network 4711, and one of another vDC on the same network.
      INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool) VALUES
        (4721, 4701, 'vm4721', 1, 1, 1024, 1, 1), (4722, 4703, 'vm4722', 1, 1, 1024, 1, 1);
      INSERT INTO network.vale_port (id, network_id) VALUES (4731, 4711), (4732, 4711);
      INSERT INTO vm.vale_port_assignment (machine_id, port_id, slot, on_hold) VALUES (4721, 4731, 5, true),
        (4722, 4732, 5, false);
      -- 120 GiB of disks in vDC 4703.
      INSERT INTO storage.dataset (guid, name, pool, volsize, vdc) VALUES (94722, 'p/d4722', 1, 128849018880, NULL);
      INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES (4722, 94722, 0);
    )");
  }
};

TEST_F(TenantMethods, CreateStoresTheRowAndAnswersItsId) {
  // Mixes the accepted forms of a quota: text with blanks around it becomes 16, empty text becomes
  // NULL, a negative number is kept, and the rates come as text or as a number. The unknown key is
  // ignored rather than refused.
  const json made = data(call("vdc-create", json{{"name", "delta"},
                                                 {"description", nullptr},
                                                 {"quota_ram_gb", " 16 "},
                                                 {"quota_space_gb", ""},
                                                 {"quota_cpu_cores", -5},
                                                 {"quota_oversubscription_rate_ram", "1.5"},
                                                 {"quota_oversubscription_rate_cpu_ghz", 2},
                                                 {"unknown", true}}));
  ASSERT_EQ(made.size(), 1u);
  const std::string id = std::to_string(made.at("vdc_id").get<int>());
  // `concat_ws` skips NULL arguments, which would shift the later values unnoticed, so the columns
  // expected to be NULL are turned into the word 'null'. The last value shows that a new row has
  // equal creation and change times.
  EXPECT_EQ(scalar("SELECT concat_ws('|', name, coalesce(description, 'null'), quota_ram_gb, coalesce(quota_space_gb::text, "
                   "'null'), quota_cpu_cores, quota_oversubscription_rate_ram, quota_oversubscription_rate_cpu_ghz, "
                   "created = modified) FROM management.vdc WHERE id = " + id),
            "delta|null|16|null|-5|1.5|2|t");

  // By position, all twelve; 255 characters outside ASCII are 255 characters.
  std::string name;
  // Each step adds one character of two UTF-8 bytes, so the name is 510 bytes but 255 characters
  // long. A limit counted in bytes would refuse it.
  for (int i = 0; i < 255; ++i) name += "\xc3\xa9";
  // The description sits exactly at its limit of 1024. Name, description and the ten nulls pushed
  // next make the twelve positions the method expects.
  json all = json::array({name, std::string(1024, 'd')});
  for (int i = 0; i < 10; ++i) all.push_back(nullptr);
  EXPECT_TRUE(data(call("vdc-create", all)).contains("vdc_id"));
}

TEST_F(TenantMethods, CreateRefusals) {
  const std::string n256(256, 'n');
  // One name and ten nulls, one short of twelve: trailing positions can't be left out, even when
  // they would be null.
  json eleven = json::array({"x"});
  for (int i = 0; i < 10; ++i) eleven.push_back(nullptr);
  // Missing and null params get the method's own code -2002, while params that fail to decode or
  // validate get -32602. 16.0 is refused though it is a whole number. When two fields fail
  // validation, one message carries both, a line for each, name first.
  const Refusal cases[] = {
      {"absent params", "vdc-create", std::nullopt, global_grants(), -2002, "No params at all"},
      {"null params", "vdc-create", json(nullptr), global_grants(), -2002, "No params at all"},
      {"no name", "vdc-create", json::object(), global_grants(), -32602, "missing field `name`"},
      {"a float quota", "vdc-create", json{{"name", "x"}, {"quota_ram_gb", 16.0}}, global_grants(), -32602,
       "expected i32-compatible number"},
      {"a boolean quota", "vdc-create", json{{"name", "x"}, {"quota_ram_gb", true}}, global_grants(), -32602,
       "expected number or string"},
      {"eleven positions", "vdc-create", eleven, global_grants(), -32602,
       "invalid length 11, expected struct Params with 12 elements"},
      {"empty name and long description", "vdc-create", json{{"name", ""}, {"description", std::string(1025, 'd')}},
       global_grants(), -32602,
       "name: Validation error: length [{\"max\": Number(255), \"min\": Number(1), \"value\": String(\"\")}]\n"
       "description: Validation error: length [{\"max\": Number(1024), \"value\": String(\"" + std::string(1025, 'd') +
           "\")}]"},
      {"256 characters", "vdc-create", json{{"name", n256}}, global_grants(), -32602,
       "name: Validation error: length [{\"max\": Number(255), \"min\": Number(1), \"value\": String(\"" + n256 + "\")}]"},
  };
  // Code and message are compared exactly. A wrong code or message lets the table go on, but a
  // call that unexpectedly succeeds ends it, so the cases after that one are not run.
  expect_refusals(cases);
}

TEST_F(TenantMethods, SetWritesGivenFieldsAndChecksTheSpaceInUse) {
  // 120 is exactly the space in use in vDC 4703, so this shows that a quota equal to the use is
  // accepted; 119 is refused in `SetRefusals`. The seeded quota of 5 was already below the use.
  EXPECT_EQ(data(call("vdc-set", json{{"id", 4703}, {"vdc_params", {{"name", " g "}, {"description", nullptr},
                                                                    {"quota_space_gb", 120},
                                                                    {"quota_oversubscription_rate_ram", 2}}}})),
            json::object());
  // The name keeps its blanks, so it is stored as given. `quota_ram_gb` was not in the call and
  // still holds the seeded 0, and the change time has moved past the creation time.
  EXPECT_EQ(scalar("SELECT concat_ws('|', name, coalesce(description, 'null'), quota_space_gb, "
                   "quota_oversubscription_rate_ram, quota_ram_gb, modified > created) FROM management.vdc WHERE id = 4703"),
            " g |null|120|2|0|t");
  // Null clears without looking at the use; an id without a row changes nothing and still answers.
  EXPECT_EQ(data(call("vdc-set", json{{"id", 4703}, {"vdc_params", {{"quota_space_gb", nullptr}}}})), json::object());
  EXPECT_EQ(scalar("SELECT quota_space_gb IS NULL FROM management.vdc WHERE id = 4703"), "t");
  EXPECT_EQ(data(call("vdc-set", json{{"id", 4799}, {"vdc_params", {{"quota_space_gb", 1}}}})), json::object());
  // A caller limited to vDC 4701 may change it.
  EXPECT_EQ(data(call("vdc-set", json{{"id", 4701}, {"vdc_params", json::array({"alpha2"})}}, vdc_grants({4701}))),
            json::object());
  // The params came as an array of one element, so `vdc_params` may be given by position and may
  // stop after the name.
  EXPECT_EQ(scalar("SELECT name FROM management.vdc WHERE id = 4701"), "alpha2");
}

TEST_F(TenantMethods, SetRefusals) {
  // The cases also fix the order of checks: the same empty `vdc_params` for vDC 4702 give -403 to
  // a caller limited to 4701, but -3305 to an unrestricted one. Unlike vdc-create, a quota given
  // as text is refused here. A name of blanks counts as empty, yet the length limit counts the
  // blanks: one space and 64 letters make 65.
  const Refusal cases[] = {
      {"absent params", "vdc-set", std::nullopt, global_grants(), -3301, "No param id"},
      {"null vdc_params", "vdc-set", json{{"id", 4703}, {"vdc_params", nullptr}}, global_grants(), -32602,
       "invalid type: null, expected struct VdcParams"},
      {"a quota as text", "vdc-set", json{{"id", 4703}, {"vdc_params", {{"quota_ram_gb", "16"}}}}, global_grants(),
       -32602, "invalid type: string \"16\", expected i32"},
      {"negative id", "vdc-set", json{{"id", -1}, {"vdc_params", {{"name", "x"}}}}, global_grants(), -32602,
       "id: Validation error: range [{\"min\": Number(0.0), \"value\": Number(-1)}]"},
      {"blank name", "vdc-set", json{{"id", 4703}, {"vdc_params", {{"name", "   "}}}}, global_grants(), -3306,
       "VDC name must not be null or empty"},
      {"null name", "vdc-set", json{{"id", 4703}, {"vdc_params", {{"name", nullptr}}}}, global_grants(), -3306,
       "VDC name must not be null or empty"},
      {"65 characters", "vdc-set", json{{"id", 4703}, {"vdc_params", {{"name", " " + std::string(64, 'n')}}}},
       global_grants(), -3307, "VDC name must not exceed 64 characters"},
      {"513 characters", "vdc-set", json{{"id", 4703}, {"vdc_params", {{"description", std::string(513, 'd')}}}},
       global_grants(), -3308, "VDC description must not exceed 512 characters"},
      {"another vDC, before the empty params", "vdc-set", json{{"id", 4702}, {"vdc_params", json::object()}},
       vdc_grants({4701}), -403, "Access denied"},
      {"nothing to set", "vdc-set", json{{"id", 4702}, {"vdc_params", json::object()}}, global_grants(), -3305,
       "No vdc_params has been provided"},
      {"below the space in use", "vdc-set", json{{"id", 4703}, {"vdc_params", {{"quota_space_gb", 119}}}},
       global_grants(), -3309, "VDC space quota 119 GB is below the used space 120 GB"},
  };
  expect_refusals(cases);
  // The refused calls on vDC 4702 left its row alone. `AssignListAndDeassignANetwork` also expects
  // this name in its listing.
  EXPECT_EQ(scalar("SELECT name FROM management.vdc WHERE id = 4702"), "beta");
}

TEST_F(TenantMethods, AddressLimitSetsAndClearsTheAssignmentsLimit) {
  // The row is put in directly, so this test does not depend on vdc-assign-network.
  exec("INSERT INTO network.vdc_assignment (network_id, vdc_id) VALUES (4712, 4702)");
  // 0 is a limit of its own and is stored as 0; only null takes the limit away, as the next call
  // shows.
  EXPECT_EQ(data(call("vdc-network-addr-limit", json{{"vdc_id", 4702}, {"network_id", 4712}, {"addr_limit", 0}})),
            json::object());
  EXPECT_EQ(scalar("SELECT addr_limit FROM network.vdc_assignment WHERE network_id = 4712 AND vdc_id = 4702"), "0");
  EXPECT_EQ(data(call("vdc-network-addr-limit", json{{"vdc_id", 4702}, {"network_id", 4712}, {"addr_limit", nullptr}},
                      vdc_grants({4702}))),
            json::object());
  EXPECT_EQ(scalar("SELECT addr_limit IS NULL FROM network.vdc_assignment WHERE network_id = 4712 AND vdc_id = 4702"),
            "t");

  // Earlier tests may have changed vDC 4701 already. Making the two times equal means that
  // `modified > created` after the refusals can come only from the calls below.
  exec("UPDATE management.vdc SET modified = created WHERE id = 4701");
  // With both ids negative, vdc_id is the one reported. A missing `addr_limit` has its own code
  // -23020, while a missing `vdc_id` is a plain decoding error. Text is judged in two ways: blank
  // text is a bad limit (-23022), but "10" is a wrong type (-32602).
  const Refusal cases[] = {
      {"absent", "vdc-network-addr-limit", std::nullopt, global_grants(), -23001, "No params at all"},
      // The envelope reads a null params as none.
      {"null", "vdc-network-addr-limit", json(nullptr), global_grants(), -23001, "No params at all"},
      {"number", "vdc-network-addr-limit", json(5), global_grants(), -23002, "Empty params"},
      {"array", "vdc-network-addr-limit", json::array({1, 2, 3}), global_grants(), -23002, "Empty params"},
      {"no limit", "vdc-network-addr-limit", json{{"vdc_id", 4701}, {"network_id", 4712}}, global_grants(), -23020,
       "No param addr_limit"},
      {"blank limit", "vdc-network-addr-limit", json{{"vdc_id", 4701}, {"network_id", 4712}, {"addr_limit", "  "}},
       global_grants(), -23022, "Bad addr_limit"},
      {"limit as text", "vdc-network-addr-limit", json{{"vdc_id", 4701}, {"network_id", 4712}, {"addr_limit", "10"}},
       global_grants(), -32602, "invalid type: string \"10\", expected i32"},
      {"negative limit", "vdc-network-addr-limit", json{{"vdc_id", 4701}, {"network_id", 4712}, {"addr_limit", -1}},
       global_grants(), -23022, "Bad addr_limit"},
      {"both ids negative", "vdc-network-addr-limit", json{{"vdc_id", -1}, {"network_id", -1}, {"addr_limit", 1}},
       global_grants(), -23005, "Bad vdc_id param value"},
      {"network negative", "vdc-network-addr-limit", json{{"vdc_id", 1}, {"network_id", -1}, {"addr_limit", 1}},
       global_grants(), -23012, "Bad network_id param value"},
      {"no vdc_id", "vdc-network-addr-limit", json{{"network_id", 1}, {"addr_limit", 1}}, global_grants(), -32602,
       "missing field `vdc_id`"},
      {"another vDC", "vdc-network-addr-limit", json{{"vdc_id", 4702}, {"network_id", 4712}, {"addr_limit", 1}},
       vdc_grants({4701}), -403, "Access denied"},
      {"not assigned", "vdc-network-addr-limit", json{{"vdc_id", 4701}, {"network_id", 4712}, {"addr_limit", 1}},
       global_grants(), -23030, "network_id==4712 has not been assigned to vdc_id==4701, so limit can't be set"},
  };
  expect_refusals(cases);
  // The refused call still moved the vDC's time forward.
  EXPECT_EQ(scalar("SELECT modified > created FROM management.vdc WHERE id = 4701"), "t");
  // Takes the assignment out again, as the later network tests read and write the same table.
  exec("DELETE FROM network.vdc_assignment WHERE network_id = 4712 AND vdc_id = 4702");
}

TEST_F(TenantMethods, ListShowsTheCallersVdcsWithUsage) {
  // The administrator's unscoped role is his lowest one; vDC 1 is never listed.
  const json all = data(call("vdc-list", std::nullopt));
  ASSERT_TRUE(all.is_array());
  // Set when vDC 4703 turns up. Without it the loop would pass on a list that lacks that vDC, as
  // its checks would never run.
  bool gamma = false;
  for (const auto& v : all) {
    EXPECT_NE(v.at("id"), 1);
    // An entry has the same 25 fields whether or not its quotas are set; values that don't apply
    // are null instead of missing.
    EXPECT_EQ(v.size(), 25u) << v.dump();
    if (v.at("id") == 4703) {
      gamma = true;
      EXPECT_EQ(v.at("vms_total"), 1);
      // The 120 GiB disk of VM 4722 counts for the VM's vDC, although the dataset row itself names
      // none.
      EXPECT_EQ(v.at("space_gb_used"), 120);
      EXPECT_EQ(v.at("ram_quota_usage"), nullptr);  // quota 0
      // The core quota of vDC 4703 is NULL, and like the RAM quota of 0 it yields no usage figure.
      EXPECT_EQ(v.at("cpu_cores_quota_usage"), nullptr);
    }
  }
  EXPECT_TRUE(gamma);
  // A scoped caller sees his vDC once, with his role, keyed by id with `objective`; a scope naming
  // a vDC that is gone shows nothing.
  exec("INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (4781, 4790, 1, 4798)");
  // The presence of `objective` is enough to get an object keyed by id: its value here is false.
  // The user id matters too, as the role shown comes from the rows of user 4781.
  const json keyed = data(call("vdc-list", json{{"objective", false}}, vdc_grants({4701}), 4781));
  ASSERT_TRUE(keyed.is_object());
  ASSERT_EQ(keyed.size(), 1u) << keyed.dump();
  EXPECT_EQ(keyed.at("4701").at("role_id"), 4790);
  EXPECT_EQ(keyed.at("4701").at("role_name"), "tenant admin");
  // An empty array of params is accepted, and a caller with no vDCs gets an empty list rather than
  // a refusal.
  EXPECT_EQ(data(call("vdc-list", json::array(), vdc_grants({}), 4783)), json::array());
  const Refusal cases[] = {{"two positions", "vdc-list", json::array({1, 2}), global_grants(), -32602,
                            "invalid length 2, expected fewer elements in array"}};
  expect_refusals(cases);
}

TEST_F(TenantMethods, RolesMapsUsersToTheirRolesInTheVdc) {
  const json roles = data(call("vdc-roles", json{{"id", 4701}}));
  EXPECT_EQ(roles.at("4781"), json::array({4790}));
  EXPECT_EQ(roles.at("4783"), json::array({4791}));  // a role without the vDC scope counts everywhere
  // User 4782 holds the same role as 4781, but scoped to vDC 4702, so he is left out here and
  // appears in the next call.
  EXPECT_FALSE(roles.contains("4782"));
  EXPECT_EQ(data(call("vdc-roles", json::array({4702}))).at("4782"), json::array({4790}));
  // Only a caller without vDC limits may ask, so the scope that opens vdc-set for vDC 4701 doesn't
  // help here. An empty array is refused, unlike in vdc-list, because the id is required.
  const Refusal cases[] = {
      {"scoped caller, even in his vDC", "vdc-roles", json{{"id", 4701}}, vdc_grants({4701}), -403, "Access denied"},
      {"negative id", "vdc-roles", json{{"id", -1}}, global_grants(), -32602,
       "id: Validation error: range [{\"min\": Number(0.0), \"value\": Number(-1)}]"},
      {"empty array", "vdc-roles", json::array(), global_grants(), -32602,
       "invalid length 0, expected struct Params with 1 element"},
  };
  expect_refusals(cases);
}

TEST_F(TenantMethods, AssignListAndDeassignANetwork) {
  // Assigned by position; listed with its settings; the second assignment is the key's violation.
  EXPECT_EQ(data(call("vdc-assign-network", json::array({4702, 4711}))), json::object());
  EXPECT_EQ(data(call("vdc-assign-network", json{{"vdc_id", 4703}, {"network_id", 4712}})), json::object());
  EXPECT_EQ(scalar("SELECT addr_limit IS NULL FROM network.vdc_assignment WHERE network_id = 4711 AND vdc_id = 4702"),
            "t");
  // Called directly instead of through a `Refusal` table, since only the code is checked and not
  // the message.
  const auto twice = call("vdc-assign-network", json{{"vdc_id", 4702}, {"network_id", 4711}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_jsonrpc_response(std::nullopt).code, -2109);

  const json networks = data(call("vdc-networks", std::nullopt));
  ASSERT_TRUE(networks.contains("4702")) << networks.dump();
  // The vDC's name stands in the same object as its networks, which are keyed by id, so a reader
  // of the reply must tell `name` from the network keys.
  EXPECT_EQ(networks.at("4702").at("name"), "beta");
  // The whole object is compared, so a field added to or dropped from the reply fails here.
  // Network 4711 has no VLAN and shows port 9009; network 4712, with VLAN 100, shows null below.
  EXPECT_EQ(networks.at("4702").at("4711"),
            (json{{"id", 4711}, {"network_type_id", nullptr}, {"name", "n4711"}, {"net_cidr", "10.47.11.0/24"},
                  {"vlan_id", nullptr}, {"qinq_id", nullptr}, {"mtu", 1500}, {"creator", 4781}, {"backend", nullptr},
                  {"vxlan_multicast_addr", nullptr}, {"vxlan_port", 9009}, {"addr_limit", nullptr}}));
  EXPECT_EQ(networks.at("4703").at("4712").at("vxlan_port"), nullptr);
  // A caller of vDC 4701 who made network 4711 sees it in vDC 4702 too, and nothing else there.
  const json own = data(call("vdc-networks", json::object(), vdc_grants({4701}), 4781));
  // vDC 4703 is absent because its only network, 4712, was made by user 4783, and vDC 4701 has no
  // network assigned yet.
  EXPECT_EQ(own.size(), 1u) << own.dump();
  EXPECT_TRUE(own.at("4702").contains("4711"));

  // A VM port of another vDC does not hold the network; one of the vDC's own (held or not) does.
  EXPECT_EQ(data(call("vdc-deassign-network", json{{"vdc_id", 4702}, {"network_id", 4711}})), json::object());
  EXPECT_EQ(count("network.vdc_assignment WHERE network_id = 4711 AND vdc_id = 4702"), 0);
  exec("INSERT INTO network.vdc_assignment (network_id, vdc_id) VALUES (4711, 4701)");
  // Network 4711 has two ports on VMs, but the count is 1: port 4731 belongs to a VM of vDC 4701,
  // port 4732 to one of vDC 4703. The second case names the pair deassigned above, so its row is
  // already gone.
  const Refusal cases[] = {
      {"a held port of the vDC's VM", "vdc-deassign-network", json{{"vdc_id", 4701}, {"network_id", 4711}},
       global_grants(), -2206, "There are 1 ports assigned to VMs"},
      {"not assigned", "vdc-deassign-network", json{{"vdc_id", 4702}, {"network_id", 4711}}, global_grants(), -2207,
       "Error upon network ID==4711 deassignment from vDC ID==4702"},
  };
  expect_refusals(cases);
  // The refused deassignment must leave the row in place.
  EXPECT_EQ(count("network.vdc_assignment WHERE network_id = 4711 AND vdc_id = 4701"), 1);
  // If the pair of 4701 and 4711 stayed, the assignment that ends `AssignmentRefusals` would break
  // the key.
  exec("DELETE FROM network.vdc_assignment WHERE vdc_id IN (4701, 4703)");
}

TEST_F(TenantMethods, AssignmentRefusals) {
  for (const char* method : {"vdc-assign-network", "vdc-deassign-network"}) {
    const bool assign = std::string(method) == "vdc-assign-network";
    // Codes that keep the same offset in both methods are written from this base: `base - 21` is
    // -2121 for assigning and -2221 for deassigning. The others are spelled out for each method.
    const int base = assign ? -2100 : -2200;
    // `nlohmann::json` keeps object keys sorted, so `network_id` is read before `vdc_id` and its
    // boolean is the error reported. The vDC access check comes before the network lookup, so a
    // network that doesn't exist still gives -403. Network 4713 has a row, but creator 0 makes it
    // count as missing. None of these networks is assigned to vDC 4701, yet deassigning reports
    // the network's fault first.
    const Refusal cases[] = {
        {"null params", method, json(nullptr), global_grants(), assign ? -2102 : -2203, "No params at all"},
        {"empty object", method, json::object(), global_grants(), -32602, "missing field `vdc_id`"},
        {"both wrong: the smaller name is reported", method, json{{"vdc_id", "x"}, {"network_id", true}},
         global_grants(), -32602, "invalid type: boolean `true`, expected i32"},
        {"three positions", method, json::array({1, 2, 3}), global_grants(), -32602,
         "invalid length 3, expected fewer elements in array"},
        {"one position", method, json::array({1}), global_grants(), -32602,
         "invalid length 1, expected struct Params with 2 elements"},
        {"both negative", method, json{{"vdc_id", -1}, {"network_id", -1}}, global_grants(), base - 21,
         "Bad vdc_id param value"},
        {"network negative", method, json{{"vdc_id", 0}, {"network_id", -1}}, global_grants(), base - 22,
         "Bad network_id param value"},
        {"another vDC, before the network is read", method, json{{"vdc_id", 4702}, {"network_id", 999999}},
         vdc_grants({4701}), -403, "Access denied"},
        {"no such network", method, json{{"vdc_id", 4701}, {"network_id", 999999}}, global_grants(), base - 20,
         "Network id 999999 does not exist"},
        {"creator 0", method, json{{"vdc_id", 4701}, {"network_id", 4713}}, global_grants(), base - 20,
         "Network id 4713 does not exist"},
        {"creator null", method, json{{"vdc_id", 4701}, {"network_id", 4714}}, global_grants(),
         assign ? -2107 : -2217, "Unknown creator of network id 4714"},
        {"creator negative", method, json{{"vdc_id", 4701}, {"network_id", 4715}}, global_grants(),
         assign ? -2107 : -2217, "Unknown creator of network id 4715"},
        {"someone else's network", method, json{{"vdc_id", 4701}, {"network_id", 4712}}, vdc_grants({4701}, 4781),
         assign ? -2108 : -2218, "You ain't the creator of network id 4712"},
    };
    // Both passes use the same case names, so the method is added to the trace to tell their
    // failures apart.
    SCOPED_TRACE(method);
    expect_refusals(cases);
  }
  // The caller's own network he may assign in his vDC.
  EXPECT_EQ(data(call("vdc-assign-network", json{{"vdc_id", 4701}, {"network_id", 4711}}, vdc_grants({4701}, 4781))),
            json::object());
  // Removes the row made by the successful assignment just above, so the shared table is left
  // without it.
  exec("DELETE FROM network.vdc_assignment WHERE vdc_id = 4701");
}

}  // namespace
}  // namespace tenant_test
