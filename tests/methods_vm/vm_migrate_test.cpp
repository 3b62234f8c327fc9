// vm-migrate and vm-migrate-status through the router, against seeded rows: what a migration's
// admission writes, the refusals in their order (each leaves no record and the VM as it was), and
// the record as a client reads it.
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/runtime/task_group.hpp"
#include "road/instance.hpp"
#include "router/router_fixture.hpp"

namespace methods_vm_test {
namespace {

using ndd::jsonrpc::JsonRpcRequest;
using nlohmann::json;

// Users: 911 unrestricted; 912 scoped to vDC 2; 913 scoped to vDC 3.
// Nodes 61 and 62; pools 701 (z01, the VMs' own) and 702 (z02).
// VMs (reset before every test), all in vDC 2 on pool 701, unlocked:
//   50 running (status 3, created) on node 61; 51 stopped (status 1); 52 status 10;
//   53 running but never completed its creation; 54 running with only last_node 61;
//   55 running on no node at all.
class VmMigrate : public router_test::RouterDb {
 protected:
  static void SetUpTestSuite() {
    RouterDb::SetUpTestSuite();
    if (!db_) return;
    sql(R"(
      INSERT INTO management.vdc (id, name) VALUES (2, 'two'), (3, 'three');
      INSERT INTO management.a_role (id, name) VALUES (981, 'g'), (982, 'r');
      INSERT INTO management.role_privilege (role_id, privilege_id) VALUES (981, 1607), (981, 1113),
        (982, 1607), (982, 1113);
      INSERT INTO management.an_user (id, name, active) VALUES (911, 'g', true), (912, 'r', true), (913, 'q', true);
      INSERT INTO management.user_role (user_id, role_id) VALUES (911, 981), (912, 982), (913, 982);
      INSERT INTO management.user_role_scope (user_id, role_id, attr_id, value) VALUES (912, 982, 1, 2), (913, 982, 1, 3);
      INSERT INTO node.node (id, hostname, publicnet_inet) VALUES (61, 'n61', '10.0.0.61'), (62, 'n62', '10.0.0.62');
      INSERT INTO storage.pool (guid, name, current_node, disks, redundancy) VALUES
        (701, 'z01', 61, 1, 0), (702, 'z02', 62, 1, 0);
      INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool) VALUES
        (50, 2, 'fifty', 3, 2, 1024, 1, 701), (51, 2, 'fifty-one', 1, 2, 1024, 1, 701),
        (52, 2, 'fifty-two', 1, 2, 1024, 1, 701), (53, 2, 'fifty-three', 3, 2, 1024, 1, 701),
        (54, 2, 'fifty-four', 3, 2, 1024, 1, 701), (55, 2, 'fifty-five', 3, 2, 1024, 1, 701);
    )");
  }

  void SetUp() override {
    RouterDb::SetUp();
    reset();
  }

  static void reset() {
    sql(R"(
      DELETE FROM vm.migration_state; DELETE FROM vm.migration_port;
      UPDATE vm.machine SET locked = false, vdc = 2, pool = 701, create_completed = (id <> 53),
        rhost = CASE id WHEN 50 THEN 61 WHEN 53 THEN 61 ELSE NULL END,
        last_node = CASE id WHEN 54 THEN 61 ELSE NULL END WHERE id BETWEEN 50 AND 55;
      DELETE FROM vm.status_map WHERE vm_id BETWEEN 50 AND 55;
      INSERT INTO vm.status_map (vm_id, status_id, progress) VALUES (50, 3, 100), (51, 1, 100), (52, 10, 100),
        (53, 3, 100), (54, 3, 100), (55, 3, 100);
    )");
  }

