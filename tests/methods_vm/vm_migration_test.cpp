// vm-migration and the storage pipeline of vm-migrate end to end below the router: a migrated
// database and the request stores, storage agents played on the real broker (storage-queue-171
// and -172; node 173 has no agent), the commands they get and the records the reply area follows
// the copy with; then the pipeline's own outcomes when the agents never answer.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "callbacks/storage/area.hpp"
#include "callbacks/vm/area.hpp"
#include "db/entities/vm/types.hpp"
#include "domain/vm/dataset_transfer.hpp"
#include "domain/vm/storage_migration.hpp"
#include "frame/port_source.hpp"
#include "methods/vm/vm_migration.hpp"
#include "support/grants.hpp"
#include "support/held_table.hpp"
#include "support/routing.hpp"
#include "support/run.hpp"
#include "support/vm_stand.hpp"

namespace vm_migration_test {
namespace {

namespace vmm = ndd::methods::vm;
namespace dvm = ndd::domain::vm;
using nlohmann::json;

// Pools z71 (node 171), z72 (node 172), z74 (node 173, no storage agent) and z79 (a node without
// row). VMs: 710 offline on z71 with root dataset z71/vm/710; 711 running on z71; 712 offline on
// z74; 713 offline on z71, dataset named without a pool prefix.
class VmMigration : public nivaro_test::VmStand {
 protected:
  static void SetUpTestSuite() {
    vm_stand_up({.name = "vmmig",
                 .handler = &ndd::callbacks::storage::handle_storage_reply,
                 .vm_nodes = {172},
                 .storage_nodes = {171, 172},
                 .cluster = answer_always(R"({"response":[["zpool_z72",true,"up",172]]})"),
                 .seed = R"(
                   INSERT INTO node.node (id, hostname, publicnet_inet) VALUES
                       (171, 'n171', '10.71.0.1'), (172, 'n172', '10.72.0.1'), (173, 'n173', '10.73.0.1');
                   INSERT INTO storage.pool (guid, name, current_node, lif, disks, redundancy) VALUES
                       (7100, 'z71', 171, '10.0.0.71/24', 1, 0), (7200, 'z72', 172, '10.0.0.72/24', 1, 0),
                       (7400, 'z74', 173, '10.0.0.74/24', 1, 0), (7900, 'z79', 179, '10.0.0.79/24', 1, 0);
                   INSERT INTO storage.dataset (guid, name, pool, type) VALUES
                       (71001, 'z71/vm/710', 7100, 1), (71101, 'z71/vm/711', 7100, 1),
                       (74001, 'z74/vm/712', 7400, 1), (71301, 'archive/vm/713', 7100, 1);
                   INSERT INTO vm.console_lif_port (lif, port) VALUES ('10.0.0.72', 5901), ('10.0.0.72', 5902),
                       ('10.0.0.72', 5903), ('10.0.0.72', 5904), ('10.0.0.72', 5905), ('10.0.0.72', 5906),
                       ('10.0.0.72', 5907), ('10.0.0.72', 5908), ('10.0.0.72', 5909), ('10.0.0.72', 5910),
                       ('10.0.0.71', 5901), ('10.0.0.71', 5902);
                   INSERT INTO vm.nvmf_console_port_pool (port) SELECT g FROM generate_series(7001, 7020) g;
                   INSERT INTO vm.os_profile (id, name, os_name, guest_customization, uefi, type_id,
                                              def_hv_flt_sigabort_interval, def_hv_flt_sigabort_restarts, state,
                                              is_cluster_shared)
                       VALUES ('7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b71', 'freebsd-14-mig', 1, 2, 1, 2, 30, 5, 'active', true);
                   INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, root_dataset)
                       VALUES (710, 1, 'm710', 1, 2, 1024, 1, 7100, 71001), (711, 1, 'm711', 3, 2, 1024, 1, 7100, 71101),
                              (712, 1, 'm712', 1, 2, 1024, 1, 7400, 74001), (713, 1, 'm713', 1, 2, 1024, 1, 7100, 71301);
                 )",
                 .then = []() -> std::string {
                   auto ports = nivaro_test::run(stores().init_snd_rcv_ports(services().cluster_options));
                   return ports ? "" : ports.error().to_string();
                 }});
  }

  void SetUp() override {
    VmStand::SetUp();
    exec(R"(
      UPDATE vm.machine SET locked = false WHERE id BETWEEN 710 AND 713;
      DELETE FROM vm.status_map WHERE vm_id BETWEEN 710 AND 713;
      INSERT INTO vm.status_map (vm_id, status_id, progress) VALUES (710, 1, 100), (711, 3, 100), (712, 10, 100),
        (713, 1, 100);
      DELETE FROM vm.migration_state;
    )");
  }

