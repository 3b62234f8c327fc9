// Audit detail enrichment against the main database: the hypervisor of a VM, the storage pools of
// a tenant or of a node; identifiers that do not fit 32 bits are refused, never cut.
#include <set>

#include <gtest/gtest.h>

#include "security_log/security_log.hpp"
#include "db/pool.hpp"
#include "support/migrated_db.hpp"
#include "support/run.hpp"

namespace {

namespace sec = ndd::security_log;
using nlohmann::json;
using nivaro_test::run;

// The statics live for the whole suite, so the database is migrated and filled once and each test
// starts from the same rows. SetUpTestSuite may leave them unset, and SetUp turns that into a
// failed test before the body dereferences pool_.
class Enrichment : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = nivaro_test::MigratedDatabase::open("seclog_enrich");
    // No assertion here: db_ keeps its error for SetUp to print, and pool_ stays empty. In the
    // rows below, pool 300 sits on node 5 without any dataset, so node 5 must yield z01 and z03
    // while tenant 3 yields z01 and z02, and a lookup by the wrong kind of id shows up.
    if (!db_) return;
    // Node 5 (with a base version) hosts pool 100; node 6 (without one) hosts pool 200. VM 12 is on
    // pool 100, VM 13 on pool 200. Tenant 3 has datasets on both pools, tenant 4 none.
    db_.value()->exec(R"(
      INSERT INTO node.node (id, hostname, publicnet_inet) VALUES (5, 'hv-05', '10.0.0.5'), (6, 'hv-06', '10.0.0.6');
      INSERT INTO node.base_version (node_id, kernvers) VALUES (5, '14.1-RELEASE-p3');
      INSERT INTO storage.pool (guid, name, current_node, disks, redundancy) VALUES
        (100, 'z01', 5, 2, 1), (200, 'z02', 6, 2, 1), (300, 'z03', 5, 2, 1);
      INSERT INTO storage.dataset (guid, name, pool, vdc) VALUES
        (1001, 'z01/a', 100, 3), (1002, 'z01/b', 100, 3), (2001, 'z02/c', 200, 3);
      INSERT INTO vm.machine (id, name, status, os_type, memory_count, cpu_count, pool) VALUES
        (12, 'web', 1, 1, 1073741824, 1, 100), (13, 'db', 1, 1, 1073741824, 1, 200);
    )");
    auto pool = run(ndd::db::open_pg_pool({.url = db_.value()->url(), .max_connections = 2}));
    if (pool) pool_.emplace(std::move(*pool));
  }
  static void TearDownTestSuite() {
    // The pool's connections go before the database they point to.
    pool_.reset();
    if (db_) db_->reset();
  }
  void SetUp() override {
    ASSERT_TRUE(db_) << db_.error();
    ASSERT_TRUE(pool_);
  }

  static inline nivaro_test::MigratedDatabase::Opened db_;
  static inline std::optional<ndd::db::PgPool> pool_;
};

TEST_F(Enrichment, AddsTheContextOfItsBranch) {
  struct Case {
    const char* name;
    const char* method;
    json params;
    std::optional<json> details;   // before
    // Empty means that the details must come out exactly as they went in, whether they were absent
    // or not.
    std::optional<json> expected;  // after
  };
  const json pools_of_3 = json{{"storage_location", "z01, z02"}};
  // The two large ids are chosen so that a cut would find a real VM: 4294967308 is 2^32 + 12 and
  // -4294967284 is -2^32 + 12, so the low 32 bits of both are 12 and would yield hv-05. The case
  // with node_id 6 and id 3 shows that node_id wins when both are present.
  const Case cases[] = {
      {"vm with a base version", "vms-start", {{"vm_id", 12}}, std::nullopt,
       json{{"hypervisor_address", "hv-05"}, {"hypervisor_version", "14.1-RELEASE-p3"}}},
      {"vm without a base version", "vm-set", {{"vm_id", 13}}, std::nullopt, json{{"hypervisor_address", "hv-06"}}},
      {"vm by id", "vm-remove", {{"id", 12}}, json{{"k", 1}},
       json{{"hypervisor_address", "hv-05"}, {"hypervisor_version", "14.1-RELEASE-p3"}, {"k", 1}}},
      {"vm_id as text falls back to id", "vms-stop", {{"vm_id", "12"}, {"id", 13}}, std::nullopt,
       json{{"hypervisor_address", "hv-06"}}},
      {"vm_id 12.0 is not an id", "vms-stop", {{"vm_id", 12.0}}, std::nullopt, std::nullopt},
      {"vm_id beyond 32 bits is refused, not cut", "vms-stop", {{"vm_id", 4294967308LL}}, std::nullopt, std::nullopt},
      {"negative beyond 32 bits", "vms-stop", {{"vm_id", -4294967284LL}}, std::nullopt, std::nullopt},
      {"unknown vm", "vms-start", {{"vm_id", 999}}, std::nullopt, std::nullopt},
      {"tenant with datasets on two pools", "vdc-delete", {{"vdc_id", 3}}, std::nullopt, pools_of_3},
      {"tenant without datasets", "vdc-delete", {{"vdc_id", 4}}, std::nullopt, std::nullopt},
      {"network method by tenant", "nets-create", {{"vdc_id", 3}}, std::nullopt, pools_of_3},
      {"edge method by id", "edge-create", {{"id", 3}}, std::nullopt, pools_of_3},
      {"cluster method", "cluster-service-restart", {{"vdc_id", 3}}, std::nullopt, pools_of_3},
      // A node method names a node: the pools it hosts, not a tenant's.
      {"node method", "node-config-set", {{"id", 5}}, std::nullopt, json{{"storage_location", "z01, z03"}}},
      {"node method by node_id", "node-config-set", {{"node_id", 6}, {"id", 3}}, std::nullopt,
       json{{"storage_location", "z02"}}},
      {"other methods are left alone", "user-create", {{"id", 3}}, std::nullopt, std::nullopt},
      {"a name too short", "v", {{"vm_id", 12}}, std::nullopt, std::nullopt},
      {"details that are not an object stay", "vms-start", {{"vm_id", 12}}, json::array({1, 2}), json::array({1, 2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sec::SecurityEvent event;
    event.details = c.details;
    run(sec::enrich_audit_details(*pool_, c.method, c.params, event));
    if (!c.expected) {
      EXPECT_EQ(event.details, c.details);
      continue;
    }
    ASSERT_TRUE(event.details);
    if (event.details->contains("storage_location")) {
      // The statement fixes no order of the pool names.
      const auto names = [](std::string text) {
        // Splits at each ", ". For "z01, z02" the separator is found at 3, "z01" is stored and pos
        // becomes 5; the next search finds none, substr clips the huge count to the end of the
        // text, "z02" is stored and the set is returned.
        std::set<std::string> out;
        for (std::size_t pos = 0;;) {
          const auto sep = text.find(", ", pos);
          out.insert(text.substr(pos, sep - pos));
          if (sep == std::string::npos) return out;
          pos = sep + 2;
        }
      };
      EXPECT_EQ(names((*event.details)["storage_location"].get<std::string>()),
                names((*c.expected)["storage_location"].get<std::string>()));
    } else {
      // Whole-object equality also catches surplus keys: VM 13 must have no hypervisor_version at
      // all, not a null or empty one.
      EXPECT_EQ(*event.details, *c.expected);
    }
  }
}

}  // namespace