  static router_test::RouteOutcome call(const JsonRpcRequest& request, std::int32_t uid) {
    return route(request, caller(uid));
  }
  static json data(const router_test::RouteOutcome& out) {
    EXPECT_TRUE(out) << out.error().debug_string();
    if (!out) return nullptr;
    EXPECT_EQ(out->result->at("code"), 1);
    return out->result->at("data");
  }
  static std::string migration(const std::string& id, const char* columns) {
    return scalar(fmt::format("SELECT {} FROM vm.migration_state WHERE migration_id = '{}'", columns, id));
  }
  static std::string locked(std::int32_t vm) { return scalar(fmt::format("SELECT locked FROM vm.machine WHERE id = {}", vm)); }
};

TEST_F(VmMigrate, AcceptsARecordsTheMigrationAndLocksTheVm) {
  const std::string owner = ndd::road::instance_name(services().config);
  const struct {
    const char* name;
    json params;
    std::int32_t vm;
    // source_node_id|target_node_id|source_pool_id|target_pool_id
    const char* placement;
  } cases[] = {
      {"compute, from rhost", json{{"vm_id", 50}, {"migration_type", 1}, {"target_node_id", 62}}, 50, "61|62|701|"},
      {"compute, from last_node", json{{"vm_id", 54}, {"migration_type", 1}, {"target_node_id", 62}}, 54, "61|62|701|"},
      {"compute, from no node", json{{"vm_id", 55}, {"migration_type", 1}, {"target_node_id", 62}}, 55, "|62|701|"},
      {"storage, offline", json{{"vm_id", 51}, {"migration_type", 2}, {"target_pool_id", "702"}}, 51, "||701|702"},
      {"storage, status 10, guid with a plus sign and a leading zero",
       json{{"vm_id", 52}, {"migration_type", 2}, {"target_pool_id", "+0702"}, {"timeout_sec", 5}}, 52, "||701|702"},
      {"by position, trailing elements left off or null", json::array({51, 2, nullptr, "702"}), 51, "||701|702"},
      {"compute with its time-out and switch-over",
       json{{"vm_id", 50}, {"migration_type", 1}, {"target_node_id", 62}, {"timeout_sec", 9}, {"switchover_ms", 50}},
       50, "61|62|701|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const auto request = JsonRpcRequest::create("vm-migrate", c.params);
    const std::string id = request.id.to_string();
    EXPECT_EQ(data(call(request, 911)),
              json({{"migration_id", id}, {"vm_id", c.vm}, {"migration_type", c.params.is_array() ? json(2) : c.params["migration_type"]},
                    {"accepted", true}}));
    EXPECT_EQ(migration(id, "vm_id || '|' || state || '|' || phase || '|' || progress || '|' || controller_status::text "
                            "|| '|' || (error IS NULL) || '|' || (finished_at IS NULL)"),
              fmt::format("{}|accepted|preparing|0|{{}}|true|true", c.vm));
    EXPECT_EQ(migration(id, "coalesce(source_node_id::text, '') || '|' || coalesce(target_node_id::text, '') || '|' || "
                            "coalesce(source_pool_id::text, '') || '|' || coalesce(target_pool_id::text, '')"),
              c.placement);
    EXPECT_EQ(migration(id, "owner"), owner);
    EXPECT_EQ(locked(c.vm), "t");
  }
}

TEST_F(VmMigrate, RefusalsLeaveNoRecordAndTheVmAsItWas) {
  const char* kState = "SELECT (SELECT count(*) FROM vm.migration_state WHERE state IN ('accepted', 'running')) || ':' || "
                       "(SELECT string_agg(id || '=' || locked, ',' ORDER BY id) FROM vm.machine WHERE id BETWEEN 50 AND 55)";
  const char* kRunningRow = "INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, progress) "
                            "VALUES (gen_random_uuid(), {vm}, 1, 'running', 'sending', 10)";
  const auto ports = [](int n) {
    return fmt::format("INSERT INTO vm.migration_port (port, migration_id, node_id) "
                       "SELECT 1000 + g, gen_random_uuid(), 61 + g % 2 FROM generate_series(1, {}) g",
                       n);
  };
  const std::string eighteen = ports(18);
  const struct {
    const char* name;
    std::string setup;
    std::int32_t uid;
    json params;
    int code;
    std::string message;
  } cases[] = {
      {"vm_id 0", "", 911, json{{"vm_id", 0}, {"migration_type", 1}}, -32602,
       R"(vm_id: Validation error: range [{"min": Number(1.0), "value": Number(0)}])"},
      {"target_node_id 0 and vm_id 0, both told", "", 911,
       json{{"vm_id", 0}, {"migration_type", 1}, {"target_node_id", 0}}, -32602,
       "vm_id: Validation error: range [{\"min\": Number(1.0), \"value\": Number(0)}]\n"
       "target_node_id: Validation error: range [{\"min\": Number(1.0), \"value\": Number(0)}]"},
      {"a pool guid as a number", "", 911, json{{"vm_id", 51}, {"migration_type", 2}, {"target_pool_id", 42}}, -32602,
       "invalid type: integer `42`, expected a string"},
      {"one element", "", 911, json::array({51}), -32602, "invalid length 1, expected struct Params with 6 elements"},
      {"seven elements", "", 911, json::array({51, 2, nullptr, "702", nullptr, nullptr, nullptr}), -32602,
       "invalid length 7, expected fewer elements in array"},
      {"no migration_type", "", 911, json{{"vm_id", 51}}, -32602, "missing field `migration_type`"},
      {"a missing VM is read first", "", 911, json{{"vm_id", 99}, {"migration_type", 3}}, -1603, "VM not found"},
      {"an active migration", kRunningRow, 911, json{{"vm_id", 50}, {"migration_type", 1}, {"target_node_id", 62}},
       -1611, "Another migration is already in progress for this VM"},
      {"type 3", "", 911, json{{"vm_id", 50}, {"migration_type", 3}}, -1601, "Bad migration_type value"},
      {"compute without a node", "", 911, json{{"vm_id", 50}, {"migration_type", 1}}, -1602,
       "Bad params for migration_type"},
      {"compute with a pool too", "", 911,
       json{{"vm_id", 50}, {"migration_type", 1}, {"target_node_id", 62}, {"target_pool_id", "702"}}, -1602,
       "Bad params for migration_type"},
      {"storage with a node too", "", 911,
       json{{"vm_id", 51}, {"migration_type", 2}, {"target_node_id", 62}, {"target_pool_id", "702"}}, -1602,
       "Bad params for migration_type"},
      {"a guid beyond 64 bits", "", 911,
       json{{"vm_id", 51}, {"migration_type", 2}, {"target_pool_id", "18446744073709551616"}}, -1602,
       "Bad params for migration_type"},
      {"a negative guid", "", 911, json{{"vm_id", 51}, {"migration_type", 2}, {"target_pool_id", "-5"}}, -1602,
       "Bad params for migration_type"},
      {"a fraction", "", 911, json{{"vm_id", 51}, {"migration_type", 2}, {"target_pool_id", "1.5"}}, -1602,
       "Bad params for migration_type"},
      {"an empty guid", "", 911, json{{"vm_id", 51}, {"migration_type", 2}, {"target_pool_id", ""}}, -1602,
       "Bad params for migration_type"},
      {"a lone plus sign", "", 911, json{{"vm_id", 51}, {"migration_type", 2}, {"target_pool_id", "+"}}, -1602,
       "Bad params for migration_type"},
      {"another vDC's caller", "", 913, json{{"vm_id", 50}, {"migration_type", 1}, {"target_node_id", 62}}, -1604,
       "Access denied to VM"},
      {"a locked VM without migration", "UPDATE vm.machine SET locked = true WHERE id = 50", 911,
       json{{"vm_id", 50}, {"migration_type", 1}, {"target_node_id", 62}}, -1611,
       "Another migration is already in progress for this VM"},
      {"compute of a VM whose creation never completed", "", 911,
       json{{"vm_id", 53}, {"migration_type", 1}, {"target_node_id", 62}}, -1605, "VM state is not allowed for migration"},
      {"compute of a stopped VM", "", 911, json{{"vm_id", 51}, {"migration_type", 1}, {"target_node_id", 62}}, -1605,
       "VM state is not allowed for migration"},
      {"storage of a running VM", "", 911, json{{"vm_id", 50}, {"migration_type", 2}, {"target_pool_id", "702"}}, -1605,
       "VM state is not allowed for migration"},
      {"no status row", "DELETE FROM vm.status_map WHERE vm_id = 51", 911,
       json{{"vm_id", 51}, {"migration_type", 2}, {"target_pool_id", "702"}}, -1605,
       "VM state is not allowed for migration"},
      {"no such node", "", 911, json{{"vm_id", 50}, {"migration_type", 1}, {"target_node_id", 69}}, -1606,
       "Target node not found"},
      {"to the node it runs on", "", 911, json{{"vm_id", 50}, {"migration_type", 1}, {"target_node_id", 61}}, -1607,
       "Target node equals current node"},
      {"to its last node", "", 911, json{{"vm_id", 54}, {"migration_type", 1}, {"target_node_id", 61}}, -1607,
       "Target node equals current node"},
      {"every port of the range reserved, on any node", eighteen, 911,
       json{{"vm_id", 50}, {"migration_type", 1}, {"target_node_id", 62}}, -1608,
       "Live migration is not available: bhyve port pool exhausted"},
      {"no such pool", "", 911, json{{"vm_id", 51}, {"migration_type", 2}, {"target_pool_id", "703"}}, -1609,
       "Target pool not found"},
      {"its own pool", "", 911, json{{"vm_id", 51}, {"migration_type", 2}, {"target_pool_id", "0701"}}, -1610,
       "Target pool equals current pool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    std::string setup = c.setup;
    if (const auto at = setup.find("{vm}"); at != std::string::npos) setup.replace(at, 4, "50");
    if (!setup.empty()) sql(setup);
    const std::string before = scalar(kState);
    const auto request = JsonRpcRequest::create("vm-migrate", c.params);
    auto out = call(request, c.uid);
    ASSERT_FALSE(out) << out->result->dump();
    const auto reply = out.error().to_jsonrpc_response(request.id);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.message, c.message);
    EXPECT_EQ(scalar(kState), before);
  }
}

TEST_F(VmMigrate, SeventeenReservedPortsStillAdmitALiveMigration) {
  sql("INSERT INTO vm.migration_port (port, migration_id, node_id) "
      "SELECT 1000 + g, gen_random_uuid(), 62 FROM generate_series(1, 17) g");
  data(call(JsonRpcRequest::create("vm-migrate", json{{"vm_id", 50}, {"migration_type", 1}, {"target_node_id", 62}}), 911));
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.migration_state WHERE vm_id = 50 AND state = 'accepted'"), "1");
}

TEST_F(VmMigrate, ARequestWhoseIdIsARecordedMigrationIsRefusedAsInProgress) {
  auto request = JsonRpcRequest::create("vm-migrate", json{{"vm_id", 51}, {"migration_type", 2}, {"target_pool_id", "702"}});
  sql(fmt::format("INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, progress) "
                  "VALUES ('{}', 50, 1, 'done', 'done', 100)",
                  request.id.to_string()));
  auto out = call(request, 911);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_jsonrpc_response(request.id).code, -1611);
  EXPECT_EQ(locked(51), "f");
}

// Of two requests for one VM at once, the unique index lets exactly one record its migration.
TEST_F(VmMigrate, TwoRequestsAtOnceAdmitOneMigration) {
  using namespace boost::asio::experimental::awaitable_operators;
  const json params{{"vm_id", 51}, {"migration_type", 2}, {"target_pool_id", "702"}};
  const auto first = JsonRpcRequest::create("vm-migrate", params);
  const auto second = JsonRpcRequest::create("vm-migrate", params);
  const auto who = caller(911);
  const std::optional<std::string> reply_to = "client.reply";
  const ndd::amqp::MessageHeaders headers{};
  auto [a, b] = nivaro_test::run([&]() -> boost::asio::awaitable<std::tuple<router_test::RouteOutcome, router_test::RouteOutcome>> {
    co_return co_await (ndd::router::route_request(first, headers, who, services(), reply_to) &&
                        ndd::router::route_request(second, headers, who, services(), reply_to));
  }());
  ASSERT_NE(bool(a), bool(b));
  const auto& refused = a ? b : a;
  EXPECT_EQ(refused.error().to_jsonrpc_response(std::nullopt).code, -1611);
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.migration_state WHERE vm_id = 51"), "1");
}

// A request that ends without its answer once its record is written (here its handler is
// abandoned while it locks the VM) marks the record failed and gives the lock back: no start
// resumes a migration its client never had accepted.
TEST_F(VmMigrate, ARequestEndedBeforeItsAnswerLeavesItsRecordFailed) {
  using namespace boost::asio::experimental::awaitable_operators;
  sql(R"(
    CREATE FUNCTION public.slow_lock() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN PERFORM pg_sleep(2); RETURN NEW; END $$;
    CREATE TRIGGER slow_lock BEFORE UPDATE OF locked ON vm.machine FOR EACH ROW
      WHEN (NEW.locked AND NOT coalesce(OLD.locked, false)) EXECUTE FUNCTION public.slow_lock();
  )");
  const auto request = JsonRpcRequest::create("vm-migrate", json{{"vm_id", 51}, {"migration_type", 2}, {"target_pool_id", "702"}});
  const auto who = caller(911);
  const std::optional<std::string> reply_to = "client.reply";
  const ndd::amqp::MessageHeaders headers{};
  const bool answered = nivaro_test::run([&]() -> boost::asio::awaitable<bool> {
    auto tasks = std::make_shared<ndd::core::runtime::TaskGroup>(co_await boost::asio::this_coro::executor, "undo");
    services().tasks = tasks;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(700));
    auto raced = co_await (ndd::router::route_request(request, headers, who, services(), reply_to) ||
                           timer.async_wait(boost::asio::use_awaitable));
    // The abandoned request's undo runs in the task group.
    co_await tasks->join(std::chrono::seconds(10));
    tasks->close();
    services().tasks = nullptr;
    co_return raced.index() == 0;
  }());
  sql("DROP TRIGGER slow_lock ON vm.machine; DROP FUNCTION public.slow_lock()");
  ASSERT_FALSE(answered);
  EXPECT_EQ(migration(request.id.to_string(), "state || '|' || phase || '|' || progress || '|' || (error->>'source')"),
            "failed|preparing|100|dispatcher");
  EXPECT_EQ(locked(51), "f");
}

