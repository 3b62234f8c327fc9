// vm-list and vm-statuses end to end through the router, against seeded rows.
#include <string>

#include <gtest/gtest.h>

#include "methods/vm/vm_list.hpp"
#include "router/router_fixture.hpp"

namespace methods_vm_test {
namespace {

using ndd::jsonrpc::JsonRpcRequest;
using nlohmann::json;

// Users: 701 global with 1100 and 1112; 702 vm-list scoped to vDC 2, and a vDC 3 scope row from a
// role that does not open vm-list; 703 1100 and 1112 scoped to vDC 2; 704 opens vm-list through
// another privilege only; 705 scoped without any vDC; 706 no role.
class VmQueries : public router_test::RouterDb {
 protected:
  // The rows are seeded once and shared, so a test that changes them has to undo it before the
  // next one runs; only the last test leaves its change in place.
  static void SetUpTestSuite() {
    RouterDb::SetUpTestSuite();
    if (!db_) return;
    // VM 10 has every optional part: two disks, two ports and a status row. VM 9 has none of them.
    // The pool guid is 2^64 - 1 and the memory of VM 10 is 2^31, one past the signed 32-bit range,
    // so a narrower type would show up. User 705's scope row uses attr_id 2, where the vDC scopes
    // use 1, which leaves that user without any vDC. Privilege 1103 is tied to vm-list so that
    // user 704 holds a privilege of the method, but not 1100.
    sql(R"(
      INSERT INTO management.vdc (id, name) VALUES (2, 'two'), (3, 'three'), (4, 'four');
      INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES (1100, 1), (1100, 2), (1112, 1)
        ON CONFLICT DO NOTHING;
      INSERT INTO management.method_privilege (method_id, privilege_id)
        SELECT id, 1103 FROM management.method WHERE name = 'vm-list';
      INSERT INTO management.a_role (id, name) VALUES (971, 'g'), (972, 'r'), (973, 'console'), (974, 'rn'),
        (975, 'other'), (976, 'self');
      INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (971, 1100), (971, 1112), (972, 1100),
        (972, 1101), (973, 1102), (974, 1100), (974, 1112), (975, 1103), (976, 1100);
      INSERT INTO management.an_user (id, name, active) VALUES (701, 'g', true), (702, 'r', true), (703, 'rn', true),
        (704, 'o', true), (705, 's', true), (706, 'n', true);
      INSERT INTO management.user_role (user_id, role_id) VALUES (701, 971), (702, 972), (702, 973), (703, 974),
        (704, 975), (705, 976);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES
        (702, 972, 1, 2), (702, 973, 1, 3), (703, 974, 1, 2), (705, 976, 2, 705);

      INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet)
        VALUES (18446744073709551615, 'z01', 3, '10.0.0.5', 4, 1, '10.9.0.5');
      INSERT INTO storage.dataset (guid, name, pool, type, volsize) VALUES
        (5001, 'z01/a', 18446744073709551615, 1, 1000), (5002, 'z01/b', 18446744073709551615, 1, 24);
      INSERT INTO vm.machine (id, vdc, name, status, os_type, hw_version, memory_count, cpu_count, pool, rhost,
                              last_node, gi_object, nvme, modified)
        VALUES (10, 2, 'ten', 1, 2, 4, 2147483648, 2, 18446744073709551615, 6, NULL, true, true,
                '2023-11-14 22:13:20+00'),
               (9, 2, 'nine', 3, 2, NULL, 1024, 1, 18446744073709551615, NULL, NULL, NULL, false,
                '2023-11-14 22:13:20+00'),
               (11, 3, 'eleven', 1, 2, 4, 1024, 1, 18446744073709551615, NULL, 2, NULL, false, now()),
               (12, 4, 'twelve', 1, 2, 4, 1024, 1, 18446744073709551615, NULL, NULL, NULL, false,
                '2040-01-01 00:00:00+00');
      INSERT INTO vm.status_map (vm_id, status_id, progress, ts) VALUES (10, 3, 100, '2023-11-14 22:13:21+00'),
        (12, 3, 100, '2040-01-01 00:00:01+00');
      INSERT INTO vm.disk_assignment (machine_id, disk_guid, slot) VALUES (10, 5001, 10), (10, 5002, 11);
      INSERT INTO network.network_instance (id, network_type_id, backend, mtu, net_cidr, default_gw, net_cidr_v6,
                                            default_gw_v6, ext_managed_ippool)
        VALUES (40, 2, 1, 1500, '10.40.0.0/24', '10.40.0.1', 'fd00:40::/64', 'fd00:40::1', false);
      INSERT INTO network.vale_port (id, network_id) VALUES (801, 40), (802, 40);
      INSERT INTO vm.vale_port_assignment (machine_id, port_id, slot) VALUES (10, 801, 5), (10, 802, 6);
      INSERT INTO network.ippool_port_allocations (port, address, network) VALUES
        (801, '10.40.0.7', 40), (801, 'fd00:40::b', 40), (801, 'fd00:40::a', 40), (802, '10.40.0.9', 40);
    )");
  }

