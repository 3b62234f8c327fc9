// The storage agent's reply to "vms-remove": a VM's removal (deleted with its rows, answered with
// its item; -52 deleted as an orphan; any other error releases the VM and puts its admin status
// back), the edge router's VM whose edge removal request is answered instead, and the dataset
// removal that ends a storage migration (completed, or failed when the receiving side or the
// agent reports a failure).
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "amqp/broker_accounts.hpp"
#include "callbacks/storage/handlers/vm_remove.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "stores/request_stores.hpp"
#include "support/run.hpp"

namespace stor_test {
namespace {

using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

// Shared by the tests below and not reset between them. make_vm raises it before use, so the first
// VM is 4201 and a row that a failed removal leaves behind does not collide with a later case.
std::int32_t last_vm = 4200;

// Keeps the names of the broker users the flows remove.
struct RemovedUsers final : ndd::amqp::BrokerAccounts {
  // An error rather than an empty success, so a flow that tried to create a user here would get a
  // failure back.
  boost::asio::awaitable<ndd::Result<void, std::string>> create_user(std::string, std::string, std::string) override {
    co_return ndd::unexpected(std::string("not here"));
  }
  boost::asio::awaitable<ndd::Result<void, std::string>> remove_user(std::string user) override {
    // The name is recorded when the coroutine runs, in call order. A second removal of the same
    // user would show up as a second entry and break the exact comparison in the edge test.
    removed.push_back(std::move(user));
    co_return ndd::Result<void, std::string>{};
  }
  boost::asio::awaitable<ndd::Result<bool, std::string>> has_user(std::string) override { co_return false; }
  boost::asio::awaitable<ndd::Result<void, std::string>> grant_edge_rights(std::string, std::string) override {
    co_return ndd::Result<void, std::string>{};
  }
  std::vector<std::string> removed;
};

// Sets up a VM's removal as it stands just before the storage agent replies. A test makes the VM
// with make_vm, opens the request and its records with pending, adjusts the stored job where its
// case needs it, and then delivers the reply. The job must be complete before deliver, since the
// reply ends the request and removes its records.
class VmRemoveReply : public StorageReplyTest {
 protected:
  // Without an id the VM gets the next number of last_vm. The default status 9 is the one a failed
  // removal is expected to replace with the earlier status; a test about migration passes 1
  // instead.
  static std::int32_t make_vm(std::int32_t status = 9, std::optional<std::int32_t> id = std::nullopt) {
    const std::int32_t vm = id.value_or(++last_vm);
    // An existing row is put back to the wanted status and locked again, but an existing
    // status_map row keeps its values. A fresh VM starts at 6 with progress 50, so a later "1 100"
    // or "19 100" can only come from the reply.
    exec(fmt::format("INSERT INTO vm.machine (id, vdc, name, status, os_type, memory_count, cpu_count, pool, locked) "
                     "VALUES ({0}, 1, 'vm{0}', {1}, 1, 1073741824, 1, 1, true) ON CONFLICT (id) DO UPDATE SET "
                     "status = {1}, locked = true;"
                     "INSERT INTO vm.status_map (vm_id, status_id, progress) VALUES ({0}, 6, 50) ON CONFLICT DO NOTHING",
                     vm, status));
    return vm;
  }
  // "status locked" of the VM, "gone" without a row.
  static std::string vm_state(std::int32_t vm) {
    // A lock that is NULL reads as false. A VM fresh from make_vm gives "9 true", and one released
    // after a failure gives "1 false".
    const std::string s = scalar(
        fmt::format("SELECT status || ' ' || coalesce(locked, false)::text FROM vm.machine WHERE id = {}", vm));
    // The query yields an empty string when no row matches, which is how a deleted VM is told from
    // one that is merely unlocked.
    return s.empty() ? "gone" : s;
  }
  // A removal waiting for the storage agent: the journal row, the job (the lock taken, the admin
  // status 1 before it) and the VM agent record with `params`.
  static std::string pending(const std::string& method, json params, bool sync = true,
                             std::optional<std::string> svc_data = std::nullopt,
                             std::optional<std::int32_t> vm_id = std::nullopt) {
    // The journal's prev_admin_status is what a failed removal restores: a VM at 9 ends at 1.
    const std::string rpc_id = open_request(method, R"({"prev_admin_status":1})", sync);
    auto job = nivaro_test::run(stores().jobs().get(rpc_id));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so does not
    // compile in a function that returns a string.
    EXPECT_TRUE(job && *job);
    (*job)->vm_locked = true;
    // open_request has already stored a job, so it is read, changed and written back; its other
    // fields stay as they were.
    store_job(**job);
    // The VM can be named in params, in vm_id or in both. The removal tests mostly use params,
    // while the migration test leaves params empty and relies on vm_id.
    ndd::stores::ViRecord record{.rpc_id = rpc_id, .method = method, .vm_id = vm_id, .params = std::move(params)};
    record.jobs_required = 1;
    record.svc_data = std::move(svc_data);
    store_vi(record);
    return rpc_id;
  }
  // Builds the whole message a client should receive, so that a comparison also catches a surplus
  // or missing member. The member is "result" or "error".
  static json answer(const std::string& rpc_id, const char* member, json value) {
    return {{"id", rpc_id}, {"jsonrpc", "2.0"}, {member, std::move(value)}};
  }
};

// Walks a removal through its outcomes and compares the answer, the journal and the VM's row. Code
// -52 counts as success: the answer is a result with code 1 and the VM is gone. With code 7 the VM
// stays and is unlocked; its status goes from 9 back to 1, but a status of 3 is kept. An error
// without code or message is answered as -1 and "Unknown error".
TEST_F(VmRemoveReply, ARemovalIsAnsweredAndLeavesTheVmAsItsReplySays) {
  const struct Case {
    const char* name;
    json params;         // "{vm}" → the VM, "{other}" → a second VM
    json reply;
    const char* answer;  // the answer's "result" or "error" member, "{vm}" for the VM's id
    const char* process_result;
    const char* vm_after;
    const char* other_after = "gone";
    std::int32_t status_before = 9;
    bool service_vm = false;  // the params name VM 12
  } cases[] = {
      {"removed, its item answered", {{"vm_id", "{vm}"}, {"item", {{"name", "x"}}}}, {{"result", {{"code", 1}}}},
       R"({"result":{"code":1,"data":{"name":"x"}}})", "1", "gone"},
      {"removed, no item", {{"vm_id", "{vm}"}}, {{"result", {{"code", 1}}}}, R"({"result":{"code":1,"data":null}})", "1",
       "gone"},
      {"id before vm_id", {{"id", "{vm}"}, {"vm_id", "{other}"}}, {{"result", {{"code", 1}}}},
       R"({"result":{"code":1,"data":null}})", "1", "gone", "9 true"},
      {"no dataset: an orphan", {{"vm_id", "{vm}"}}, {{"error", {{"code", -52}, {"message", "no dataset"}}}},
       R"({"result":{"code":1,"data":"vm id=={vm} has been removed as orphan"}})", "1", "gone"},
      {"a failure releases the VM and puts its status back", {{"vm_id", "{vm}"}},
       {{"error", {{"code", 7}, {"message", "held"}}}}, R"({"error":{"code":7,"message":"held"}})", "7", "1 false"},
      {"a status that moved on stays", {{"vm_id", "{vm}"}}, {{"error", {{"code", 7}, {"message", "held"}}}},
       R"({"error":{"code":7,"message":"held"}})", "7", "3 false", "gone", 3},
      {"no code, no message", {{"vm_id", "{vm}"}}, {{"error", json::object()}},
       R"({"error":{"code":-1,"message":"Unknown error"}})", "-1", "1 false"},
      {"a service VM is left alone", {{"vm_id", 12}}, {{"error", {{"code", 7}, {"message", "held"}}}},
       R"({"error":{"code":7,"message":"held"}})", "7", "", "gone", 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the service VM no row is made for id 12, so its state is not compared further down; that
    // case checks the answer, the journal and the records.
    const std::int32_t vm = c.service_vm ? 12 : make_vm(c.status_before);
    // Made in each case, though a single case names it in its params; it is deleted at the end of
    // the pass.
    const std::int32_t other = make_vm();
    std::string params = c.params.dump();
    // The quotes are part of the match, so the placeholder string turns into a JSON number:
    // {"vm_id":"{vm}"} becomes {"vm_id":4201}. The 6 is the length of the placeholder with its
    // quotes, and the loop ends because the digits put in cannot match again.
    for (auto at = params.find("\"{vm}\""); at != std::string::npos; at = params.find("\"{vm}\""))
      params.replace(at, 6, std::to_string(vm));
    // The same replacement for the second VM, whose quoted placeholder is 9 characters long.
    for (auto at = params.find("\"{other}\""); at != std::string::npos; at = params.find("\"{other}\""))
      params.replace(at, 9, std::to_string(other));
    const std::string rpc_id = pending("vms-remove", json::parse(params));
    json reply = c.reply;
    reply["id"] = rpc_id;
    reply["method"] = "vms-remove";
    ASSERT_TRUE(deliver(rpc_id, reply));

    std::string expected = c.answer;
    // Here the placeholder stands inside a sentence, so just its 4 characters are replaced and the
    // value stays text, as in "vm id==4201 has been removed as orphan".
    if (auto at = expected.find("{vm}"); at != std::string::npos) expected.replace(at, 4, std::to_string(vm));
    json want = json::parse(expected);
    want["id"] = rpc_id;
    want["jsonrpc"] = "2.0";
    const auto answers = client_replies(rpc_id);
    // Fatal, because the next line reads answers[0], which an empty list does not have.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], want);
    EXPECT_EQ(journal(rpc_id, "process_result"), c.process_result);
    if (!c.service_vm) EXPECT_EQ(vm_state(vm), c.vm_after);
    // The string_view compares the text; two const char pointers would compare addresses. The
    // other VM must still be "9 true": with both members in params, id decides and the VM under
    // vm_id keeps its status and lock.
    if (std::string_view(c.name) == "id before vm_id") EXPECT_EQ(vm_state(other), c.other_after);
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(vi_exists(rpc_id));
    // The reply does not touch this VM, so nothing else would clear its rows.
    exec(fmt::format("DELETE FROM vm.status_map WHERE vm_id = {0}; DELETE FROM vm.machine WHERE id = {0}", other));
  }
}

// The sync flag decides about the message alone: the journal is completed, the VM deleted and the
// job removed just as for a waiting client.
TEST_F(VmRemoveReply, WithoutSyncTheJournalIsCompletedAndNothingSent) {
  const std::int32_t vm = make_vm();
  const std::string rpc_id = pending("vms-remove", {{"vm_id", vm}}, false);
  ASSERT_TRUE(deliver(rpc_id, {{"id", rpc_id}, {"method", "vms-remove"}, {"result", {{"code", 1}}}}));
  EXPECT_TRUE(no_client_reply(rpc_id));
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  EXPECT_EQ(vm_state(vm), "gone");
  EXPECT_FALSE(job_exists(rpc_id));
}

// An edge router's VM: its rows go, and the edge removal request that caused it gets the answer.
TEST_F(VmRemoveReply, AnEdgeRoutersVmAnswersItsParentAndTakesTheEdgeAlong) {
  const std::string edge_id = "6f1c1f64-0000-4000-8000-000000004242";
  // Both services lose the VM, the edge row, the queue and the broker user. They differ in who is
  // answered: with 15 the parent request, with 14 the removal's own request, the parent then
  // staying open.
  for (const std::int32_t service : {15, 14}) {
    SCOPED_TRACE(service);
    // A new recorder for each pass, so the list compared below holds the names of this pass alone.
    auto accounts = std::make_shared<RemovedUsers>();
    services().broker_accounts = accounts;
    const std::int32_t vm = make_vm();
    // Both passes use the same edge id. The second insert takes effect because the first pass's
    // reply deleted the row.
    exec(fmt::format("INSERT INTO network.an_edge (id, vm_id, owner) VALUES ('{}', {}, 1) ON CONFLICT DO NOTHING",
                     edge_id, vm));
    const std::string parent = open_request("edge-remove", std::nullopt);
    const std::string rpc_id = pending("vms-remove", {{"vm_id", vm}, {"item", {{"name", "edge"}}}});
    // pending knows nothing of edges, so the link to the parent is added to the stored job
    // afterwards. Reading it back first keeps the vm_locked that pending set.
    auto job = nivaro_test::run(stores().jobs().get(rpc_id));
    ASSERT_TRUE(job && *job);
    (*job)->parent = parent;
    (*job)->service_id = service;
    (*job)->edge_id = edge_id;
    store_job(**job);

    // Must stand before deliver, since the lines counted below are written while the reply is
    // handled.
    ScopedCapture capture(Level::Info);
    ASSERT_TRUE(deliver(rpc_id, {{"id", rpc_id}, {"method", "vms-remove"}, {"result", {{"code", 1}}}}));
    EXPECT_EQ(vm_state(vm), "gone");
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM network.an_edge WHERE id = '{}'", edge_id)), "0");
    // The queue's removal is tried whatever the rows did (no edge host here: it fails and says so).
    std::size_t queue_lines = 0;
    // Matched by its beginning, because the reason for the failure follows the edge id.
    for (const auto& e : capture.events())
      if (e.message.starts_with("EDGE_REMOVE_FINALIZE: failed to delete edge queue " + edge_id)) ++queue_lines;
    EXPECT_EQ(queue_lines, 1u);
    // Its broker user goes too, the queue's failure notwithstanding.
    services().broker_accounts.reset();
    // The local pointer keeps the recorder alive after the services have let go of theirs. Exactly
    // one entry is expected, and the user's name is the edge id.
    EXPECT_EQ(accounts->removed, std::vector<std::string>{edge_id});
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(vi_exists(rpc_id));
    const json item = {{"name", "edge"}};
    if (service == 15) {
      EXPECT_TRUE(no_client_reply(rpc_id));
      const auto answers = client_replies(parent);
      ASSERT_EQ(answers.size(), 1u);
      // The data is the item from the removal's own params, although the answer carries the
      // parent's id.
      EXPECT_EQ(answers[0], answer(parent, "result", {{"code", 1}, {"data", item}}));
      EXPECT_EQ(journal(parent, "process_result"), "1");
      EXPECT_FALSE(job_exists(parent));
      EXPECT_EQ(capture.with_message("STOR_REPLY edge-remove: parent=" + parent).size(), 1u);
    } else {
      EXPECT_TRUE(no_client_reply(parent));
      ASSERT_EQ(client_replies(rpc_id).size(), 1u);
      // An empty process_result means the parent's journal row has not been completed.
      EXPECT_EQ(journal(parent, "process_result"), "");
    }
  }
}

// An edge router's VM that the storage agent could not remove, or removed as an orphan: the edge
// removal request is the one answered, with that outcome; the VM's own request has no client.
TEST_F(VmRemoveReply, AnEdgeRoutersVmAnswersItsParentWhateverTheOutcome) {
  // Differs from the edge id of the test above, so a row left by one test is not taken for the
  // other's.
  const std::string edge_id = "6f1c1f64-0000-4000-8000-000000004343";
  // The edge row shares the VM's fate: after code 5 both stay, with the VM back at "1 false", and
  // after -52 both are gone.
  const struct Case {
    const char* name;
    json reply;
    json answer;
    const char* process_result;
    const char* vm_after;
    const char* edges_after;
  } cases[] = {
      {"the agent failed", {{"error", {{"code", 5}, {"message", "busy"}}}},
       {{"error", {{"code", 5}, {"message", "busy"}}}}, "5", "1 false", "1"},
      {"an orphan", {{"error", {{"code", -52}, {"message", "no such VM"}}}},
       {{"result", {{"code", 1}, {"data", "vm id=={vm} has been removed as orphan"}}}}, "1", "gone", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm();
    // The first case leaves its edge row behind, so the second must point that row to its own VM.
    // With DO NOTHING it would still name the VM of the first case.
    exec(fmt::format("INSERT INTO network.an_edge (id, vm_id, owner) VALUES ('{}', {}, 1) ON CONFLICT (id) DO UPDATE "
                     "SET vm_id = EXCLUDED.vm_id",
                     edge_id, vm));
    const std::string parent = open_request("edge-remove", std::nullopt);
    const std::string rpc_id = pending("vms-remove", {{"vm_id", vm}});
    auto job = nivaro_test::run(stores().jobs().get(rpc_id));
    ASSERT_TRUE(job && *job);
    (*job)->parent = parent;
    (*job)->service_id = 15;
    (*job)->edge_id = edge_id;
    store_job(**job);

    json reply = c.reply;
    reply["id"] = rpc_id;
    reply["method"] = "vms-remove";
    ASSERT_TRUE(deliver(rpc_id, reply));
    json want = c.answer;
    // The table cannot know the VM's id, so the whole text is replaced here. An error answer holds
    // no id and is compared as it stands.
    if (want.contains("result")) want["result"]["data"] = fmt::format("vm id=={} has been removed as orphan", vm);
    want["id"] = parent;
    want["jsonrpc"] = "2.0";
    const auto answers = client_replies(parent);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], want);
    EXPECT_EQ(journal(parent, "process_result"), c.process_result);
    EXPECT_FALSE(job_exists(parent));
    EXPECT_TRUE(no_client_reply(rpc_id));
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(vi_exists(rpc_id));
    // The status is restored from the journal row of the VM's own request, the one pending wrote
    // prev_admin_status to, even though the parent gets the answer.
    EXPECT_EQ(vm_state(vm), c.vm_after);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM network.an_edge WHERE id = '{}'", edge_id)), c.edges_after);
  }
}

// The reply is an ordinary "vms-remove", while the pending request is a "vm-migration"; the VM
// must survive it. Success is journaled as 0, not 1, and shows "1 100". A failure shows "19 100"
// and is answered with -25310 whichever side failed: the agent's own code 5 and "busy" do not
// reach the client. A text in svc_data makes the outcome a failure even when the agent reports
// code 1.
TEST_F(VmRemoveReply, TheDatasetRemovalEndsAMigration) {
  const struct Case {
    const char* name;
    std::optional<std::string> svc_data;
    json reply;
    const char* answer;
    const char* process_result;
    const char* status_after;
    // The copy's request locked the VM (vm-migration), or the VM's migration holds the lock
    // (vm-migrate's storage pipeline, which releases it itself).
    bool request_locked = true;
    // The VM begins as "1 true", so the default expects the status untouched and the lock
    // released.
    const char* vm_after = "1 false";
  } cases[] = {
      {"completed", std::nullopt, {{"result", {{"code", 1}}}}, R"({"result":{"code":1,"data":"VM {vm} migration completed"}})",
       "0", "1 100"},
      {"the receiving side failed", std::string("receive failed"), {{"result", {{"code", 1}}}},
       R"({"error":{"code":-25310,"message":"VM {vm} migration failed"}})", "-25310", "19 100"},
      {"the agent failed", std::nullopt, {{"error", {{"code", 5}, {"message", "busy"}}}},
       R"({"error":{"code":-25310,"message":"VM {vm} migration failed"}})", "-25310", "19 100"},
      {"completed, the lock the migration's own", std::nullopt, {{"result", {{"code", 1}}}},
       R"({"result":{"code":1,"data":"VM {vm} migration completed"}})", "0", "1 100", false, "1 true"},
      {"failed, the lock the migration's own", std::string("receive failed"), {{"result", {{"code", 1}}}},
       R"({"error":{"code":-25310,"message":"VM {vm} migration failed"}})", "-25310", "19 100", false, "1 true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t vm = make_vm(1);
    // With params empty, vm_id is what names the VM in this record.
    const std::string rpc_id = pending("vm-migration", json::object(), true, c.svc_data, vm);
    // pending marks the lock as the job's. Clearing the mark leaves the VM's row locked, and the
    // reply must then keep it so: "1 true".
    if (!c.request_locked) {
      auto job = nivaro_test::run(stores().jobs().get(rpc_id));
      ASSERT_TRUE(job && *job);
      (*job)->vm_locked = false;
      store_job(**job);
    }
    json reply = c.reply;
    reply["id"] = rpc_id;
    reply["method"] = "vms-remove";
    ASSERT_TRUE(deliver(rpc_id, reply));
    std::string expected = c.answer;
    if (auto at = expected.find("{vm}"); at != std::string::npos) expected.replace(at, 4, std::to_string(vm));
    json want = json::parse(expected);
    want["id"] = rpc_id;
    want["jsonrpc"] = "2.0";
    const auto answers = client_replies(rpc_id);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], want);
    EXPECT_EQ(journal(rpc_id, "process_result"), c.process_result);
    // Reads the progress shown for the VM, which is separate from the admin status in vm.machine
    // that vm_state reads.
    EXPECT_EQ(scalar(fmt::format("SELECT status_id || ' ' || progress FROM vm.status_map WHERE vm_id = {}", vm)),
              c.status_after);
    // The migration's VM stays; the lock its copy's request took goes with the answer.
    EXPECT_EQ(vm_state(vm), c.vm_after);
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(vi_exists(rpc_id));
  }
}

// An outcome the journal refuses is logged with the completion's own line, the answer sent all
// the same. A removal's outcome commits with the VM's deletion: refused, the deletion goes back
// with it and the failed deletion is answered instead, whose outcome is refused in turn.
TEST_F(VmRemoveReply, AnOutcomeTheJournalRefusesIsLoggedByItsCompletion) {
  // The line differs by the path that completes the request: the removal's own, the migration's,
  // or the one that answers an edge's parent.
  const struct Case {
    const char* name;
    const char* method;  // the VM agent record's
    json reply;
    const char* line;  // its beginning; the database's text follows
    bool edge = false;  // an edge router's VM: its edge's request is answered
  } cases[] = {
      {"a removal the agent refused", "vms-remove", {{"error", {{"code", 7}, {"message", "held"}}}},
       "STOR_REPLY vms-remove: complete_request failed: "},
      {"a removal whose deletion goes back with its outcome", "vms-remove", {{"result", {{"code", 1}}}},
       "STOR_REPLY vms-remove: complete_request failed: "},
      {"the end of a migration", "vm-migration", {{"result", {{"code", 1}}}},
       "STOR_REPLY_MIGRATION: complete_request failed: "},
      {"an edge router's VM removed", "vms-remove", {{"result", {{"code", 1}}}},
       "STOR_REPLY edge-remove: complete_request failed for parent: ", true},
      {"an edge router's VM the agent could not remove", "vms-remove", {{"error", {{"code", 7}, {"message", "held"}}}},
       "STOR_REPLY edge-remove: complete_request failed for parent: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool migration = std::string_view(c.method) == "vm-migration";
    const std::int32_t vm = make_vm(migration ? 1 : 9);
    // "9 true" for a removal and "1 true" for a migration. The same text is expected after the
    // reply, so neither a deletion, a restored status nor a released lock may remain.
    const std::string before = vm_state(vm);
    const std::string rpc_id = pending(c.method, {{"vm_id", vm}}, true, std::nullopt, vm);
    std::string answered = rpc_id;
    // The answered request is now the parent, and its journal row is the one to be refused.
    // Without this step both names mean the same request.
    if (c.edge) {
      answered = open_request("edge-remove", std::nullopt);
      auto job = nivaro_test::run(stores().jobs().get(rpc_id));
      ASSERT_TRUE(job && *job);
      (*job)->parent = answered;
      (*job)->service_id = 15;
      store_job(**job);
    }
    // Set once the requests are open and before the reply arrives, so that what is refused is the
    // outcome and not the setup.
    refuse_outcome_of(answered);
    json reply = c.reply;
    reply["id"] = rpc_id;
    reply["method"] = "vms-remove";
    ScopedCapture capture(Level::Error);
    ASSERT_TRUE(deliver(rpc_id, reply));
    std::vector<std::string> lines;
    for (const auto& e : capture.events())
      if (e.message.starts_with(c.line)) lines.push_back(e.message);
    // One line is expected even for the deletion that goes back, where the journal refuses twice.
    // Fatal, as lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("outcome refused"), std::string::npos) << lines[0];
    // The refused outcome left the row open, yet the client still gets its one answer and the jobs
    // are removed, so the request does not linger.
    EXPECT_EQ(journal(answered, "process_result"), "");
    EXPECT_EQ(client_replies(answered).size(), 1u);
    EXPECT_EQ(vm_state(vm), before) << "nothing of the outcome's transaction holds";
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(job_exists(answered));
  }
  // Lifts the refusal, which would otherwise outlast this test.
  accept_outcomes();
}

// Needs no fixture, since the function works on the record alone. The three ids differ, so the
// result shows which place it was read from: id in params, then vm_id in params, then the record's
// own vm_id.
TEST(RemovalVmId, ParamsBeforeTheRecord) {
  ndd::stores::ViRecord record{.rpc_id = "r", .method = "vms-remove", .vm_id = 43};
  record.params = json{{"id", 41}, {"vm_id", 42}};
  EXPECT_EQ(ndd::callbacks::storage::handlers::removal_vm_id(record), 41);
  record.params = json{{"vm_id", 42}};
  EXPECT_EQ(ndd::callbacks::storage::handlers::removal_vm_id(record), 42);
  // With neither member in params the record's 43 is used.
  record.params = json::object();
  EXPECT_EQ(ndd::callbacks::storage::handlers::removal_vm_id(record), 43);
  // With no id in any of the three places the result is 0, which stands for no VM.
  record.vm_id.reset();
  EXPECT_EQ(ndd::callbacks::storage::handlers::removal_vm_id(record), 0);
}

}  // namespace
}  // namespace stor_test