  static Called migrate(json params, const nivaro_test::FrameSetup& setup = {}) {
    return call_method("vm-migration", std::move(params), setup, decoded<vmm::VmMigrationParams>(&vmm::vm_migration));
  }
  static std::string vm_row(std::int32_t vm) {
    return scalar(fmt::format("SELECT (SELECT status_id || '/' || progress FROM vm.status_map WHERE vm_id = {0}) || ' ' "
                              "|| (SELECT locked FROM vm.machine WHERE id = {0})",
                              vm));
  }
  // The ports the pool holds on `node` for `owner`.
  static bool holds_port(std::int32_t node, const std::string& owner) {
    auto ports = stores().snd_rcv_ports();
    if (!ports) return false;
    auto slots = (*ports)->lock();
    if (!slots) return false;
    for (const auto& [key, slot] : **slots)
      if (key.node_id == node)
        if (const auto* held = std::get_if<ndd::stores::SndRcvReserved>(&slot); held && held->rpc_id == owner) return true;
    return false;
  }
};

TEST_F(VmMigration, StartsTheCopyAndLeavesItToTheReplyArea) {
  const auto called = migrate(json{{"vm_id", 710}, {"migration_pool", "z72"}});
  ASSERT_TRUE(called.result) << called.result.error().debug_string();
  EXPECT_TRUE(called.result->relayed());

  const auto received = commands(*storage_agent_of(172), called.rpc_id);
  ASSERT_EQ(received.size(), 1u);
  const json& receiver = received[0].json;
  EXPECT_EQ(receiver["method"], "vm-send-receive");
  EXPECT_EQ(receiver["id"], called.rpc_id);
  EXPECT_EQ(receiver["params"]["receiver"]["dataset_name"], "z72/vm/710");
  EXPECT_EQ(receiver["params"]["receiver"]["timeout"], 30);
  const auto port = receiver["params"]["receiver"]["port"];

  const auto operation = vi(called.rpc_id);
  ASSERT_TRUE(operation);
  EXPECT_EQ(operation->method, "vm-migration");
  EXPECT_EQ(*operation->params, json({{"dst_dataset_name", "z72/vm/710"}, {"src_dataset_name", "z71/vm/710"},
                                      {"src_dataset_guid", "71001"}, {"src_node_id", 171}, {"dst_node_id", 172},
                                      {"src_pool_name", "z71"}, {"dst_pool_name", "z72"}, {"dst_pool_guid", "7200"},
                                      {"dst_pool_lif", "10.0.0.72"}}));
  const auto on_source = storage_agent_of(171)->settle();
  ASSERT_TRUE(on_source) << on_source.error();
  std::optional<json> sender;
  for (const auto& m : *on_source)
    if (m.json.value("method", "") == "vm-send-receive" && m.json["params"].contains("sender")) sender = m.json;
  ASSERT_TRUE(sender);
  const std::string sender_id = (*sender)["id"];
  EXPECT_NE(sender_id, called.rpc_id);
  EXPECT_EQ((*sender)["params"]["sender"],
            json({{"dataset_name", "z71/vm/710"}, {"host", "10.72.0.1"}, {"port", port}, {"timeout", 30}}));
  const auto sender_row = vi(sender_id);
  ASSERT_TRUE(sender_row);
  EXPECT_EQ(sender_row->upper_id, called.rpc_id);
  const auto job_row = job(called.rpc_id);
  ASSERT_TRUE(job_row);
  EXPECT_EQ(job_row->required, 1);
  // The lock taken for the copy goes with the job: its completion or its time-out releases it.
  EXPECT_TRUE(job_row->vm_locked);
  EXPECT_EQ(vm_row(710), "18/10 true");
  EXPECT_TRUE(holds_port(172, called.rpc_id));
}