  // Leaving params out sends a request with no params at all, which the tests treat as a different
  // case from an explicit null.
  static router_test::RouteOutcome call(const char* method, std::int32_t uid, std::optional<json> params = {}) {
    return route(JsonRpcRequest::create(method, std::move(params)), caller(uid));
  }
  // ASSERT macros need a function that returns void, so a failed call is recorded with EXPECT and
  // a null json is returned. That avoids reading the result of an error.
  static json data(const router_test::RouteOutcome& out) {
    EXPECT_TRUE(out) << out.error().debug_string();
    if (!out) return nullptr;
    EXPECT_EQ(out->result->at("code"), 1);
    return out->result->at("data");
  }
  // Keeps the order of the reply, so comparing with a fixed vector checks the sorting as well as
  // the members.
  static std::vector<std::int32_t> ids(const json& list) {
    std::vector<std::int32_t> out;
    for (const auto& e : list) out.push_back(e.at("vm_id").get<std::int32_t>());
    return out;
  }
};

TEST_F(VmQueries, ListEntriesForAGlobalCaller) {
  const json list = data(call("vm-list", 701));
  // VM 10 is inserted before VM 9, so this order has to come from the query and not from the order
  // of insertion.
  EXPECT_EQ(ids(list), (std::vector<std::int32_t>{9, 10, 11, 12}));
  EXPECT_EQ(list.at(1).dump(),
            json::parse(R"({"GI_object":true,"address":"10.40.0.7","address_v6":["fd00:40::a","fd00:40::b"],
              "admin_status":1,"cpu_count":2,"create_completed":false,"hw_version":4,"incarnation":17000000000,
              "locked":false,"memory_count":2147483648,"modified":1700000000,"node":6,"nvme":true,"oper_status":3,
              "oper_status_ts":1700000001,"os_profile":null,"os_type":2,"pool":"18446744073709551615","rstart":1,
              "service":0,"storage_provisioned":1024,"vcpu_class":0,"vdc_id":2,"vm_id":10,"vm_name":"ten",
              "vm_status":3})")
                .dump());
  const json& nine = list.at(0);
  EXPECT_EQ(nine.at("address"), nullptr);
  EXPECT_EQ(nine.at("address_v6"), json::array());
  EXPECT_EQ(nine.at("storage_provisioned"), 0);
  EXPECT_EQ(nine.at("vm_status"), 0);
  EXPECT_EQ(nine.at("oper_status_ts"), 0);
  EXPECT_EQ(nine.at("hw_version"), nullptr);
  EXPECT_EQ(nine.at("node"), 3) << "the pool's current node";
  EXPECT_EQ(list.at(2).at("node"), 2) << "the last node first";
  // Times past 2038 do not fit 32 bits.
  const json& twelve = list.at(3);
  EXPECT_EQ(twelve.at("modified"), 2208988800LL);
  EXPECT_EQ(twelve.at("oper_status_ts"), 2208988801LL);
  EXPECT_EQ(twelve.at("incarnation"), 22089888000LL);
}

