// vm-unlock and vm-change-vdc end to end through the router, against seeded rows.
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "router/router_fixture.hpp"

namespace methods_vm_test {
namespace {

using ndd::jsonrpc::JsonRpcRequest;
using nlohmann::json;

// Users: 901 unrestricted; 902 scoped to vDCs 2 and 3; 903 scoped to vDC 2.
// Networks: 50 assigned to vDCs 2 and 3, 51 to vDC 2 only, 52 to none.
// VMs (reset before every test): 40 in vDC 2 with a port on network 50; 41 in vDC 2 without
// ports; 42 in vDC 2 with two ports on network 52; 43 in vDC 2 with ports on 50 and 51;
// 44 in vDC 4. All stopped (status 1) and unlocked.
class VmLockVdc : public router_test::RouterDb {
 protected:
  // Seeds the rows once for the whole suite. Users, grants, networks and ports are not touched
  // again, so a test that changes any of those would affect the ones after it; SetUp restores only
  // the VMs.
  static void SetUpTestSuite() {
    RouterDb::SetUpTestSuite();
    // The base fixture can leave db_ unset, and then there is nothing to seed.
    if (!db_) return;
    // User 901 is unrestricted because its role has no scope rows. Users 902 and 903 share role
    // 992 and differ only in their scope rows, so a difference between their results comes from
    // the vDC grants and not from the privileges.
    sql(R"(
      INSERT INTO management.vdc (id, name) VALUES (2, 'two'), (3, 'three'), (4, 'four');
      INSERT INTO management.privilege_scope (privilege_id, attr_id) VALUES (1003, 1), (1008, 1)
        ON CONFLICT DO NOTHING;
      INSERT INTO management.a_role (id, name) VALUES (991, 'g'), (992, 'r');
      INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (991, 1003), (991, 1008),
        (992, 1003), (992, 1008);
      INSERT INTO management.an_user (id, name, active) VALUES (901, 'g', true), (902, 'r', true), (903, 'q', true);
      INSERT INTO management.user_role (user_id, role_id) VALUES (901, 991), (902, 992), (903, 992);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES
        (902, 992, 1, 2), (902, 992, 1, 3), (903, 992, 1, 2);

      INSERT INTO network.network_instance (id, name, net_cidr) VALUES (50, 'fifty', '10.50.0.0/24'),
        (51, 'fifty-one', '10.51.0.0/24'), (52, 'fifty-two', '10.52.0.0/24');
      INSERT INTO network.vdc_assignment (network_id, vdc_id) VALUES (50, 2), (50, 3), (51, 2);
      INSERT INTO network.vale_port (id, network_id) VALUES (60, 50), (61, 52), (62, 52), (63, 50), (64, 51);
      INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool) VALUES
        (40, 2, 'forty', 1, 2, 1024, 1, 7), (41, 2, 'forty-one', 1, 2, 1024, 1, 7),
        (42, 2, 'forty-two', 1, 2, 1024, 1, 7), (43, 2, 'forty-three', 1, 2, 1024, 1, 7),
        (44, 4, 'forty-four', 1, 2, 1024, 1, 7);
      INSERT INTO vm.vale_port_assignment (machine_id, port_id, slot) VALUES
        (40, 60, 0), (42, 61, 0), (42, 62, 1), (43, 63, 0), (43, 64, 1);
    )");
  }

  // Puts the five VMs back to their seeded vDC, lock flag and status, and removes the status and
  // migration rows a case may have added. The success tests also call it between their cases, so
  // it must stay safe to run repeatedly within one test.
  void SetUp() override {
    RouterDb::SetUp();
    sql(R"(
      UPDATE vm.machine SET vdc = CASE id WHEN 44 THEN 4 ELSE 2 END, locked = false, status = 1
        WHERE id BETWEEN 40 AND 44;
      DELETE FROM vm.status_map WHERE vm_id BETWEEN 40 AND 44;
      DELETE FROM vm.migration_state WHERE vm_id BETWEEN 40 AND 44;
    )");
  }

  static router_test::RouteOutcome call(const char* method, std::int32_t uid, json params) {
    return route(JsonRpcRequest::create(method, std::move(params)), caller(uid));
  }
  // Checks that the call succeeded with code 1 and returns its data. It uses EXPECT because an
  // ASSERT cannot return from a function with a result; on an error it returns null, so the
  // caller's comparison fails without reading a missing result.
  static json data(const router_test::RouteOutcome& out) {
    EXPECT_TRUE(out) << out.error().debug_string();
    if (!out) return nullptr;
    EXPECT_EQ(out->result->at("code"), 1);
    return out->result->at("data");
  }
  // Returns the column as text, which is why the tests compare a lock flag with "f" and a vDC with
  // "3". The column name is pasted into the SQL, so it must be a literal from the test.
  static std::string vm(std::int32_t id, const char* column) {
    return scalar(fmt::format("SELECT {} FROM vm.machine WHERE id = {}", column, id));
  }

