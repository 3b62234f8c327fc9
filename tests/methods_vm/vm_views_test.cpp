// vm-history, vm-boot_media-list, vm-profiles and the vm-statuses refusals end to end through the router, against seeded rows.
#include <string>

#include <gtest/gtest.h>

#include "router/router_fixture.hpp"

namespace methods_vm_test {
namespace {

using ndd::jsonrpc::JsonRpcRequest;
using nlohmann::json;

// Users: 801 unrestricted; 802 scoped to vDC 2, with a vDC 3 scope row from a role that opens none
// of these methods; 803 scoped without any vDC.
// VMs: 20 (vDC 2) with three history rows, 21 (vDC 3) with one, 22 (vDC 2) without history,
// 23 (vDC 2) with 50005 rows.
class VmViews : public router_test::RouterViews {
 protected:
  // GoogleTest runs this once, before the first test of the suite, so all tests read the same
  // rows. A test that adds history for a seeded VM has to take it out again, or it changes what
  // the other tests see.
  static void SetUpTestSuite() {
    // This static method hides the base one, so the base setup has to be called by name, and it
    // must come first because the seeding below depends on the db_ it leaves behind.
    RouterDb::SetUpTestSuite();
    // Without a database there is nothing to seed, so the rows are skipped.
    if (!db_) return;
    // Roles 981, 982 and 984 hold the same three privileges; only the scope rows tell the users
    // apart. 801 has none and is unrestricted. 802 gets vDC 2 through attr_id 1 on role 982, while
    // its vDC 3 row hangs on role 983, which holds just 1102. The row of 803 uses attr_id 2, so it
    // is scoped yet has no vDC. History goes in out of time order, and for VM 23 newest first, so
    // a reply in insertion order would fail the tests.
    sql(R"(
      INSERT INTO management.vdc (id, name) VALUES (2, 'two'), (3, 'three');
      INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES (1101, 1), (1103, 1), (1104, 1),
        (1101, 2), (1103, 2), (1104, 2)
        ON CONFLICT DO NOTHING;
      INSERT INTO management.a_role (id, name) VALUES (981, 'g'), (982, 'r'), (983, 'other'), (984, 's');
      INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (981, 1101), (981, 1103), (981, 1104),
        (982, 1101), (982, 1103), (982, 1104), (983, 1102), (984, 1101), (984, 1103), (984, 1104);
      INSERT INTO management.an_user (id, name, active) VALUES (801, 'g', true), (802, 'r', true), (803, 's', true);
      INSERT INTO management.user_role (user_id, role_id) VALUES (801, 981), (802, 982), (802, 983), (803, 984);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES
        (802, 982, 1, 2), (802, 983, 1, 3), (803, 984, 2, 803);

      INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy, nvmf_inet)
        VALUES (7, 'z07', 3, '10.0.0.5', 4, 1, '10.9.0.5');
      INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool) VALUES
        (20, 2, 'twenty', 3, 2, 1024, 1, 7), (21, 3, 'twenty-one', 3, 2, 1024, 1, 7),
        (22, 2, 'twenty-two', 1, 2, 1024, 1, 7), (23, 2, 'twenty-three', 1, 2, 1024, 1, 7);
      INSERT INTO vm.status_history (ts, vm_id, status_id, progress) VALUES
        (to_timestamp(1600000200), 20, 1, 100), (to_timestamp(1600000000), 20, 3, 50),
        (to_timestamp(1600000100), 20, 2, NULL), (to_timestamp(1600000000), 21, 3, 100);
      INSERT INTO vm.status_history (ts, vm_id, status_id, progress)
        SELECT to_timestamp(1700000000 + g), 23, 3, 0 FROM generate_series(50004, 0, -1) g;
    )");
  }
};

// The row with NULL progress must come back as null, not as 0. ts_nano is ts times 1000000, that
// is, microseconds: 1600000000 gives 1600000000000000.
TEST_F(VmViews, HistoryEntriesOldestFirst) {
  // Comparing the dumped text is stricter than comparing json values, where 50 and 50.0 are equal.
  EXPECT_EQ(data(call("vm-history", 801, json{{"vm_id", 20}})).dump(),
            json::parse(R"([{"progress":50,"status":3,"ts":1600000000,"ts_nano":1600000000000000},
                            {"progress":null,"status":2,"ts":1600000100,"ts_nano":1600000100000000},
                            {"progress":100,"status":1,"ts":1600000200,"ts_nano":1600000200000000}])")
                .dump());
}