TEST_F(VmQueries, ListFormsAndScopes) {
  // The type of "objective" does not matter, only whether it is there and not null: false, 0 and
  // "" all select the object form. By position it comes first, so [0, 2] means objective 0 and vDC
  // 2. A vDC outside the caller's scope gives an empty result, not a refusal.
  const struct {
    const char* name;
    std::int32_t uid;
    std::optional<json> params;
    std::string expected;  // VM ids as a list, or the keys of the object form
  } cases[] = {
      {"one vDC", 701, json{{"vdc", 2}}, "[9,10]"},
      {"objective true", 701, json{{"objective", true}, {"vdc", 2}}, R"(["10","9"])"},
      {"objective false and 0 still the object form", 701, json::array({0, 2}), R"(["10","9"])"},
      {"objective null: the list form", 701, json{{"objective", nullptr}, {"vdc", 2}}, "[9,10]"},
      {"scoped: only the vDCs granted for vm-list", 702, std::nullopt, "[9,10]"},
      {"scoped, a vDC scoped by another role", 702, json{{"vdc", 3}}, "[]"},
      {"scoped, objective form, outside the scope", 702, json{{"objective", 1}, {"vdc", 4}}, "[]"},
      {"scoped without any vDC", 705, std::nullopt, "[]"},
      {"scoped without any vDC, objective form", 705, json{{"objective", ""}}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json d = data(call("vm-list", c.uid, c.params));
    json seen = json::array();
    // Object keys are collected as strings and list ids as numbers, so the expected text also
    // tells the two forms apart: ["10","9"] against [9,10]. The keys sort as text, which puts "10"
    // before "9".
    if (d.is_object()) {
      for (const auto& [key, value] : d.items()) {
        seen.push_back(key);
        // The key must name the same VM as the entry under it.
        EXPECT_EQ(value.at("vm_id").get<std::int32_t>(), std::stoi(key));
      }
    } else {
      for (const auto& e : d) seen.push_back(e.at("vm_id"));
    }
    EXPECT_EQ(seen.dump(), c.expected);
  }
  // VM 9 has no hw_version, which the list form reports as null, so the two forms cannot share one
  // expectation for it.
  const json objective = data(call("vm-list", 701, json{{"objective", true}, {"vdc", 2}}));
  EXPECT_EQ(objective.at("9").at("hw_version"), 0) << "absent hw_version reads 0 in the object form";
  // An empty list and an empty object both end up as "[]" in the loop above, so the form of an
  // empty objective reply is checked here.
  EXPECT_TRUE(data(call("vm-list", 702, json{{"objective", 1}, {"vdc", 4}})).is_object());
}

// There are three outcomes. Without 1112 the members are absent (702), with 1112 under a vDC scope
// they are present but blanked to null and 0 (703), and a global holder such as 701 gets the real
// values.
TEST_F(VmQueries, NodeMembersFollowPrivilege1112) {
  for (const auto& e : data(call("vm-list", 702))) {
    EXPECT_FALSE(e.contains("node"));
    EXPECT_FALSE(e.contains("rstart"));
  }
  const json restricted = data(call("vm-list", 703));
  // Stops the test unless both VMs came back, so the loop below has entries to check.
  ASSERT_EQ(ids(restricted), (std::vector<std::int32_t>{9, 10}));
  for (const auto& e : restricted) {
    EXPECT_EQ(e.at("node"), nullptr);
    EXPECT_EQ(e.at("rstart"), 0);
  }
}

TEST_F(VmQueries, ListRefusals) {
  // The first four cases fail on the parameters with -32602, the last two on access with -403.
  // User 704 passes no parameters, so the refusal can only come from the missing privilege.
  const struct {
    const char* name;
    std::int32_t uid;
    std::optional<json> params;
    int code;
    std::string message;
  } cases[] = {
      {"vdc 0", 701, json{{"vdc", 0}}, -32602,
       R"(vdc: Validation error: range [{"min": Number(1.0), "value": Number(0)}])"},
      {"negative vdc", 701, json{{"vdc", -4}}, -32602,
       R"(vdc: Validation error: range [{"min": Number(1.0), "value": Number(-4)}])"},
      {"vdc as a string", 701, json{{"vdc", "5"}}, -32602, R"(invalid type: string "5", expected i32)"},
      {"three elements", 701, json::array({1, 2, 3}), -32602, "invalid length 3, expected fewer elements in array"},
      {"granted through another privilege only", 704, std::nullopt, -403, "Access denied"},
      {"no role", 706, std::nullopt, -403, "Access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is kept in a variable because its id is needed again to turn the error into a
    // reply.
    auto request = JsonRpcRequest::create("vm-list", c.params);
    auto out = route(request, caller(c.uid));
    ASSERT_FALSE(out);
    const auto reply = out.error().to_jsonrpc_response(request.id);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.message, c.message);
  }
}

// A row that does not decode fails the whole list with the area's database error (-7); nothing
// is skipped silently.
TEST_F(VmQueries, ListRowThatDoesNotDecodeIsADbError) {
  // The NULL vdc is what cannot be decoded. The caller is global, so no vDC scope keeps the row
  // out of the result.
  sql("INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool) "
      "VALUES (13, NULL, 'thirteen', 1, 2, 1024, 1, 18446744073709551615)");
  auto request = JsonRpcRequest::create("vm-list", std::nullopt);
  auto out = route(request, caller(701));
  // Runs before the first assertion: ASSERT_FALSE leaves the test when it fails, and row 13 would
  // then break each later vm-list call that reads it. The final check shows that the list works
  // again.
  sql("DELETE FROM vm.machine WHERE id = 13");
  ASSERT_FALSE(out);
  const auto reply = out.error().to_jsonrpc_response(request.id);
  EXPECT_EQ(reply.code, -7);
  EXPECT_EQ(reply.message, R"(DB error: Type Error: A null value was encountered while decoding "vdc_id")");
  EXPECT_EQ(ids(data(call("vm-list", 701))), (std::vector<std::int32_t>{9, 10, 11, 12}));
}

// A statement that fails is the area's database error (-7) with the server's text.
TEST_F(VmQueries, StatusesStatementFailureIsADbError) {
  // Renaming the table makes the statement fail on the server without losing the rows. The name is
  // put back before anything is asserted, so a failure here does not spread to the tests that
  // follow.
  sql("ALTER TABLE vm.status RENAME TO status_away");
  auto request = JsonRpcRequest::create("vm-statuses", std::nullopt);
  auto out = route(request, caller(702));
  sql("ALTER TABLE vm.status_away RENAME TO status");
  ASSERT_FALSE(out);
  const auto reply = out.error().to_jsonrpc_response(request.id);
  EXPECT_EQ(reply.code, -7);
  EXPECT_TRUE(reply.message.value_or("").starts_with("DB error: ")) << reply.message.value_or("");
  // Only the table name is looked for, since the rest of the text is the database server's own
  // wording.
  EXPECT_NE(reply.message.value_or("").find("vm.status"), std::string::npos) << reply.message.value_or("");
}

TEST_F(VmQueries, StatusesCatalogueWhateverTheParams) {
  // No params, null, an object with or without unknown keys, and an empty array are all accepted
  // and must give the same bytes.
  const std::optional<json> variants[] = {std::nullopt, json(nullptr), json::object(), json{{"any", 1}},
                                          json::array()};
  std::string first;
  for (const auto& p : variants) {
    // Caller 702 is scoped: the catalogue is the same for everyone the gate lets through.
    auto out = route(JsonRpcRequest::create("vm-statuses", p), caller(702));
    const json d = data(out);
    // The size is compared with a count taken from the table, so the test does not depend on how
    // many statuses the schema brings.
    EXPECT_EQ(d.size(), std::stoul(scalar("SELECT count(*) FROM vm.status")));
    EXPECT_EQ(d.at("3"), "RUNNING");
    // The first variant sets the reference, and the later ones are compared with it.
    if (first.empty()) first = d.dump();
    EXPECT_EQ(d.dump(), first);
  }
  EXPECT_LT(first.find("\"10\""), first.find("\"3\"")) << "keys in byte order";
  // Scalars are refused, and so is an array with an element in it, although the empty array above
  // is accepted.
  for (const json& bad : {json("x"), json(1), json(true), json::array({1})}) {
    auto request = JsonRpcRequest::create("vm-statuses", bad);
    auto out = route(request, caller(702));
    ASSERT_FALSE(out) << bad.dump();
    EXPECT_EQ(out.error().to_jsonrpc_response(request.id).code, -32602) << bad.dump();
  }
}

// Last: it empties the catalogue.
TEST_F(VmQueries, StatusesOfAnEmptyCatalogue) {
  sql("DELETE FROM vm.status");
  // An empty table gives an empty object, not null and not an error.
  EXPECT_EQ(data(call("vm-statuses", 702, json::object())), json::object());
}

}  // namespace
}  // namespace methods_vm_test