TEST_F(VmMigrate, StatusShowsTheRecordToThoseWhoMaySeeItsVm) {
  const std::string running = "0b6c1a44-0c1e-4a2e-9d8e-2f6a8d0c0001";
  const std::string failed = "0b6c1a44-0c1e-4a2e-9d8e-2f6a8d0c0002";
  const std::string orphaned = "0b6c1a44-0c1e-4a2e-9d8e-2f6a8d0c0003";
  sql(fmt::format(
      "INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, progress, source_node_id, "
      "target_node_id, source_pool_id, target_pool_id, controller_status, error, created_at, updated_at, finished_at) "
      "VALUES ('{}', 50, 1, 'running', 'sending', 60, 61, 62, 701, NULL, '{{\"send\": {{\"status_id\": 20}}}}', NULL, "
      "to_timestamp(1700000000.75), to_timestamp(1700000100.2), NULL), "
      "('{}', 51, 2, 'failed', 'timeout', 100, NULL, NULL, 701, 18446744073709551615, '{{}}', "
      "'{{\"code\": -1611, \"message\": \"Storage migration timeout\", \"source\": \"dispatcher\", \"phase\": \"timeout\"}}', "
      "to_timestamp(1700000000), to_timestamp(1700000300), to_timestamp(1700000300.9)), "
      "('{}', 999, 1, 'done', 'done', 100, 61, 62, 701, NULL, '{{}}', NULL, to_timestamp(5), to_timestamp(6), to_timestamp(7))",
      running, failed, orphaned));
  const json running_reply{{"migration_id", running},
                           {"vm_id", 50},
                           {"migration_type", 1},
                           {"state", "running"},
                           {"phase", "sending"},
                           {"progress", 60},
                           {"source_node_id", 61},
                           {"target_node_id", 62},
                           {"source_pool_id", "701"},
                           {"target_pool_id", nullptr},
                           {"controller_status", {{"send", {{"status_id", 20}}}}},
                           {"error", nullptr},
                           {"created_at", 1700000000},
                           {"updated_at", 1700000100},
                           {"finished_at", nullptr}};
  const auto status = [](json params, std::int32_t uid) {
    return call(JsonRpcRequest::create("vm-migrate-status", std::move(params)), uid);
  };
  EXPECT_EQ(data(status(json{{"migration_id", running}}, 911)), running_reply);
  EXPECT_EQ(data(status(json{{"migration_id", running}}, 912)), running_reply);
  EXPECT_EQ(data(status(json::array({"0B6C1A440C1E4A2E9D8E2F6A8D0C0001"}), 911)), running_reply);
  EXPECT_EQ(data(status(json{{"migration_id", "urn:uuid:" + running}}, 911)), running_reply);
  EXPECT_EQ(data(status(json{{"migration_id", "{" + running + "}"}}, 911)), running_reply);
  const json failed_reply = data(status(json{{"migration_id", failed}}, 911));
  EXPECT_EQ(failed_reply["target_pool_id"], "18446744073709551615");
  EXPECT_EQ(failed_reply["error"], json({{"code", -1611}, {"message", "Storage migration timeout"},
                                         {"source", "dispatcher"}, {"phase", "timeout"}}));
  EXPECT_EQ(failed_reply["finished_at"], 1700000300);
  EXPECT_EQ(data(status(json{{"migration_id", orphaned}}, 911))["vm_id"], 999);

  const struct {
    const char* name;
    json params;
    std::int32_t uid;
    int code;
    std::string message;
  } refusals[] = {
      {"another vDC's caller", json{{"migration_id", running}}, 913, -1604, "Access denied to VM"},
      {"a scoped caller, the VM gone", json{{"migration_id", orphaned}}, 912, -1604, "Access denied to VM"},
      {"no such record", json{{"migration_id", "0b6c1a44-0c1e-4a2e-9d8e-2f6a8d0c0009"}}, 911, -1612,
       "Migration not found"},
      {"three letters", json{{"migration_id", "abc"}}, 911, -32602,
       R"(migration_id: Validation error: vm_migrate_status_bad_uuid [{"value": String("abc")}])"},
      {"quotes escaped", json{{"migration_id", "a\"b"}}, 911, -32602,
       R"(migration_id: Validation error: vm_migrate_status_bad_uuid [{"value": String("a\"b")}])"},
      {"no params", nullptr, 911, -32602, "missing field `migration_id`"},
      {"an empty array", json::array(), 911, -32602, "invalid length 0, expected struct Params with 1 element"},
      {"two elements", json::array({running, running}), 911, -32602, "invalid length 2, expected fewer elements in array"},
      {"a number", json{{"migration_id", 5}}, 911, -32602, "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const auto request = JsonRpcRequest::create("vm-migrate-status", c.params.is_null() ? std::nullopt : std::optional(c.params));
    auto out = call(request, c.uid);
    ASSERT_FALSE(out) << out->result->dump();
    const auto reply = out.error().to_jsonrpc_response(request.id);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.message, c.message);
  }
}

}  // namespace
}  // namespace methods_vm_test
