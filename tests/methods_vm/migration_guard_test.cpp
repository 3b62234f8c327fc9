// The migration guard against the real migration table: which migrations of a VM refuse it, and
// what the client is answered.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/pool.hpp"
#include "frame/route_context.hpp"
#include "error/dispatcher_error.hpp"
#include "jsonrpc/jsonrpc.hpp"
#include "methods/vm/migration_guard.hpp"
#include "support/migrated_db.hpp"
#include "support/run.hpp"

namespace methods_vm_test {
namespace {

using ndd::error::DispatcherError;

// Runs the migration guard against a migrated database made anew for each test. A test writes rows
// of vm.migration_state with add(), calls the guard through guard(), which blocks until the
// coroutine ends, and turns a refusal into the client's error with answer(). The pool is opened on
// the database in SetUp and must be gone before it, which TearDown sees to.
class MigrationGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<nivaro_test::MigratedDatabase>("guard");
    auto pool = nivaro_test::run(
        ndd::db::open_pg_pool({.url = db_->url(), .max_connections = 2, .min_connections = 1}));
    ASSERT_TRUE(pool) << pool.error();
    pool_.emplace(std::move(*pool));
    db_->exec("INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool) VALUES "
              "(7, 1, 'seven', 1, 1, 1073741824, 1, 1)");
  }
  void TearDown() override {
    pool_.reset();
    db_.reset();
  }

  void add(std::int32_t vm_id, const std::string& state) const {
    db_->exec(fmt::format("INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, "
                          "progress) VALUES (gen_random_uuid(), {}, 1, '{}', 'preparing', 0)",
                          vm_id, state));
  }
  // The request's database handle is local to the call; that holds because run() returns only once
  // the guard has finished with it.
  ndd::Result<void, DispatcherError> guard(std::int32_t vm_id) {
    ndd::frame::RequestDb db(*pool_, std::nullopt);
    return nivaro_test::run(ndd::methods::vm::ensure_no_active_migration(db, vm_id));
  }
  static ndd::jsonrpc::JsonRpcError answer(const DispatcherError& e) { return e.to_jsonrpc_response(std::nullopt); }

  std::unique_ptr<nivaro_test::MigratedDatabase> db_;
  std::optional<ndd::db::PgPool> pool_;
};

TEST_F(MigrationGuard, RefusesAVmWhileOneOfItsMigrationsIsAcceptedOrRunning) {
  struct Case {
    const char* name;
    std::int32_t vm_id;
    std::vector<const char*> states;  // the VM's migrations
    bool refused;
  };
  // One accepted or running row is enough to refuse, whatever finished rows stand beside it:
  // {"failed", "accepted"} is refused, {"done", "failed", "done"} is not. A VM without a row
  // passes, even one that doesn't exist.
  const Case cases[] = {
      {"no migration", 7, {}, false},
      {"only finished migrations", 7, {"done", "failed", "done"}, false},
      {"accepted, not yet started", 7, {"failed", "accepted"}, true},
      {"running", 7, {"done", "running"}, true},
      {"a VM that does not exist", 4242, {}, false},
  };
  add(8, "running");  // another VM's migration never blocks
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Most cases share VM 7, so the rows of the case before must go first. The running migration
    // of VM 8 stays throughout.
    db_->exec(fmt::format("DELETE FROM vm.migration_state WHERE vm_id = {}", c.vm_id));
    for (const char* state : c.states) add(c.vm_id, state);
    const auto r = guard(c.vm_id);
    // Fatal, since the error read below exists only when the guard refused.
    ASSERT_EQ(r.has_value(), !c.refused) << (r ? "" : r.error().debug_string());
    if (!c.refused) continue;
    const auto reply = answer(r.error());
    EXPECT_EQ(reply.code, -1611);
    EXPECT_EQ(reply.message, "Another migration is already in progress for this VM");
  }
}

TEST_F(MigrationGuard, AFailedReadIsTheVmDbErrorWithTheDatabaseText) {
  // With the table renamed the guard's query itself fails. The name needn't be restored, because
  // the next test gets its own database.
  db_->exec("ALTER TABLE vm.migration_state RENAME TO migration_state_gone");
  const auto r = guard(7);
  ASSERT_FALSE(r.has_value());
  const auto reply = answer(r.error());
  EXPECT_EQ(reply.code, -78);
  ASSERT_TRUE(reply.message.has_value());
  EXPECT_TRUE(reply.message->starts_with("DB error: Query Error: ")) << *reply.message;
  // PostgreSQL names the relation it can't find, so this shows that its own text reaches the
  // client.
  EXPECT_NE(reply.message->find("vm.migration_state"), std::string::npos) << *reply.message;
}

}  // namespace
}  // namespace methods_vm_test