TEST_F(VmMigration, RefusalsLeaveTheVmAndTheStoresAsTheyWere) {
  const struct {
    const char* name;
    const char* setup;
    json params;
    bool unrestricted;
    int code;
    std::string message;
  } cases[] = {
      {"an active migration", "INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, progress) "
                              "VALUES (gen_random_uuid(), 710, 2, 'accepted', 'preparing', 0)",
       json{{"vm_id", 710}, {"migration_pool", "z72"}}, true, -1611, "Another migration is already in progress for this VM"},
      {"a caller limited to vDCs", "", json{{"vm_id", 710}, {"migration_pool", "z72"}}, false, -25300,
       "Method available to the Cluster master role only"},
      {"no such VM", "", json{{"vm_id", 7999}, {"migration_pool", "z72"}}, true, -25304,
       "Unable to determine node for migration VM"},
      {"its own pool", "", json{{"vm_id", 710}, {"migration_pool", "z71"}}, true, -25305,
       "Migration to the same pool is not possible"},
      {"a running VM", "", json{{"vm_id", 711}, {"migration_pool", "z72"}}, true, -25306,
       "Migration not offlined VM is not possible"},
      {"a pool whose node has no row: the claim goes back", "", json{{"vm_id", 710}, {"migration_pool", "z79"}}, true,
       -25307, "Unable to determine node for migration pool, not imported?"},
      {"no such pool", "", json{{"vm_id", 710}, {"migration_pool", "z98"}}, true, -25307,
       "Unable to determine node for migration pool, not imported?"},
      {"a pool of three digits", "", json{{"vm_id", 710}, {"migration_pool", "z002"}}, true, -32602,
       "migration_pool: Bad migration_pool parameter value"},
      {"upper case", "", json{{"vm_id", 710}, {"migration_pool", "Z02"}}, true, -32602,
       "migration_pool: Bad migration_pool parameter value"},
      {"by position, one element", "", json::array({710}), true, -32602,
       "invalid length 1, expected struct Params with 2 elements"},
      {"vm_id as text", "", json{{"vm_id", "710"}, {"migration_pool", "z72"}}, true, -32602,
       "invalid type: string \"710\", expected i32"},
      {"a VM another request locked", "UPDATE vm.machine SET locked = true WHERE id = 710",
       json{{"vm_id", 710}, {"migration_pool", "z72"}}, true, -1611, "Another migration is already in progress for this VM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (*c.setup) exec(c.setup);
    const std::string before = vm_row(710) + "|" + vm_row(711);
    nivaro_test::FrameSetup setup;
    if (!c.unrestricted) setup.grants = {.scopes = {{.attr_id = 1, .value = 1, .role_id = 1}}, .is_global = false};
    const auto called = migrate(c.params, setup);
    ASSERT_FALSE(called.result);
    EXPECT_EQ(code_of(called.result.error()), c.code);
    EXPECT_EQ(message_of(called.result.error()), c.message);
    EXPECT_EQ(vm_row(710) + "|" + vm_row(711), before);
    EXPECT_FALSE(vi(called.rpc_id));
    EXPECT_FALSE(job(called.rpc_id));
    EXPECT_FALSE(holds_port(179, called.rpc_id));
  }
}

// By its name through the router and its route row, as the road hands it over: the method itself
// refuses a VM it cannot place.
TEST_F(VmMigration, TheMethodIsReachedThroughItsRouteRow) {
  const auto& request = nivaro_test::kept_request("vm-migration", json{{"vm_id", 7999}, {"migration_pool", "z72"}});
  const std::string rpc_id = request.id.to_string();
  journal_row(rpc_id, request.method);
  const auto out = nivaro_test::route_as(request, nivaro_test::global_grants(),
                                         {.services = services(), .stores = stores(), .reply_to = client().queue()});
  ASSERT_FALSE(out);
  EXPECT_EQ(code_of(out.error()), -25304);
  EXPECT_EQ(message_of(out.error()), "Unable to determine node for migration VM");
  EXPECT_FALSE(vi(rpc_id));
  EXPECT_FALSE(job(rpc_id));
}

// The sender's node takes no command: the receiver already told to listen is asked to remove what
// it received, and nothing of the copy stays (records, port, lock); the VM shows the failure.
TEST_F(VmMigration, ASenderThatCannotBeToldUndoesTheCopy) {
  const auto called = migrate(json{{"vm_id", 712}, {"migration_pool", "z72"}});
  ASSERT_FALSE(called.result);
  EXPECT_NE(message_of(called.result.error()).find("storage-queue-173"), std::string::npos)
      << message_of(called.result.error());
  const auto on_target = storage_agent_of(172)->settle();
  ASSERT_TRUE(on_target) << on_target.error();
  bool receiver = false, removal = false;
  for (const auto& m : *on_target) {
    if (m.json.value("id", "") == called.rpc_id) receiver = true;
    if (m.json.value("method", "") == "vms-remove" && m.json["params"].value("root_dataset_name", "") == "z72/vm/712")
      removal = m.json["params"]["id"] == 712;
  }
  EXPECT_TRUE(receiver);
  EXPECT_TRUE(removal);
  EXPECT_EQ(vm_row(712), "19/100 false");
  EXPECT_FALSE(vi(called.rpc_id));
  EXPECT_FALSE(job(called.rpc_id));
  EXPECT_FALSE(holds_port(172, called.rpc_id));
}

// The request's deadline passes while the copy looks for the destination's node: what the copy
// took (the VM's status and its lock) goes back all the same, on a bound of its own.
TEST_F(VmMigration, ADeadlineThatEndsTheStartGivesTheVmBack) {
  auto held = std::make_unique<nivaro_test::HeldTable>(db_url(), "node.node");
  const std::string rpc_id = ndd::core::Uuid::random_v4().to_string();
  const ndd::frame::PortSource source(services(), &stores(), std::chrono::steady_clock::now() + std::chrono::seconds(1));
  const auto started = nivaro_test::run(dvm::start_vm_send_receive(
      dvm::TransferPort::from(source), {.rpc_id = rpc_id, .vm_id = 710, .migration_pool = "z72", .reply_to = "", .sync = false, .claim = true}));
  held->release();
  ASSERT_FALSE(started);
  EXPECT_EQ(vm_row(710), "1/100 false");
  EXPECT_FALSE(vi(rpc_id));
  EXPECT_FALSE(job(rpc_id));
  EXPECT_FALSE(holds_port(172, rpc_id));
}

TEST(DatasetTransferNames, TheFirstPoolComponentIsReplacedWhole) {
  EXPECT_EQ(dvm::destination_dataset_name("z01/vm/7", "z02"), "z02/vm/7");
  EXPECT_EQ(dvm::destination_dataset_name("z013/vm/7", "z02"), "z02/vm/7");
  EXPECT_EQ(dvm::destination_dataset_name("z01", "z02"), "z01");
  EXPECT_EQ(dvm::destination_dataset_name("pool/z01/x", "z02"), "pool/z01/x");
  EXPECT_EQ(dvm::destination_dataset_name("z0/vm/7", "z02"), "z0/vm/7");
}

// The storage pipeline of vm-migrate on its own, with the migration recorded and the VM locked as
// vm-migrate leaves them.
class StoragePipeline : public VmMigration {
 protected:
  static std::string accept(std::int32_t vm, const char* target_pool) {
    const std::string id = ndd::core::Uuid::random_v4().to_string();
    exec(fmt::format("INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, progress, "
                     "source_pool_id, target_pool_id) VALUES ('{}', {}, 2, 'accepted', 'preparing', 0, 7100, {}); "
                     "UPDATE vm.machine SET locked = true WHERE id = {}",
                     id, vm, target_pool, vm));
    return id;
  }
  static void run_pipeline(const std::string& id, std::int32_t vm, const char* target_pool, std::uint32_t timeout) {
    run_loop([&](Tasks) -> boost::asio::awaitable<void> {
      co_await dvm::run_storage_migration(ndd::frame::PortSource(services(), &stores()), *ndd::core::Uuid::parse(id), vm,
                                          target_pool, timeout);
    });
  }
  static std::string record(const std::string& id) {
    return scalar(fmt::format("SELECT state || '|' || phase || '|' || progress || '|' || coalesce(error::text, '-') "
                              "FROM vm.migration_state WHERE migration_id = '{}'",
                              id));
  }
};

// The copy never ends: the time-out fails the migration, frees the VM and has what the copy left
// on the pools removed: the destination's received dataset, and the snapshot the sending side
// reported (with its rows).
TEST_F(StoragePipeline, ATargetThatNeverAnswersEndsInATimeoutThatFreesTheVm) {
  for (const bool sender_reports : {false, true}) {
    SCOPED_TRACE(sender_reports ? "the sender reported its snapshot" : "neither side answered");
    SetUp();
    const std::string snapshot = fmt::format("z71/vm/710@mig{}", sender_reports);
    // What the agents were told to remove, so far.
    const auto removals = [&snapshot]() -> std::pair<std::size_t, std::size_t> {
      std::pair<std::size_t, std::size_t> n{0, 0};
      const auto on_target = storage_agent_of(172)->settle();
      const auto on_source = storage_agent_of(171)->settle();
      EXPECT_TRUE(on_target && on_source);
      if (!on_target || !on_source) return n;
      for (const auto& m : *on_target)
        if (m.method() == "vms-remove" && m.json["params"].value("root_dataset_name", "") == "z72/vm/710" &&
            m.json["params"].value("pool_name", "") == "z72")
          ++n.first;
      for (const auto& m : *on_source)
        if (m.method() == "vms-snapshot-remove" && m.json["params"].value("snapshot_name", "") == snapshot) ++n.second;
      return n;
    };
    const auto before = removals();
    const std::string id = accept(710, "7200");
    std::thread sender([&] {
      if (!sender_reports) return;
      std::optional<std::string> sender_id;
      for (int i = 0; i < 100 && !sender_id; ++i) {
        for (const auto& m : storage_agent_of(171)->messages())
          if (m.method() == "vm-send-receive" && m.json["params"].contains("sender") &&
              vi(m.json["id"].get<std::string>()) && vi(m.json["id"].get<std::string>())->upper_id == id)
            sender_id = m.json["id"].get<std::string>();
        if (!sender_id) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ASSERT_TRUE(sender_id);
      EXPECT_TRUE(deliver(*sender_id, json{{"id", *sender_id},
                                           {"jsonrpc", "2.0"},
                                           {"method", "vm-send-receive"},
                                           {"result",
                                            {{"code", 1},
                                             {"data",
                                              {{"sender",
                                                {{"snap_name", snapshot},
                                                 {"snap_guid", "7109001"},
                                                 {"snap_creation", 1700000000}}}}}}}}));
    });
    run_pipeline(id, 710, "7200", 3);
    sender.join();
    EXPECT_EQ(record(id), "failed|timeout|100|{\"code\": -1611, \"phase\": \"timeout\", \"source\": \"dispatcher\", "
                          "\"message\": \"Storage migration timeout\"}");
    EXPECT_EQ(vm_row(710), "19/100 false");
    EXPECT_FALSE(stores().migration_links().lookup_migration_link(710));
    EXPECT_EQ(commands(*storage_agent_of(172), id).size(), 1u);
    const auto after = removals();
    EXPECT_EQ(after.first - before.first, 1u) << "what the destination received";
    EXPECT_EQ(after.second - before.second, sender_reports ? 1u : 0u) << "the sender's snapshot";
    EXPECT_EQ(scalar("SELECT count(*) FROM storage.dataset WHERE guid = 7109001"), "0");
    EXPECT_EQ(scalar("SELECT count(*) FROM vm.snapshot_assignment WHERE guid = 7109001"), "0");
  }
}

// The reply area ends the migration and lets its VM go, which another request then locks: the
// pipeline (and the follower after a restart) leave that lock alone.
TEST_F(StoragePipeline, AMigrationTheReplyAreaEndsIsNotUndoneByThePipeline) {
  for (const bool follower : {false, true}) {
    SCOPED_TRACE(follower ? "the follower" : "the pipeline");
    SetUp();
    const std::string id = accept(710, "7200");
    std::thread ender([&] {
      // Under way: the follower follows it (its link), the pipeline's receiver has the command.
      const auto under_way = [&] {
        if (follower) return stores().migration_links().lookup_migration_link(710).has_value();
        for (const auto& m : storage_agent_of(172)->messages())
          if (m.json.value("id", "") == id) return true;
        return false;
      };
      for (int i = 0; i < 100 && !under_way(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(under_way());
      EXPECT_TRUE(stores().migration_links().lookup_migration_link(710).has_value());
      exec(fmt::format("UPDATE vm.migration_state SET state = 'done', phase = 'done', progress = 100 "
                       "WHERE migration_id = '{}'; UPDATE vm.status_map SET status_id = 1, progress = 10 "
                       "WHERE vm_id = 710",
                       id));
    });
    if (follower)
      run_loop([&](Tasks) -> boost::asio::awaitable<void> {
        co_await dvm::observe_storage_migration(ndd::frame::PortSource(services(), &stores()),
                                                *ndd::core::Uuid::parse(id), 710, 20);
      });
    else
      run_pipeline(id, 710, "7200", 20);
    ender.join();
    EXPECT_EQ(record(id), "done|done|100|-");
    EXPECT_EQ(vm_row(710), "1/10 true") << "the lock is the other request's";
  }
}

TEST_F(StoragePipeline, ALateFailureOfTheDispatcherLeavesAnEndedMigrationAlone) {
  const std::string id = accept(710, "7200");
  exec(fmt::format("UPDATE vm.migration_state SET state = 'done', phase = 'done', progress = 100 "
                   "WHERE migration_id = '{}'; UPDATE vm.machine SET locked = false WHERE id = 710",
                   id));
  run_loop([&](Tasks) -> boost::asio::awaitable<void> {
    co_await dvm::finalize_storage_failure(services().postgres, *ndd::core::Uuid::parse(id), 710, "timeout", -1611,
                                           "dispatcher", "Storage migration timeout");
  });
  EXPECT_EQ(record(id), "done|done|100|-");
  EXPECT_EQ(vm_row(710), "1/100 false");
}

TEST_F(StoragePipeline, FailuresBeforeTheCopyEndTheMigrationAndFreeTheVm) {
  const struct {
    const char* name;
    std::int32_t vm;
    const char* target;
    std::string record;
  } cases[] = {
      {"no such pool", 710, "7777",
       "failed|storage_failed|100|{\"code\": -25201, \"phase\": \"storage_failed\", \"source\": \"dispatcher\", "
       "\"message\": \"Target pool not found\"}"},
      {"a pool whose node has no row", 710, "7900",
       "failed|storage_failed|100|{\"code\": -25307, \"phase\": \"storage_failed\", \"source\": \"dispatcher\", "
       "\"message\": \"Unable to determine node for migration pool, not imported?\"}"},
      {"its own pool", 710, "7100",
       "failed|storage_failed|100|{\"code\": -25305, \"phase\": \"storage_failed\", \"source\": \"dispatcher\", "
       "\"message\": \"Migration to the same pool is not possible\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::string id = accept(c.vm, c.target);
    run_pipeline(id, c.vm, c.target, 20);
    EXPECT_EQ(record(id), c.record);
    EXPECT_EQ(vm_row(c.vm), "19/100 false");
    EXPECT_FALSE(vi(id));
    EXPECT_FALSE(stores().migration_links().lookup_migration_link(c.vm));
  }
}

// The receiving side's report ends the copy vm-migration asked for: the VM registered in the
// destination pool, the destination's VM agent told, the copy no longer needed removed, and the
// answer to that removal ends the request; each road releases the lock the copy took.
class CopyCompletion : public VmMigration {
 protected:
  static inline std::int32_t last_vm = 730;
  static std::int32_t make_vm() {
    const std::int32_t vm = ++last_vm;
    exec(fmt::format("INSERT INTO storage.dataset (guid, name, pool, type) VALUES ({0}01, 'z71/vm/{0}', 7100, 1);"
                     "INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, root_dataset,"
                     " os_profile) VALUES ({0}, 1, 'm{0}', 1, 2, 1024, 1, 7100, {0}01,"
                     " '7a1c0a52-3b0e-4d7c-9a55-0f0e0d0c0b71');"
                     "INSERT INTO vm.status_map (vm_id, status_id, progress) VALUES ({0}, 1, 100)",
                     vm));
    return vm;
  }
  // The VM agent of node 172 answers vm-set with `answer`, as its reply area is handed it (one
  // rule for the suite, the answer the test's).
  static inline std::mutex answer_mutex;
  static inline json vm_set_answer;
  // Run just before the answer is handed over.
  static inline std::function<void()> before_answer;
  static void vm_set_answered(json answer, std::function<void()> before = {}) {
    {
      std::lock_guard lock(answer_mutex);
      vm_set_answer = std::move(answer);
      before_answer = std::move(before);
    }
    static const bool ruled = [] {
      vm_agent_of(172)->respond([](const nivaro_test::AgentMessage& m) { return m.method() == "vm-set"; },
                                [](const nivaro_test::AgentMessage& m) -> std::optional<nivaro_test::AgentReply> {
                                  json reply;
                                  std::function<void()> before;
                                  {
                                    std::lock_guard lock(answer_mutex);
                                    reply = vm_set_answer;
                                    before = before_answer;
                                  }
                                  if (before) before();
                                  reply["id"] = m.json["id"];
                                  reply["jsonrpc"] = "2.0";
                                  (void)deliver(m.json["id"].get<std::string>(), reply,
                                                {.area = &ndd::callbacks::vm::kArea});
                                  return std::nullopt;
                                });
      return true;
    }();
    (void)ruled;
  }
  static json receiver_report(std::int32_t vm) {
    return json{{"jsonrpc", "2.0"},
                {"method", "vm-send-receive"},
                {"result",
                 {{"code", 1},
                  {"data",
                   {{"receiver",
                     {{"dataset_name", fmt::format("z72/vm/{}", vm)},
                      {"dataset_guid", fmt::format("{}02", vm)},
                      {"volumes", json::array()},
                      {"snapshots", json::array()}}}}}}}};
  }
  // A storage migration of vm-migrate whose copy of `vm` is under way: its record, the VM locked,
  // the operation's job and record (`params`); its id.
  static std::string migration_under_way(std::int32_t vm, json params) {
    const std::string id = ndd::core::Uuid::random_v4().to_string();
    exec(fmt::format("INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, progress, "
                     "source_pool_id, target_pool_id) VALUES ('{}', {}, 2, 'running', 'preparing', 10, 7100, 7200); "
                     "UPDATE vm.machine SET locked = true WHERE id = {}",
                     id, vm, vm));
    store_job({.rpc_id = id, .method = "vm-migration", .required = 1});
    store_vi({.rpc_id = id, .method = "vm-migration", .vm_id = vm, .params = std::move(params)});
    return id;
  }
  // The removal the storage agent of `node` was asked for under `rpc_id`.
  static std::optional<json> removal_on(std::int32_t node, const std::string& rpc_id) {
    for (const auto& m : commands(*storage_agent_of(node), rpc_id))
      if (m.method() == "vms-remove") return m.json["params"];
    return std::nullopt;
  }
};

TEST_F(CopyCompletion, AnAcceptedVmSetMovesTheVmAndTheSourcesRemovalEndsTheRequest) {
  vm_set_answered(json{{"result", {{"code", 1}}}});
  const std::int32_t vm = make_vm();
  const auto called = migrate(json{{"vm_id", vm}, {"migration_pool", "z72"}});
  ASSERT_TRUE(called.result) << called.result.error().debug_string();
  ASSERT_TRUE(deliver(called.rpc_id, receiver_report(vm)));
  EXPECT_EQ(scalar(fmt::format("SELECT pool || '|' || root_dataset || '|' || host(vnc_host) || '|' || vnc_port || '|' || "
                               "txt_console_port FROM vm.machine WHERE id = {}",
                               vm)),
            fmt::format("7200|{}02|10.0.0.72|5901|5902", vm));
  EXPECT_EQ(scalar(fmt::format("SELECT name || '|' || pool FROM storage.dataset WHERE guid = {}02", vm)),
            fmt::format("z72/vm/{}|7200", vm));
  EXPECT_EQ(vm_row(vm), "18/90 true");
  const auto removal = removal_on(171, called.rpc_id);
  ASSERT_TRUE(removal);
  EXPECT_EQ(*removal, json({{"id", vm}, {"pool_name", "z71"}, {"root_dataset_name", fmt::format("z71/vm/{}", vm)},
                            {"root_dataset", fmt::format("{}01", vm)}}));
  // A second report of the receiving side changes nothing.
  ASSERT_TRUE(deliver(called.rpc_id, receiver_report(vm)));
  EXPECT_EQ(commands(*storage_agent_of(171), called.rpc_id).size(), 1u);

  ASSERT_TRUE(deliver(called.rpc_id, json{{"id", called.rpc_id}, {"jsonrpc", "2.0"}, {"method", "vms-remove"},
                                          {"result", {{"code", 1}}}}));
  const auto answers = client_replies(called.rpc_id);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"]["data"], fmt::format("VM {} migration completed", vm));
  EXPECT_EQ(vm_row(vm), "1/100 false");
  EXPECT_FALSE(job(called.rpc_id));
}

TEST_F(CopyCompletion, ARefusedVmSetFailsTheCopyAndAnswersItsClient) {
  vm_set_answered(json{{"error", {{"code", 9}, {"message", "no room"}}}});
  const std::int32_t vm = make_vm();
  const auto called = migrate(json{{"vm_id", vm}, {"migration_pool", "z72"}});
  ASSERT_TRUE(called.result) << called.result.error().debug_string();
  ASSERT_TRUE(deliver(called.rpc_id, receiver_report(vm)));
  const auto answers = client_replies(called.rpc_id);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["error"], json({{"code", -25310}, {"message", fmt::format("VM {} migration failed: no room", vm)}}));
  EXPECT_EQ(vm_row(vm), "19/100 false");
  EXPECT_FALSE(job(called.rpc_id));
  EXPECT_FALSE(vi(called.rpc_id));
}

TEST_F(CopyCompletion, ARegistrationThatCannotBeMadeRemovesTheReceivedCopy) {
  vm_set_answered(json{{"result", {{"code", 1}}}});
  const std::int32_t vm = make_vm();
  const auto called = migrate(json{{"vm_id", vm}, {"migration_pool", "z72"}});
  ASSERT_TRUE(called.result) << called.result.error().debug_string();
  json report = receiver_report(vm);
  report["result"]["data"]["receiver"]["dataset_guid"] = "not-a-guid";
  ASSERT_TRUE(deliver(called.rpc_id, report));
  EXPECT_EQ(scalar(fmt::format("SELECT pool FROM vm.machine WHERE id = {}", vm)), "7100");
  // Let go at once, not when (or if) the removal is answered.
  EXPECT_EQ(scalar(fmt::format("SELECT locked FROM vm.machine WHERE id = {}", vm)), "f");
  const auto removal = removal_on(172, called.rpc_id);
  ASSERT_TRUE(removal);
  EXPECT_EQ((*removal)["root_dataset_name"], fmt::format("z72/vm/{}", vm));
  EXPECT_EQ((*removal)["pool_name"], "z72");
  ASSERT_TRUE(deliver(called.rpc_id, json{{"id", called.rpc_id}, {"jsonrpc", "2.0"}, {"method", "vms-remove"},
                                          {"result", {{"code", 1}}}}));
  const auto answers = client_replies(called.rpc_id);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["error"]["code"], -25310);
  EXPECT_EQ(vm_row(vm), "19/100 false");
}

// A registration that cannot be made ends the migration of vm-migrate failed and frees its VM at
// once, whoever follows it.
TEST_F(CopyCompletion, ARegistrationThatCannotBeMadeEndsTheMigration) {
  const std::int32_t vm = make_vm();
  const std::string id =
      migration_under_way(vm, json{{"dst_pool_name", "z72"}, {"dst_pool_guid", "7200"}, {"dst_node_id", 172}});
  json report = receiver_report(vm);
  report["result"]["data"]["receiver"]["dataset_guid"] = "x";
  ASSERT_TRUE(deliver(id, report));
  EXPECT_EQ(scalar(fmt::format("SELECT state || '|' || phase || '|' || (error->>'source') FROM vm.migration_state "
                               "WHERE migration_id = '{}'",
                               id)),
            "failed|storage_failed|dispatcher");
  EXPECT_EQ(scalar(fmt::format("SELECT locked FROM vm.machine WHERE id = {}", vm)), "f");
}

// The destination's verdict comes once the migration ended (its pipeline's time-out failed it
// during the wait): the VM is not moved on. Its registration goes back to the source, which keeps
// its copy, and what the destination received is removed, as after a registration that could not
// be made.
TEST_F(CopyCompletion, AVerdictAfterTheMigrationEndedDoesNotMoveItOn) {
  const std::int32_t vm = make_vm();
  const std::string id = migration_under_way(vm, json{{"dst_dataset_name", fmt::format("z72/vm/{}", vm)},
                                                      {"src_dataset_name", fmt::format("z71/vm/{}", vm)},
                                                      {"src_dataset_guid", fmt::format("{}01", vm)},
                                                      {"src_node_id", 171},
                                                      {"dst_node_id", 172},
                                                      {"src_pool_name", "z71"},
                                                      {"dst_pool_name", "z72"},
                                                      {"dst_pool_guid", "7200"},
                                                      {"dst_pool_lif", "10.0.0.72"}});
  vm_set_answered(json{{"result", {{"code", 1}}}}, [id] {
    exec(fmt::format("UPDATE vm.migration_state SET state = 'failed', phase = 'timeout' WHERE migration_id = '{}'", id));
  });
  ASSERT_TRUE(deliver(id, receiver_report(vm)));
  EXPECT_FALSE(removal_on(171, id)) << "the source keeps its copy";
  const auto removal = removal_on(172, id);
  ASSERT_TRUE(removal);
  EXPECT_EQ((*removal)["root_dataset_name"], fmt::format("z72/vm/{}", vm));
  const auto kept = vi(id);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->svc_data) << "the removal's answer ends the copy failed";
  EXPECT_EQ(scalar(fmt::format("SELECT state || '|' || phase FROM vm.migration_state WHERE migration_id = '{}'", id)),
            "failed|timeout");
  EXPECT_EQ(scalar(fmt::format("SELECT pool || '|' || root_dataset || '|' || host(vnc_host) FROM vm.machine WHERE id = {}",
                               vm)),
            fmt::format("7100|{}01|10.0.0.71", vm));
  EXPECT_EQ(scalar(fmt::format("SELECT name || '|' || pool FROM storage.dataset WHERE guid = {}01", vm)),
            fmt::format("z71/vm/{}|7100", vm));
  vm_set_answered(json{{"result", {{"code", 1}}}});
}

// A storage migration of vm-migrate from its pipeline to its end, the agents answering as they
// would: the record done, the VM in the destination pool, offline again and unlocked.
TEST_F(CopyCompletion, AStorageMigrationRunsToItsEnd) {
  vm_set_answered(json{{"result", {{"code", 1}}}});
  const std::int32_t vm = make_vm();
  const std::string id = ndd::core::Uuid::random_v4().to_string();
  exec(fmt::format("INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, progress, "
                   "source_pool_id, target_pool_id) VALUES ('{}', {}, 2, 'accepted', 'preparing', 0, 7100, 7200); "
                   "UPDATE vm.machine SET locked = true WHERE id = {}",
                   id, vm, vm));
  // The storage agents: the receiving side reports once the copy is sent, the source's removal is
  // answered; each as the storage reply area is handed it.
  std::thread agents([&] {
    for (int i = 0; i < 100 && commands(*storage_agent_of(172), id).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(deliver(id, receiver_report(vm)));
    EXPECT_TRUE(deliver(id, json{{"id", id}, {"jsonrpc", "2.0"}, {"method", "vms-remove"}, {"result", {{"code", 1}}}}));
  });
  run_loop([&](Tasks) -> boost::asio::awaitable<void> {
    co_await dvm::run_storage_migration(ndd::frame::PortSource(services(), &stores()), *ndd::core::Uuid::parse(id), vm,
                                        "7200", 30);
  });
  agents.join();
  EXPECT_EQ(scalar(fmt::format("SELECT state || '|' || phase || '|' || progress || '|' || "
                               "(controller_status ? 'receive') FROM vm.migration_state WHERE migration_id = '{}'",
                               id)),
            "done|done|100|true");
  EXPECT_EQ(scalar(fmt::format("SELECT pool FROM vm.machine WHERE id = {}", vm)), "7200");
  EXPECT_EQ(vm_row(vm), "1/100 false");
  EXPECT_FALSE(job(id));
  EXPECT_FALSE(stores().migration_links().lookup_migration_link(vm));
}

}  // namespace
}  // namespace vm_migration_test
