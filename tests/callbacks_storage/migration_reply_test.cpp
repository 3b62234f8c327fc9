// The storage agents' replies to a migration's dataset copy ("vm-send-receive" of a
// "vm-migration" record): an error of either side and the sending side's report, for a copy that
// vm-migration asked for (its client answered, its lock released) and for the copy of a
// migration of vm-migrate (its record moved on or ended, the VM released with it); a reply that
// comes once that migration has ended changes nothing.
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/uuid.hpp"
#include "fixture.hpp"
#include "stores/request_stores.hpp"
#include "support/run.hpp"

namespace stor_test {
namespace {

// Shared by all tests of this file and only ever counted up, so each VM has its own id and no test
// meets the rows of another. The first id handed out is 4601.
std::int32_t last_vm = 4600;

// Builds the records of the two kinds of copy. For a copy of vm-migration the reply arrives under
// the id of the client's request; for a migration of vm-migrate it arrives under the sender's own
// id, which leads to the operation through `upper_id`.
class MigrationReply : public StorageReplyTest {
 protected:
  // The VM starts locked and at 18/10, so a test can tell a released VM (19/100, unlocked) and a
  // progressing one (18/30, still locked) from one nobody touched. Pool 46 is shared by all VMs,
  // hence the insert that tolerates an existing row.
  static std::int32_t make_vm() {
    const std::int32_t vm = ++last_vm;
    exec(fmt::format("INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, locked) "
                     "VALUES ({0}, 1, 'vm{0}', 1, 1, 1073741824, 1, 1, true);"
                     "INSERT INTO vm.status_map (vm_id, status_id, progress) VALUES ({0}, 18, 10);"
                     "INSERT INTO storage.pool (guid, name, disks, redundancy) VALUES (46, 'z46', 1, 0) "
                     "ON CONFLICT DO NOTHING",
                     vm));
    return vm;
  }
  // A copy vm-migration asked for: its job (the client's, the lock its own), its record.
  static std::string copy_of_method(std::int32_t vm) {
    const std::string rpc_id = open_request("vm-migration", std::nullopt, true);
    // The job is read back and changed instead of built anew, so that everything open_request put
    // into it for answering the client is kept.
    auto job = nivaro_test::run(stores().jobs().get(rpc_id));
    // An ASSERT cannot be used in a function that returns a value, so a missing job is only
    // reported here.
    EXPECT_TRUE(job && *job);
    (*job)->vm_id = vm;
    (*job)->vm_locked = true;
    store_job(**job);
    store_vi({.rpc_id = rpc_id, .method = "vm-migration", .vm_id = vm});
    return rpc_id;
  }
  // The copy of a migration of vm-migrate: its record (`state`), the link while its pipeline
  // runs, the operation's job and record under the migration's id.
  static std::string copy_of_migration(std::int32_t vm, const char* state, bool linked) {
    // One id serves as migration_id, as rpc_id of the job and as rpc_id of the record. That shared
    // id is how a reply's `upper_id` leads to both the migration and its operation.
    const auto id = ndd::core::Uuid::random_v4();
    exec(fmt::format("INSERT INTO vm.migration_state (migration_id, vm_id, migration_type, state, phase, progress) "
                     "VALUES ('{}', {}, 2, '{}', 'preparing', 10)",
                     id.to_string(), vm, state));
    // The link is held in the stores and not in the database row, so a migration can be "running"
    // in its record with no pipeline behind it.
    if (linked) stores().migration_links().register_migration_link(vm, id);
    store_job({.rpc_id = id.to_string(), .method = "vm-migration", .required = 1});
    store_vi({.rpc_id = id.to_string(), .method = "vm-migration", .vm_id = vm});
    return id.to_string();
  }
  // The sending side gets a record but no job of its own. Its `upper_id` names the operation, and
  // without it a reply under this id could not be traced to the migration.
  static std::string sender_of(const std::string& operation, std::int32_t vm) {
    const std::string sender = ndd::core::Uuid::random_v4().to_string();
    store_vi({.rpc_id = sender, .method = "vm-migration", .vm_id = vm, .upper_id = operation});
    return sender;
  }
  // Adds the JSON-RPC members around a given `result` or `error`, so that the cases need to spell
  // out only the part that differs.
  static json reply(const std::string& rpc_id, json member) {
    json r = std::move(member);
    r["id"] = rpc_id;
    r["jsonrpc"] = "2.0";
    r["method"] = "vm-send-receive";
    return r;
  }
  // Gives status, progress and lock as one text, such as "18/10 true" for a fresh VM. Joining the
  // boolean to text makes PostgreSQL write it as true or false, not as t or f.
  static std::string vm_row(std::int32_t vm) {
    return scalar(fmt::format("SELECT (SELECT status_id || '/' || progress FROM vm.status_map WHERE vm_id = {0}) || ' ' "
                              "|| (SELECT locked FROM vm.machine WHERE id = {0})",
                              vm));
  }
  // A NULL error is turned into "-", because joining a NULL would make the whole text NULL and
  // hide the other columns.
  static std::string record(const std::string& id) {
    return scalar(fmt::format("SELECT state || '|' || phase || '|' || progress || '|' || coalesce(error::text, '-') "
                              "FROM vm.migration_state WHERE migration_id = '{}'",
                              id));
  }
  // Removes the links of every VM made so far, starting at the first id make_vm hands out, so that
  // no migration of an earlier test still appears to be followed.
  void TearDown() override {
    for (std::int32_t vm = 4601; vm <= last_vm; ++vm) stores().migration_links().write()->erase(vm);
  }
};

// The client's error code is the agent's, or 20 when the error carries no members. The message is
// wrapped with the VM, so "disk full" for VM 4601 becomes "Migration VM=4601 error: disk full".
TEST_F(MigrationReply, AnErrorOfTheCopyVmMigrationAskedForAnswersItsClient) {
  const struct {
    const char* name;
    json error;
    // Held as json and not as a 32-bit integer because 4294967301 is 2^32 + 5: cut to 32 bits it
    // would arrive as 5 and look like the first case.
    json answer_code;
    std::string message;
  } cases[] = {
      {"the agent's code and message", json{{"code", 5}, {"message", "disk full"}}, 5, "disk full"},
      {"an error without members", nullptr, 20, "unknown error"},
      {"a code beyond 32 bits reaches the client whole", json{{"code", 4294967301LL}, {"message", "x"}}, 4294967301LL,
       "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm();
    const std::string rpc_id = copy_of_method(vm);
    ASSERT_TRUE(deliver(rpc_id, reply(rpc_id, json{{"error", c.error}})));
    const auto answers = client_replies(rpc_id);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], json({{"id", rpc_id},
                                {"jsonrpc", "2.0"},
                                {"error", {{"code", c.answer_code}, {"message", fmt::format("Migration VM={} error: {}", vm, c.message)}}}}));
    // The outcome is 1 in all three cases, whatever code the client was sent.
    EXPECT_EQ(journal(rpc_id, "process_result"), "1");
    EXPECT_EQ(vm_row(vm), "19/100 false");
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(vi_exists(rpc_id));
  }
}

// The result must be the same with and without a link: the migration's record ends and the VM is
// released either way, so freeing the VM cannot be left to a running pipeline.
TEST_F(MigrationReply, AnErrorOfAMigrationsCopyEndsItsRecordAndFreesTheVm) {
  const struct {
    const char* name;
    bool linked;  // its pipeline runs; else no pipeline follows it any more
  } cases[] = {{"its pipeline follows it", true}, {"no pipeline follows it", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm();
    const std::string id = copy_of_migration(vm, "running", c.linked);
    const std::string sender = sender_of(id, vm);
    ASSERT_TRUE(deliver(sender, reply(sender, json{{"error", {{"code", 7}, {"message", "pipe broken"}}}})));
    // The members stand in the order in which jsonb stores them, shorter keys first, and not in
    // the order they were written. The source names the storage side, since the error came from
    // the agent.
    EXPECT_EQ(record(id), "failed|storage_failed|100|{\"code\": 7, \"phase\": \"storage_failed\", \"source\": "
                          "\"nivaro-storage\", \"message\": \"pipe broken\"}");
    EXPECT_EQ(vm_row(vm), "19/100 false");
    EXPECT_FALSE(vi_exists(sender));
    EXPECT_TRUE(job_exists(id)) << "the operation's records wait for the receiving side";
  }
}

TEST_F(MigrationReply, TheSendersSnapshotBecomesADatasetOfTheVm) {
  const std::int32_t vm = make_vm();
  const std::string id = copy_of_migration(vm, "running", true);
  const std::string sender = sender_of(id, vm);
  // Derived from the VM id, for example 9104601 for VM 4601, so the queries below can find only
  // the rows of this test.
  const std::string guid = std::to_string(9100000 + vm);
  ASSERT_TRUE(deliver(sender, reply(sender, json{{"result",
                                                  {{"code", 1},
                                                   {"data",
                                                    {{"sender",
                                                      {{"snap_name", fmt::format("z46/vm/{}@mig", vm)},
                                                       {"snap_guid", guid},
                                                       {"snap_creation", "1700000000"}}}}}}}})));
  // The pool is taken from the start of the snapshot's name: "z46/vm/..." leads to the pool named
  // z46, whose guid 46 is stored with the dataset.
  EXPECT_EQ(scalar(fmt::format("SELECT name || '|' || pool || '|' || type || '|' || volsize FROM storage.dataset "
                               "WHERE guid = {}",
                               guid)),
            fmt::format("z46/vm/{}@mig|46|2|0", vm));
  // The agent sends the creation time as text holding Unix seconds; 1700000000 is 2023-11-14
  // 22:13:20 in UTC.
  EXPECT_EQ(scalar(fmt::format("SELECT machine_id || '|' || crtime FROM vm.snapshot_assignment WHERE guid = {}", guid)),
            fmt::format("{}|2023-11-14 22:13:20", vm));
  // The copy has only been reported by its sending side, so the VM moves from 10 to 30 percent and
  // stays locked.
  EXPECT_EQ(vm_row(vm), "18/30 true");
  EXPECT_EQ(scalar(fmt::format("SELECT state || '|' || phase || '|' || progress || '|' || (controller_status->'send')::text "
                               "FROM vm.migration_state WHERE migration_id = '{}'",
                               id)),
            fmt::format("running|running|30|{{\"status\": \"Sending\", \"progress\": 30, \"snap_guid\": \"{}\", "
                        "\"snap_name\": \"z46/vm/{}@mig\", \"status_id\": 20}}",
                        guid, vm));
  EXPECT_FALSE(vi_exists(sender));
  // The sender's record is finished with its report, but the operation's job has to stay for the
  // rest of the migration.
  EXPECT_TRUE(job_exists(id));
}

// A snapshot whose name names no pool, or a pool that does not exist: nothing of it is written.
TEST_F(MigrationReply, ASnapshotThatCannotBeRegisteredFailsTheMigration) {
  const struct {
    const char* name;
    std::string snap_name;
    std::string failure;
  } cases[] = {
      {"no pool in its name", "z7/pool", "Cannot extract pool name from snapshot: z7/pool"},
      {"a pool that does not exist", "z47/vm/x@mig", "Custom Error: Pool z47 of snapshot z47/vm/x@mig not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm();
    const std::string id = copy_of_migration(vm, "running", true);
    const std::string sender = sender_of(id, vm);
    const std::string guid = std::to_string(9200000 + vm);
    // Here the creation time is a number, where the successful case above sends it as text. Both
    // failures concern the pool in the name.
    const auto out = deliver(sender, reply(sender, json{{"result",
                                                         {{"code", 1},
                                                          {"data", {{"sender", {{"snap_name", c.snap_name},
                                                                                {"snap_guid", guid},
                                                                                {"snap_creation", 1700000000}}}}}}}}));
    // The delivery itself reports the error, but only after the migration was failed and the VM
    // released, which the checks below establish.
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "Database error: " + c.failure);
    // The record keeps the bare message without the "Database error: " prefix of the returned
    // error, and the source is the dispatcher because the agent itself had reported success.
    EXPECT_EQ(record(id), fmt::format("failed|storage_failed|100|{{\"code\": -25310, \"phase\": \"storage_failed\", "
                                      "\"source\": \"dispatcher\", \"message\": \"{}\"}}",
                                      c.failure));
    EXPECT_EQ(vm_row(vm), "19/100 false");
    EXPECT_FALSE(vi_exists(sender));
    // The two counts are added so that a single 0 proves neither the dataset nor its assignment to
    // the VM was left behind.
    EXPECT_EQ(scalar(fmt::format("SELECT (SELECT count(*) FROM storage.dataset WHERE guid = {0}) + "
                                 "(SELECT count(*) FROM vm.snapshot_assignment WHERE guid = {0})",
                                 guid)),
              "0");
  }
}

// A migration that ended (its time-out failed it) is not taken over by a reply that comes late.
TEST_F(MigrationReply, ALateReplyLeavesAnEndedMigrationAlone) {
  const struct {
    const char* name;
    json member;
  } cases[] = {
      {"an error", json{{"error", {{"code", 7}, {"message", "late"}}}}},
      {"the sender's report",
       json{{"result", {{"code", 1}, {"data", {{"sender", {{"snap_name", "z46/vm/x@late"}, {"snap_guid", "777"}}}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm();
    const std::string id = copy_of_migration(vm, "failed", false);
    // make_vm leaves the VM locked at 18/10, so it is first brought to the state of a VM whose
    // migration has failed.
    exec(fmt::format("UPDATE vm.status_map SET status_id = 19, progress = 100 WHERE vm_id = {0}; "
                     "UPDATE vm.machine SET locked = false WHERE id = {0}",
                     vm));
    const std::string sender = sender_of(id, vm);
    ASSERT_TRUE(deliver(sender, reply(sender, c.member)));
    // This is the telling check for the late error, because taking it over would leave the VM row
    // the same but turn the phase into storage_failed and the progress into 100.
    EXPECT_EQ(record(id), "failed|preparing|10|-");
    EXPECT_EQ(vm_row(vm), "19/100 false");
    EXPECT_EQ(scalar("SELECT count(*) FROM storage.dataset WHERE guid = 777"), "0");
    // The late reply is accepted without an error and still uses up the sender's own record, so
    // nothing of the copy stays behind.
    EXPECT_FALSE(vi_exists(sender));
  }
}

}  // namespace
}  // namespace stor_test