TEST_F(VmViews, HistoryWindowsLimitsAndScopes) {
  const struct {
    const char* name;
    std::int32_t uid;
    // An object names the parameters; an array gives them by position, vm_id first and then lines.
    json params;
    std::string expected;  // the entries' ts
  } cases[] = {
      {"one line: the oldest", 801, json{{"vm_id", 20}, {"lines", 1}}, "[1600000000]"},
      {"999 lines", 801, json{{"vm_id", 20}, {"lines", 999}}, "[1600000000,1600000100,1600000200]"},
      {"by position", 801, json::array({20, 2}), "[1600000000,1600000100]"},
      {"both bounds, inclusive", 801, json{{"vm_id", 20}, {"ts_start", 1600000000}, {"ts_finish", 1600000100}},
       "[1600000000,1600000100]"},
      {"the oldest start accepted", 801, json{{"vm_id", 20}, {"ts_start", 1531924200}},
       "[1600000000,1600000100,1600000200]"},
      {"a lone start", 801, json{{"vm_id", 20}, {"ts_start", 1600000100}}, "[1600000100,1600000200]"},
      {"a lone finish", 801, json{{"vm_id", 20}, {"ts_finish", 1600000100}}, "[1600000000,1600000100]"},
      {"no history", 801, json{{"vm_id", 22}}, "[]"},
      {"scoped, own vDC", 802, json{{"vm_id", 20}}, "[1600000000,1600000100,1600000200]"},
      {"scoped, a lone start", 802, json{{"vm_id", 20}, {"ts_start", 1600000100}}, "[1600000100,1600000200]"},
      {"scoped, a lone finish", 802, json{{"vm_id", 20}, {"ts_finish", 1600000000}}, "[1600000000]"},
      {"scoped, a vDC scoped by another role", 802, json{{"vm_id", 21}}, "[]"},
      {"scoped, no such VM: the same as a hidden one", 802, json{{"vm_id", 77}}, "[]"},
      {"scoped without any vDC", 803, json{{"vm_id", 20}}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an explicit array makes an empty reply dump as "[]"; a default json value
    // would dump as "null".
    json seen = json::array();
    for (const auto& e : data(call("vm-history", c.uid, c.params))) seen.push_back(e.at("ts"));
    // The text comparison checks the order of the entries as well as which ones were returned.
    EXPECT_EQ(seen.dump(), c.expected);
  }
}

// With no lines parameter the reply stops at 50000 entries, far above the 999 a caller may ask
// for. VM 23 has 50005 rows, from 1700000000 to 1700050004, so the five newest are cut and the
// last entry is 1700000000 + 49999 = 1700049999.
TEST_F(VmViews, HistoryDefaultCap) {
  const json d = data(call("vm-history", 801, json{{"vm_id", 23}}));
  // This has to be an ASSERT, because front() and back() on an empty array are undefined
  // behaviour.
  ASSERT_EQ(d.size(), 50000u);
  EXPECT_EQ(d.front().at("ts"), 1700000000);
  EXPECT_EQ(d.back().at("ts"), 1700049999);
}

// A time after 2038 does not fit 32 bits: the entry carries it whole.
TEST_F(VmViews, HistoryReadsTimesAfter2038) {
  // 2208988800 is above 2147483647, the largest signed 32-bit value. VM 22 is borrowed because it
  // has no rows of its own, so the reply holds just this one.
  sql("INSERT INTO vm.status_history (ts, vm_id, status_id, progress) VALUES (to_timestamp(2208988800), 22, 1, 100)");
  const json d = data(call("vm-history", 801, json{{"vm_id", 22}}));
  // The row is removed before the checks, since a failing ASSERT leaves the test at once. A
  // leftover row would break the "no history" case, which expects VM 22 to be empty.
  sql("DELETE FROM vm.status_history WHERE vm_id = 22");
  ASSERT_EQ(d.size(), 1u) << d.dump();
  EXPECT_EQ(d.front().at("ts"), 2208988800);
  EXPECT_EQ(d.front().at("ts_nano"), 2208988800000000);
}

TEST_F(VmViews, HistoryRefusals) {
  const Refusal cases[] = {
      {"lines 0", 801, json{{"vm_id", 20}, {"lines", 0}}, -9305, "Value of lines parameter is out of range"},
      {"lines 1000", 801, json{{"vm_id", 20}, {"lines", 1000}}, -9305, "Value of lines parameter is out of range"},
      {"lines before the start", 801, json{{"vm_id", 20}, {"lines", 0}, {"ts_start", 1}}, -9305,
       "Value of lines parameter is out of range"},
      {"start too old", 801, json{{"vm_id", 20}, {"ts_start", 1531924199}}, -9320, "Too old ts_start value"},
      {"finish too old", 801, json{{"vm_id", 20}, {"ts_finish", 1531924199}}, -9325, "Too old ts_finish value"},
      {"finish too large", 801, json{{"vm_id", 20}, {"ts_finish", 2222222223}}, -9326, "Too large ts_finish value"},
      {"equal bounds", 801, json{{"vm_id", 20}, {"ts_start", 1600000000}, {"ts_finish", 1600000000}}, -9327,
       "ts_finish must be greater than ts_start"},
      {"limits before existence", 802, json{{"vm_id", 77}, {"ts_start", 1600000001}, {"ts_finish", 1600000000}},
       -9327, "ts_finish must be greater than ts_start"},
      {"no such VM", 801, json{{"vm_id", 77}}, -9328, "VM 77 not found"},
      {"vm_id 0", 801, json{{"vm_id", 0}}, -32602,
       R"(vm_id: Validation error: range [{"min": Number(1.0), "value": Number(0)}])"},
      {"no vm_id", 801, json::object(), -32602, "missing field `vm_id`"},
      {"empty array", 801, json::array(), -32602, "invalid length 0, expected struct Params with 4 elements"},
      {"five elements", 801, json::array({20, 1, 1600000000, 1600000100, 1}), -32602,
       "invalid length 5, expected fewer elements in array"},
      {"a string", 801, "x", -32602, R"(invalid type: string "x", expected struct Params)"},
  };
  expect_refusals("vm-history", cases);
}

TEST_F(VmViews, BootMediaCatalogue) {
  // The two ids sort differently as numbers and as text: 1002 is less than 10010, but "10010"
  // comes before "1002" because the fourth character '1' is below '2'.
  sql("INSERT INTO storage.boot_media (id, name, src) VALUES (1002, 'two', 'b'), (10010, 'ten', 'a')");
  // Absent parameters, a JSON null, an empty object, an object with an unknown key and an empty
  // array must all give the same catalogue.
  const std::optional<json> variants[] = {std::nullopt, json(nullptr), json::object(), json{{"x", 1}},
                                          json::array()};
  for (const auto& p : variants) {
    // Caller 803 sees no vDC: the catalogue has no scope.
    const json d = data(call("vm-boot_media-list", 803, p));
    // The expected size is read from the table, so rows other than the two added here do not upset
    // the check.
    EXPECT_EQ(d.size(), std::stoul(scalar("SELECT count(*) FROM storage.boot_media")));
    EXPECT_EQ(d.at("1002"), "two");
    EXPECT_LT(d.dump().find("\"10010\""), d.dump().find("\"1002\"")) << "keys in byte order";
  }
  const Refusal cases[] = {
      {"one element", 801, json::array({1}), -32602, "invalid length 1, expected fewer elements in array"},
      {"a string", 801, "a", -32602, R"(invalid type: string "a", expected struct Params)"},
  };
  expect_refusals("vm-boot_media-list", cases);
  // Emptying the table must come last, as the checks above need its rows. An empty catalogue is an
  // empty object, not null or an array.
  sql("DELETE FROM storage.boot_media");
  EXPECT_EQ(data(call("vm-boot_media-list", 801)), json::object());
}

TEST_F(VmViews, ProfilesByTypeAndScope) {
  // Only images a to d may be listed. The other five each fail on one point: no zvol, a state of
  // importing, failed or deleting, or type 99, which gets no vm.os_type row here. A state of
  // partial_active still counts as listed. Images c and d are not shared and are linked to vDC 2
  // and vDC 3, which separates the callers below. The old profiles are deleted first so that only
  // these nine count.
  sql(R"(
    DELETE FROM vm.os_profile;
    INSERT INTO vm.os_profile (id, name, os_name, type_id, zvol, state, is_cluster_shared, description, min_size)
      VALUES
      ('00000000-0000-4000-8000-000000000001', 'a', 1, 3, 'z/a', 'active', true, 'first', 10),
      ('00000000-0000-4000-8000-000000000002', 'b', 2, 3, 'z/b', 'partial_active', true, NULL, NULL),
      ('00000000-0000-4000-8000-000000000003', 'c', 1, 12, 'z/c', 'active', false, NULL, 5),
      ('00000000-0000-4000-8000-000000000004', 'd', 1, 12, 'z/d', 'active', false, NULL, 5),
      ('00000000-0000-4000-8000-000000000005', 'no volume', 1, 3, NULL, 'active', true, NULL, NULL),
      ('00000000-0000-4000-8000-000000000006', 'importing', 1, 3, 'z/e', 'importing', true, NULL, NULL),
      ('00000000-0000-4000-8000-000000000007', 'failed', 1, 3, 'z/f', 'failed', true, NULL, NULL),
      ('00000000-0000-4000-8000-000000000008', 'deleting', 1, 3, 'z/g', 'deleting', true, NULL, NULL),
      ('00000000-0000-4000-8000-000000000009', 'no type', 1, 99, 'z/h', 'active', true, NULL, NULL);
    INSERT INTO vm.os_type (id, name) VALUES (12, 'Twelve') ON CONFLICT (id) DO UPDATE SET name = 'Twelve';
    INSERT INTO vm.link_image_vdc (os_profile_id, vdc_id) VALUES ('00000000-0000-4000-8000-000000000003', 2),
      ('00000000-0000-4000-8000-000000000004', 3);
  )");
  // Type 12 gets a fixed name above, but type 3 is used as the database has it, so its name is
  // looked up.
  const std::string linux_type = scalar("SELECT name FROM vm.os_type WHERE id = 3");
  const json a = json::parse(R"({"description":"first","id":"00000000-0000-4000-8000-000000000001","min_size":10,
                                 "name":"a"})");
  const json b = json::parse(R"({"description":null,"id":"00000000-0000-4000-8000-000000000002","min_size":null,
                                 "name":"b"})");
  const json c = json::parse(R"({"description":null,"id":"00000000-0000-4000-8000-000000000003","min_size":5,
                                 "name":"c"})");
  const json d = json::parse(R"({"description":null,"id":"00000000-0000-4000-8000-000000000004","min_size":5,
                                 "name":"d"})");
  // Each group carries its id as a number, and the reply also uses that id as the string key of
  // the group.
  const auto type = [](int id, const std::string& name, json profiles) {
    return json{{"id", id}, {"name", name}, {"profiles", std::move(profiles)}};
  };
  const struct {
    const char* name;
    std::int32_t uid;
    // A type without a visible image is left out altogether: for caller 803 the key "12" is
    // missing rather than holding an empty list.
    json expected;
  } cases[] = {
      {"unrestricted: every listed image", 801,
       {{"12", type(12, "Twelve", json::array({c, d}))}, {"3", type(3, linux_type, json::array({a, b}))}}},
      {"scoped: shared images and those of its vDC", 802,
       {{"12", type(12, "Twelve", json::array({c}))}, {"3", type(3, linux_type, json::array({a, b}))}}},
      {"scoped without any vDC: shared images only", 803, {{"3", type(3, linux_type, json::array({a, b}))}}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(data(call("vm-profiles", cs.uid, json::array())).dump(), cs.expected.dump());
  }
  const Refusal refusals[] = {
      {"one element", 801, json::array({1}), -32602, "invalid length 1, expected fewer elements in array"},
      {"a string", 801, "x", -32602, R"(invalid type: string "x", expected struct Params)"},
  };
  expect_refusals("vm-profiles", refusals);
  // Clearing each zvol hides all images, even from the unrestricted caller, and with them all the
  // types, so the reply is an empty object. This runs last because it spoils the rows used above.
  sql("UPDATE vm.os_profile SET zvol = NULL");
  EXPECT_EQ(data(call("vm-profiles", 801, json::object())), json::object());
}

// The refusal text depends on the JSON type received: a string is quoted with double quotes, an
// integer with backticks. In an array, a single element is already too many.
TEST_F(VmViews, StatusesRefusalTexts) {
  const Refusal cases[] = {
      {"a string", 801, "x", -32602, R"(invalid type: string "x", expected struct Params)"},
      {"a number", 801, 1, -32602, "invalid type: integer `1`, expected struct Params"},
      {"one element", 801, json::array({1}), -32602, "invalid length 1, expected fewer elements in array"},
  };
  expect_refusals("vm-statuses", cases);
}

}  // namespace
}  // namespace methods_vm_test
