#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/entities/migration/state.hpp"
#include "fixture.hpp"

namespace {

using ndd::Result;
using ndd::core::Uuid;
using ndd::db::DbError;
using ndd::db::DbErrorKind;
using ndd::db::Tx;
using nlohmann::json;
namespace mig = ndd::db::entities::migration;
using mig::MigrationPhaseValue;
using mig::MigrationStateValue;

class MigrationState : public tenant_test::StoreTest {
 protected:
  Uuid add(const std::string& state, int progress, const std::string& controller_status = "{}") {
    const Uuid id = Uuid::random_v4();
    exec(fmt::format(
        "INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, "
        "progress, controller_status) VALUES ('{}', 7, 1, '{}', 'preparing', {}, '{}')",
        id, state, progress, controller_status));
    return id;
  }
  std::string get(const Uuid& id, const std::string& expr) const {
    return scalar(fmt::format("SELECT ({})::text FROM vm.migration_state WHERE migration_id = '{}'",
                              expr, id));
  }
  mig::VmMigrationStateRow read(const Uuid& id) {
    auto row = tx([&](Tx& t) -> Result<mig::VmMigrationStateRow, DbError> {
      auto rows = t.query("SELECT * FROM vm.migration_state WHERE migration_id = $1", id);
      if (!rows) return ndd::unexpected(rows.error());
      return mig::VmMigrationStateRow::decode((*rows)[0]);
    });
    EXPECT_TRUE(row.has_value()) << row.error().text();
    return row.value_or(mig::VmMigrationStateRow{});
  }
};

TEST_F(MigrationState, ProgressNeverGoesBackAndStateAndPhaseAreSet) {
  const Uuid id = add("running", 60);
  ASSERT_TRUE(tx([&](Tx& t) {
    return mig::update_state_phase_progress(t, id, MigrationStateValue::Running,
                                            MigrationPhaseValue::Sending, 40);
  }).has_value());
  const auto r = read(id);
  EXPECT_EQ(r.progress, 60);
  EXPECT_EQ(r.state, MigrationStateValue::Running);
  EXPECT_EQ(r.phase, MigrationPhaseValue::Sending);
  ASSERT_TRUE(tx([&](Tx& t) {
    return mig::update_state_phase_progress(t, id, MigrationStateValue::Running,
                                            MigrationPhaseValue::Finalizing, 90);
  }).has_value());
  EXPECT_EQ(get(id, "progress"), "90");
  EXPECT_EQ(get(id, "phase"), "finalizing");
}

TEST_F(MigrationState, MarkTerminalFailed) {
  struct Case {
    const char* name;
    const char* state;
    int progress;
    const char* state_after;
    const char* progress_after;
    bool failed_now;
  };
  const Case cases[] = {
      {"raises progress to 100", "running", 30, "failed", "100", true},
      {"keeps a larger progress", "accepted", 120, "failed", "120", true},
      {"a finished migration stays done", "done", 100, "done", "100", false},
      {"a failed one keeps its failure", "failed", 50, "failed", "50", false},
  };
  const json error = {{"reason", "agent gone"}, {"code", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid id = add(c.state, c.progress, "{\"vi\": {\"x\": 1}}");
    ASSERT_TRUE(tx([&](Tx& t) {
      return mig::mark_terminal_failed(t, id, MigrationPhaseValue::StorageFailed, error);
    }).has_value());
    EXPECT_EQ(get(id, "state"), c.state_after);
    EXPECT_EQ(get(id, "progress"), c.progress_after);
    EXPECT_EQ(json::parse(get(id, "controller_status")), (json{{"vi", {{"x", 1}}}}));
    if (c.failed_now) {
      EXPECT_EQ(get(id, "phase"), "storage_failed");
      EXPECT_EQ(json::parse(get(id, "error")), error);
      EXPECT_EQ(get(id, "finished_at IS NOT NULL"), "true");
    } else {
      EXPECT_EQ(get(id, "phase"), "preparing");
      EXPECT_EQ(get(id, "error"), "");
    }
  }
  // Once failed, later progress changes nothing.
  const Uuid id = add("running", 10);
  ASSERT_TRUE(tx([&](Tx& t) {
    return mig::mark_terminal_failed(t, id, MigrationPhaseValue::Timeout, json{});
  }).has_value());
  ASSERT_TRUE(tx([&](Tx& t) {
    return mig::update_state_phase_progress(t, id, MigrationStateValue::Running,
                                            MigrationPhaseValue::Running, 20);
  }).has_value());
  ASSERT_TRUE(tx([&](Tx& t) {
    return mig::merge_controller_status(t, id, "vi", json{{"late", true}});
  }).has_value());
  EXPECT_EQ(get(id, "state"), "failed");
  EXPECT_EQ(get(id, "phase"), "timeout");
  EXPECT_EQ(get(id, "controller_status"), "{}");
  // An unknown migration is no error for any of the three.
  const Uuid unknown = Uuid::random_v4();
  EXPECT_TRUE(tx([&](Tx& t) {
    return mig::mark_terminal_failed(t, unknown, MigrationPhaseValue::Timeout, json{});
  }).has_value());
  EXPECT_TRUE(tx([&](Tx& t) {
    return mig::update_state_phase_progress(t, unknown, MigrationStateValue::Done,
                                            MigrationPhaseValue::Done, 100);
  }).has_value());
  EXPECT_TRUE(tx([&](Tx& t) {
    return mig::merge_controller_status(t, unknown, "vi", json{});
  }).has_value());
}

TEST_F(MigrationState, ControllerStatusMergesKeysInsideTheStatement) {
  const Uuid id = add("running", 0, "{\"storage\": {\"pct\": 10}}");
  ASSERT_TRUE(tx([&](Tx& t) {
    return mig::merge_controller_status(t, id, "vi", json{{"pct", 1}});
  }).has_value());
  ASSERT_TRUE(tx([&](Tx& t) {
    return mig::merge_controller_status(t, id, "vi", json{{"pct", 2}});
  }).has_value());
  EXPECT_EQ(json::parse(get(id, "controller_status")),
            (json{{"storage", {{"pct", 10}}}, {"vi", {{"pct", 2}}}}));
}

TEST_F(MigrationState, DocumentsThatCannotBeSerialisedFailBeforeTheStatement) {
  const Uuid id = add("running", 10);
  const json bad = std::string("\xff\xfe not UTF-8");
  const auto failed = tx([&](Tx& t) {
    return mig::mark_terminal_failed(t, id, MigrationPhaseValue::Timeout, bad);
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, DbErrorKind::Custom);
  EXPECT_TRUE(failed.error().text().starts_with("Custom Error: mark_terminal_failed serialize: "))
      << failed.error().text();
  const auto merged = tx([&](Tx& t) { return mig::merge_controller_status(t, id, "vi", bad); });
  ASSERT_FALSE(merged.has_value());
  EXPECT_TRUE(merged.error().text().starts_with("Custom Error: merge_controller_status serialize: "))
      << merged.error().text();
  EXPECT_EQ(get(id, "state"), "running");
  EXPECT_EQ(get(id, "controller_status"), "{}");
}

TEST_F(MigrationState, ReleasingPortsCountsTheRowsDeleted) {
  const Uuid id = add("done", 100);
  const Uuid other = add("running", 10);
  exec(fmt::format(
      "INSERT INTO vm.migration_port (port, migration_id, node_id) VALUES "
      "(7001, '{0}', 1), (7002, '{0}', 1), (7003, '{0}', 2), (7004, '{1}', 2)",
      id, other));
  for (std::uint64_t expected : {3u, 0u}) {
    auto n = tx([&](Tx& t) { return mig::release_migration_ports(t, id); });
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, expected);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM vm.migration_port"), "1");
}

TEST_F(MigrationState, RowsDecodeWithTheirWordsAndRefuseOthers) {
  const Uuid id = add("accepted", 0);
  exec(fmt::format("UPDATE vm.migration_state SET source_pool_id = 18446744073709551615, "
                   "phase = 'replicating_storage' WHERE migration_id = '{}'", id));
  const auto r = read(id);
  EXPECT_EQ(r.migration_id, id);
  EXPECT_EQ(r.state, MigrationStateValue::Accepted);
  EXPECT_EQ(r.phase, MigrationPhaseValue::ReplicatingStorage);
  EXPECT_EQ(r.source_pool_id, "18446744073709551615");
  EXPECT_FALSE(r.target_pool_id.has_value());
  EXPECT_EQ(r.controller_status, json::object());
  EXPECT_FALSE(r.finished_at.has_value());

  exec(fmt::format("UPDATE vm.migration_state SET phase = 'teleporting' WHERE migration_id = '{}'", id));
  auto bad = tx([&](Tx& t) -> Result<mig::VmMigrationStateRow, DbError> {
    auto rows = t.query("SELECT * FROM vm.migration_state WHERE migration_id = $1", id);
    if (!rows) return ndd::unexpected(rows.error());
    return mig::VmMigrationStateRow::decode((*rows)[0]);
  });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(),
            "Type Error: unexpected value for MigrationPhaseValue enum: teleporting");

  for (auto s : {MigrationStateValue::Accepted, MigrationStateValue::Running,
                 MigrationStateValue::Done, MigrationStateValue::Failed}) {
    EXPECT_EQ(mig::parse_migration_state(mig::as_str(s)), s);
  }
  EXPECT_EQ(mig::as_str(MigrationPhaseValue::CleanupFailed), "cleanup_failed");
  EXPECT_FALSE(mig::parse_migration_phase("Done").has_value());
}

}  // namespace