  struct Refusal {
    const char* name;
    const char* setup;  // SQL run before the call, or ""
    std::int32_t uid;
    json params;
    int code;
    std::string message;
  };
  // Each refusal leaves the VMs as they were: vDCs, lock flags and statuses.
  static void expect_refusals(const char* method, std::span<const Refusal> cases) {
    // One string for all five VMs, such as "40:2:false:1,41:2:false:1,...", so a refusal that
    // changes a different VM is noticed too. The ORDER BY keeps two readings comparable.
    const char* kState = "SELECT string_agg(id || ':' || vdc || ':' || locked || ':' || status, ',' ORDER BY id) "
                         "FROM vm.machine WHERE id BETWEEN 40 AND 44";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Clears what the previous case's setup left behind. The vDC is not reset, since no setup
      // changes it and a refused call must not either.
      sql("UPDATE vm.machine SET locked = false, status = 1 WHERE id BETWEEN 40 AND 44; "
          "DELETE FROM vm.status_map WHERE vm_id BETWEEN 40 AND 44; "
          "DELETE FROM vm.migration_state WHERE vm_id BETWEEN 40 AND 44");
      if (*c.setup) sql(c.setup);
      // Taken after the setup, so a VM that the case locked or started is expected to stay that
      // way.
      const std::string before = scalar(kState);
      // The request is kept in a variable because its id is needed again to build the reply.
      auto request = JsonRpcRequest::create(method, c.params);
      auto out = route(request, caller(c.uid));
      // Ends this helper at the first call that wrongly succeeds, because there is no error to
      // read; the remaining cases of the table are then skipped.
      ASSERT_FALSE(out);
      // The error is turned into the JSON-RPC reply first, so the table holds the codes and texts
      // that a client sees.
      const auto reply = out.error().to_jsonrpc_response(request.id);
      EXPECT_EQ(reply.code, c.code);
      EXPECT_EQ(reply.message, c.message);
      EXPECT_EQ(scalar(kState), before);
    }
  }
};

TEST_F(VmLockVdc, UnlockClearsTheFlagOnly) {
  const struct {
    const char* name;
    const char* setup;
    json params;
  } cases[] = {
      {"a locked VM", "UPDATE vm.machine SET locked = true WHERE id = 40", json{{"id", 40}}},
      {"an unlocked VM", "", json{{"id", 40}}},
      {"a running, locked VM", "UPDATE vm.machine SET locked = true, status = 3 WHERE id = 40", json{{"id", 40}}},
      {"a finished migration", "UPDATE vm.machine SET locked = true WHERE id = 40; "
                               "INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, "
                               "progress) VALUES (gen_random_uuid(), 40, 1, 'done', 'done', 100)",
       json{{"id", 40}}},
      {"by position", "UPDATE vm.machine SET locked = true WHERE id = 40", json::array({40})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture runs SetUp once per test, not per case. Without this call the running status or
    // the finished migration row of one case would carry over into the next.
    SetUp();
    if (*c.setup) sql(c.setup);
    // Read after the setup, so the running VM is expected to keep status 3 and not to return to 1.
    const std::string status = vm(40, "status");
    EXPECT_EQ(data(call("vm-unlock", 901, c.params)), json::object());
    // This holds for the case that was never locked as well: unlocking twice is a success, not an
    // error.
    EXPECT_EQ(vm(40, "locked"), "f");
    EXPECT_EQ(vm(40, "status"), status);
  }
}

TEST_F(VmLockVdc, UnlockRefusals) {
  // A migration blocks the unlock while it is accepted or running, whereas the "done" one in the
  // test above does not. In the first three cases the VM is locked beforehand, and the state
  // comparison in expect_refusals proves that the refused call left the lock in place.
  const Refusal cases[] = {
      {"a vDC-scoped caller", "UPDATE vm.machine SET locked = true WHERE id = 40", 902, json{{"id", 40}}, -25903,
       "VM unlock method available for Cluster master only"},
      {"an accepted migration", "UPDATE vm.machine SET locked = true WHERE id = 40; "
                                "INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, "
                                "progress) VALUES (gen_random_uuid(), 40, 1, 'accepted', 'preparing', 0)",
       901, json{{"id", 40}}, -1611, "Another migration is already in progress for this VM"},
      {"a running migration", "UPDATE vm.machine SET locked = true WHERE id = 40; "
                              "INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, "
                              "progress) VALUES (gen_random_uuid(), 40, 1, 'running', 'sending', 10)",
       901, json{{"id", 40}}, -1611, "Another migration is already in progress for this VM"},
      {"no such VM", "", 901, json{{"id", 999999}}, -78, "DB error: RecordNotFound Error: vm.machine id=999999"},
      {"id 0", "", 901, json{{"id", 0}}, -32602, R"(id: Validation error: range [{"min": Number(1.0), "value": Number(0)}])"},
      {"no id", "", 901, json::object(), -32602, "missing field `id`"},
      {"two elements", "", 901, json::array({40, 1}), -32602, "invalid length 2, expected fewer elements in array"},
  };
  expect_refusals("vm-unlock", cases);
}

TEST_F(VmLockVdc, ChangeVdcMovesTheVm) {
  // VM 40 can go to vDC 3 because its only network, 50, is assigned there as well. VMs 41 and 44
  // have no ports, so no network limits their target. A move to the vDC the VM is already in
  // succeeds and changes nothing.
  const struct {
    const char* name;
    std::int32_t uid;
    json params;
    std::int32_t vm_id;
    const char* vdc_after;
  } cases[] = {
      {"a global grant, the network is in the target", 901, json{{"vm_id", 40}, {"src_vdc", 2}, {"dst_vdc", 3}}, 40,
       "3"},
      {"a global grant reaches any vDC", 901, json{{"vm_id", 44}, {"src_vdc", 4}, {"dst_vdc", 2}}, 44, "2"},
      {"the same vDC", 901, json{{"vm_id", 40}, {"src_vdc", 2}, {"dst_vdc", 2}}, 40, "2"},
      {"no ports: any vDC", 901, json{{"vm_id", 41}, {"src_vdc", 2}, {"dst_vdc", 4}}, 41, "4"},
      {"a scoped caller between its vDCs", 902, json{{"vm_id", 40}, {"src_vdc", 2}, {"dst_vdc", 3}}, 40, "3"},
      {"by position", 901, json::array({40, 2, 3}), 40, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed before each case because several of them move VM 40 out of vDC 2, and src_vdc has to
    // match the VM's current vDC.
    SetUp();
    EXPECT_EQ(data(call("vm-change-vdc", c.uid, c.params)), json({{"message", "Changed without errors"}}));
    EXPECT_EQ(vm(c.vm_id, "vdc"), c.vdc_after);
    // The move takes the VM's lock itself, so a success must also leave it released.
    EXPECT_EQ(vm(c.vm_id, "locked"), "f");
  }
}

TEST_F(VmLockVdc, ChangeVdcRefusals) {
  // A move that succeeds for user 901 on freshly reset rows, so each refusal that uses it comes
  // from the case's setup or from its caller.
  const json move40 = {{"vm_id", 40}, {"src_vdc", 2}, {"dst_vdc", 3}};
  // The cases also fix the order of the checks. Access comes first: user 902 gets -403 for VM 44
  // even when it is locked or migrating, so the reply tells nothing about a VM outside the grants.
  // A missing VM and a wrong src_vdc give the same answer. Either status source can block the
  // move: VM 40 with status 1 is still refused once status_map says 3. Missing networks are listed
  // per port, so the two ports of VM 42 give "52, 52".
  const Refusal cases[] = {
      {"no such VM", "", 901, json{{"vm_id", 999}, {"src_vdc", 2}, {"dst_vdc", 3}}, -403, "Access denied"},
      {"src_vdc is not the VM's", "", 901, json{{"vm_id", 40}, {"src_vdc", 3}, {"dst_vdc", 4}}, -403, "Access denied"},
      {"scoped: target not granted", "", 903, move40, -403, "Access denied"},
      {"scoped: the VM's vDC not granted", "", 902, json{{"vm_id", 44}, {"src_vdc", 4}, {"dst_vdc", 2}}, -403,
       "Access denied"},
      {"scoped: a locked VM outside the grants reads as denied", "UPDATE vm.machine SET locked = true WHERE id = 44",
       902, json{{"vm_id", 44}, {"src_vdc", 4}, {"dst_vdc", 2}}, -403, "Access denied"},
      {"scoped: a migrating VM outside the grants reads as denied",
       "INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, progress) "
       "VALUES (gen_random_uuid(), 44, 1, 'running', 'sending', 10)",
       902, json{{"vm_id", 44}, {"src_vdc", 4}, {"dst_vdc", 2}}, -403, "Access denied"},
      {"locked by another request: stays locked", "UPDATE vm.machine SET locked = true WHERE id = 40", 901, move40,
       -3219, "VM is locked"},
      {"an accepted migration", "INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, "
                                "progress) VALUES (gen_random_uuid(), 40, 1, 'accepted', 'preparing', 0)",
       901, move40, -1611, "Another migration is already in progress for this VM"},
      {"running", "UPDATE vm.machine SET status = 3 WHERE id = 40", 901, move40, -5021,
       "vm id==40 must be stopped in order to change vdc"},
      {"wanted stopped, seen running", "INSERT INTO vm.status_map (vm_id, status_id) VALUES (40, 3)", 901, move40,
       -5021, "vm id==40 must be stopped in order to change vdc"},
      {"being removed", "UPDATE vm.machine SET status = 9 WHERE id = 40", 901, move40, -5021,
       "vm id==40 must be stopped in order to change vdc"},
      {"a network absent, listed per port", "", 901, json{{"vm_id", 42}, {"src_vdc", 2}, {"dst_vdc", 3}}, -5020,
       "following networks are absent at dst_vdc: 52, 52"},
      {"one of two networks absent", "", 901, json{{"vm_id", 43}, {"src_vdc", 2}, {"dst_vdc", 3}}, -5020,
       "following networks are absent at dst_vdc: 51"},
      {"vm_id 0 and a negative src_vdc, both told", "", 901, json{{"vm_id", 0}, {"src_vdc", -1}, {"dst_vdc", 3}},
       -32602,
       "vm_id: Validation error: range [{\"min\": Number(1.0), \"value\": Number(0)}]\n"
       "src_vdc: Validation error: range [{\"min\": Number(1.0), \"value\": Number(-1)}]"},
      {"no dst_vdc", "", 901, json{{"vm_id", 40}, {"src_vdc", 2}}, -32602, "missing field `dst_vdc`"},
      {"two elements", "", 901, json::array({40, 2}), -32602, "invalid length 2, expected struct Params with 3 elements"},
  };
  expect_refusals("vm-change-vdc", cases);
}

// The move happens under the VM's lock, in the transaction that also releases it; a move that
// fails leaves neither the new vDC nor the lock behind.
TEST_F(VmLockVdc, ChangeVdcIsOneTransactionUnderTheLock) {
  // The trigger observes the move from inside its transaction: it fires before the row changes,
  // and only if the vDC really differs, and records the lock flag at that moment. For vDC 4 it
  // raises an error instead, which makes the update fail after the lock has been taken.
  sql(R"(
    CREATE TABLE public.vdc_moves (vm_id integer, locked boolean, dst integer);
    CREATE FUNCTION public.watch_vdc_move() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.vdc = 4 THEN RAISE EXCEPTION 'vDC 4 is closed'; END IF;
      INSERT INTO public.vdc_moves VALUES (NEW.id, NEW.locked, NEW.vdc);
      RETURN NEW;
    END $$;
    CREATE TRIGGER watch_vdc_move BEFORE UPDATE OF vdc ON vm.machine FOR EACH ROW
      WHEN (OLD.vdc IS DISTINCT FROM NEW.vdc) EXECUTE FUNCTION public.watch_vdc_move();
  )");
  EXPECT_EQ(data(call("vm-change-vdc", 901, json{{"vm_id", 40}, {"src_vdc", 2}, {"dst_vdc", 3}})),
            json({{"message", "Changed without errors"}}));
  // Exactly one recorded move, with the flag already true when the vDC was written. The flag reads
  // "true" here and not "f" or "t" because it is joined into a text.
  EXPECT_EQ(scalar("SELECT string_agg(vm_id || ':' || locked || ':' || dst, ',') FROM public.vdc_moves"), "40:true:3");
  EXPECT_EQ(vm(40, "locked"), "f");

  // VM 41 has no ports, so the network check lets it go to vDC 4 and the trigger is the only thing
  // that stops the move.
  auto request = JsonRpcRequest::create("vm-change-vdc", json{{"vm_id", 41}, {"src_vdc", 2}, {"dst_vdc", 4}});
  auto out = route(request, caller(901));
  // Dropped before the first ASSERT, which would leave the test early and keep the trigger in the
  // database the other tests use. The trigger goes before its function because PostgreSQL refuses
  // to drop a function that a trigger still depends on.
  sql("DROP TRIGGER watch_vdc_move ON vm.machine; DROP FUNCTION public.watch_vdc_move(); DROP TABLE public.vdc_moves");
  ASSERT_FALSE(out);
  const auto reply = out.error().to_jsonrpc_response(request.id);
  EXPECT_EQ(reply.code, -78);
  // An ASSERT, because the next line dereferences the message.
  ASSERT_TRUE(reply.message);
  // Only a part is searched for, since the reply may wrap the database's own text in more words.
  EXPECT_NE(reply.message->find("vDC 4 is closed"), std::string::npos) << *reply.message;
  // Both values are back to those before the call: the rollback undid the lock together with the
  // move, so no separate unlock is needed after a failure.
  EXPECT_EQ(vm(41, "vdc"), "2");
  EXPECT_EQ(vm(41, "locked"), "f");
}

}  // namespace
}  // namespace methods_vm_test
