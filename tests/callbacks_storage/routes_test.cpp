// The storage reply area's routing: every row of both tables, by the reply's method and the
// pending records found for its rpc_id. A kind whose completion comes later takes its row's
// "other" path. What a row does shows in what a waiting method gets (the reply, or word that the
// consumer gave up), the orphan recorded, the line logged and the records left.
#include <optional>
#include <string>

#include "callbacks/storage/handlers/common.hpp"
#include "core/uuid.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/run.hpp"

namespace stor_test {
namespace {

using Level = nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;
namespace storage = ndd::callbacks::storage;

// Checks the routing of storage replies from one table, where a row gives the reply's method, the
// methods of the stored job and Vi records, and the expected outcome. Small builders fill in what
// similar rows share. The parameterised test stores the row's records, delivers one fixed success
// reply while a waiter is registered, and compares the waiter's result, the orphans, the records,
// the client reply and the log lines. The enum tells whether the waiter got the reply itself or an
// error saying the consumer ended first.
enum class Waiter { Reply, GaveUp };

// The builders and the brace rows of kCases fill this by position, so a field added in the middle
// shifts the values behind it. A short row such as {nullptr, "golden-image-clones", kNone,
// Waiter::Reply} stops after waiter and thereby expects no orphan, no area line and records that
// stay.
struct RouteCase {
  const char* reply_method;  // nullptr: the reply has none
  // The method of the job opened for the request; without a value no job exists for the rpc_id.
  std::optional<std::string> job;
  std::optional<std::string> vi;
  Waiter waiter;
  // Completed: the request answered and its records gone; otherwise they stay.
  bool completed = false;
  std::string orphan;  // the orphan context, "" for none
  Level level = Level::Debug;
  std::string line;            // a line of the area's target, "" for none
  std::string job_method = {};  // the WARN's job_method field, when it has one
  bool removes_job = false;     // not completed, but the job goes
};

// GoogleTest prints the parameter of a failed case with this, for example "vms-add-disk job=-
// vi=vm-set". The method is replaced when null because streaming a null char pointer is undefined.
std::ostream& operator<<(std::ostream& os, const RouteCase& c) {
  return os << (c.reply_method ? c.reply_method : "<none>") << " job=" << c.job.value_or("-")
            << " vi=" << c.vi.value_or("-");
}

constexpr auto kNone = std::nullopt;
// Has to stay above kCases: both are built at run time, in the order of their definitions, and the
// rows append this text.
const std::string kWaiterLine = " — completion via waiter";

// The line stays empty, so such a row also demands that nothing but the orphan tells of the
// missing record. The waiter is a parameter because the routes differ: pools-get without a job
// still hands over the reply, vm-remove-nic without records does not.
RouteCase missing(const char* reply_method, std::optional<std::string> job, std::optional<std::string> vi,
                  std::string orphan, Waiter waiter) {
  return {reply_method, std::move(job), std::move(vi), waiter, false, std::move(orphan), Level::Debug, ""};
}
// For replies that the waiting method finishes itself: the waiter gets the reply, one DEBUG line
// is logged, and a stored job must survive the delivery.
RouteCase relay_debug(const char* reply_method, std::optional<std::string> job, std::string line) {
  return {reply_method, std::move(job), kNone, Waiter::Reply, false, "", Level::Debug, std::move(line)};
}
RouteCase warn(const char* reply_method, std::optional<std::string> job, std::optional<std::string> vi,
               std::string line, std::string job_method = {}) {
  return {reply_method, std::move(job), std::move(vi), Waiter::Reply, false, "", Level::Warn, std::move(line),
          std::move(job_method)};
}
// Expects no orphan and no area line, besides the answered client and the removed records. The Vi
// method can be left out for requests that have only a job, such as pools-list.
RouteCase completes(const char* reply_method, std::optional<std::string> job, std::optional<std::string> vi = kNone) {
  return {reply_method, std::move(job), std::move(vi), Waiter::Reply, true};
}
// A Vi record without its job, found by a reply that has no method: needs_job("vms-create")
// expects the orphan "STOR_REPLY: missing JobStore (vms-create)" and a waiter that is given up.
RouteCase needs_job(const std::string& stored) {
  return missing(nullptr, kNone, stored, "STOR_REPLY: missing JobStore (" + stored + ")", Waiter::GaveUp);
}
RouteCase unhandled_stored(const char* reply_method, const std::string& stored) {
  return warn(reply_method, stored, stored, "STOR_REPLY: unhandled stored_method=" + stored);
}

// One reply method can have several rows, because the records choose the route: filesystems-create
// completes a vdc-storage-enable job, is relayed for a filesystems-create job and warns when there
// is no job. In the second group "other" and "VM-SET" show that a method the first table does not
// know falls through to the records, and that the match is case-sensitive.
const RouteCase kCases[] = {
    // By the reply's method.
    missing("vms-add-nic", "vms-add-nic", kNone, "STOR_REPLY: missing ViStore/JobStore (vms-add-nic/vm-remove-nic)",
            Waiter::GaveUp),
    missing("vm-remove-nic", kNone, kNone, "STOR_REPLY: missing ViStore/JobStore (vms-add-nic/vm-remove-nic)",
            Waiter::GaveUp),
    completes("vms-add-nic", "vms-add-nic", "vms-add-nic"),
    completes("vm-remove-nic", "vm-remove-nic", "vm-remove-nic"),
    missing("vm-remove-disk", kNone, "vm-remove-disk", "STOR_REPLY: missing ViStore/JobStore (vm-remove-disk)",
            Waiter::GaveUp),
    completes("vm-remove-disk", "vm-remove-disk", "vm-remove-disk"),
    relay_debug("golden-image-clones", kNone, "STOR_REPLY: os-image fan-out reply (golden-image-clones)" + kWaiterLine),
    relay_debug("golden-image-remove", kNone, "STOR_REPLY: os-image fan-out reply (golden-image-remove)" + kWaiterLine),
    relay_debug("filesystems-remove", "filesystems-remove",
                "STOR_REPLY: teardown reply (filesystems-remove)" + kWaiterLine),
    missing("pools-get", kNone, kNone, "STOR_REPLY: missing JobStore (pools-get)", Waiter::Reply),
    completes("pools-get", "pools-get"),
    missing("pools-list", kNone, kNone, "STOR_REPLY: missing JobStore (pools-list)", Waiter::Reply),
    completes("pools-list", "pools-list"),
    relay_debug("filesystems-get", "backup-dataset-stat", "STOR_REPLY: backup dataset stat" + kWaiterLine),
    missing("filesystems-get", kNone, kNone, "STOR_REPLY: missing JobStore (filesystems-get)", Waiter::Reply),
    completes("filesystems-get", "filesystems-get"),
    completes("filesystems-create", "vdc-storage-enable"),
    relay_debug("filesystems-create", "filesystems-create",
                "STOR_REPLY: backup-dataset-create relay" + kWaiterLine),
    warn("filesystems-create", kNone, kNone, "STOR_REPLY: filesystems-create with unexpected job_method", "<none>"),
    // A VM backup's parent removal: logged, its job gone, nobody answered.
    {"snapshot-remove", "backup-parent-prune", kNone, Waiter::Reply, false, "", Level::Info,
     "STOR_REPLY: backup parent snapshot pruned", {}, true},
    relay_debug("snapshot-remove", "backup-snapshot-remove", "STOR_REPLY: snapshot-remove relay" + kWaiterLine),
    warn("snapshot-remove", kNone, kNone, "STOR_REPLY: snapshot-remove with unexpected job_method", "<none>"),
    {"backup-send", "vm-backup-send", kNone, Waiter::GaveUp, false, "", Level::Debug,
     "STOR_REPLY: missing ViStore/JobStore for backup-send, skipping"},
    // The transfers of a backup dataset and of a VM backup: their flows (tests/methods_backup).
    completes("backup-send", "vm-backup-send", "vm-backup-send"),
    completes("backup-send", "backup-dataset-send", "backup-dataset-send"),
    warn("backup-send", "x", "vm-set", "STOR_REPLY: backup-send with unexpected stored_method=vm-set"),
    {"backup-receive", "backup-dataset-receive", kNone, Waiter::GaveUp, false, "", Level::Debug,
     "STOR_REPLY: missing ViStore for backup-recv, skipping"},
    completes("backup-receive", "backup-dataset-receive", "backup-dataset-receive"),
    completes("backup-receive", "vm-backup-restore", "vm-backup-restore"),
    missing("vm-send-receive", "vm-migration", kNone, "STOR_REPLY: missing ViStore (vm-send-receive)", Waiter::GaveUp),
    // A migration's copy has its flow: a reply of no kind it knows is only logged under the flow's
    // own target, and its records stay.
    RouteCase{"vm-send-receive", "vm-migration", "vm-migration", Waiter::Reply},
    warn("vm-send-receive", kNone, "golden-image-remove",
         "STOR_REPLY: vm-send-receive with unexpected stored_method=golden-image-remove"),
    // By the records.
    missing(nullptr, kNone, "vm-remove-disk", "STOR_REPLY: missing JobStore (vm-remove-disk, undefined method)",
            Waiter::GaveUp),
    completes(nullptr, "vm-remove-disk", "vm-remove-disk"),
    needs_job("vms-add-disk"),
    needs_job("vms-disk-resize"),
    needs_job("vms-snapshot"),
    needs_job("vms-snapshot-remove"),
    needs_job("vms-rollback"),
    needs_job("vms-create"),
    needs_job("vms-remove"),
    needs_job("vm-migration"),
    needs_job("vm-import-area-process"),
    needs_job("filesystems-set"),
    completes(nullptr, "vms-add-disk", "vms-add-disk"),
    completes(nullptr, "vms-disk-resize", "vms-disk-resize"),
    // The snapshot flows with both records: vm_snapshots_test.cpp of the VM method suites.
    completes(nullptr, "vms-snapshot", "vms-snapshot"),
    completes(nullptr, "vms-snapshot-remove", "vms-snapshot-remove"),
    completes(nullptr, "vms-rollback", "vms-rollback"),
    // "vms-create" with both records runs its flow: vm_create_test.cpp.
    completes(nullptr, "vms-remove", "vms-remove"),
    completes(nullptr, "vm-migration", "vm-migration"),
    completes(nullptr, "vm-import-area-process", "vm-import-area-process"),
    completes(nullptr, "filesystems-set", "filesystems-set"),
    warn(nullptr, kNone, "os-image-import", "STOR_REPLY: unhandled stored_method=os-image-import"),
    unhandled_stored("vm-set", "vm-set"),
    completes(nullptr, "pools-list"),
    completes("other", "pools-get"),
    completes(nullptr, "vdc-storage-enable"),
    {nullptr, "golden-image-clones", kNone, Waiter::Reply},
    {nullptr, "golden-image-remove", kNone, Waiter::Reply},
    warn("VM-SET", "frobnicate", kNone, "STOR_REPLY: unhandled job_method=frobnicate"),
    missing(nullptr, kNone, kNone, "STOR_REPLY: unhandled method, no ViStore/JobStore", Waiter::Reply),
    missing("frobnicate", kNone, kNone, "STOR_REPLY: unhandled method, no ViStore/JobStore", Waiter::Reply),
};

class StorageRoutes : public StorageReplyTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(StorageRoutes, EachRowDoesWhatItSays) {
  const RouteCase& c = GetParam();
  std::string rpc_id;
  // With a job, the request is opened first and its rpc_id is used; otherwise a random id makes
  // sure that no job is found.
  if (c.job)
    rpc_id = open_request(*c.job, std::nullopt);
  else
    rpc_id = ndd::core::Uuid::random_v4().to_string();
  // Stored under the same rpc_id, so that both records belong to one request.
  if (c.vi) store_vi(rpc_id, *c.vi);
  // The result is the same in every row, so a different outcome can only come from the method and
  // the records. For a null reply_method the key is left out, not set to null.
  json reply = {{"id", rpc_id}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}, {"data", json::object()}}}};
  if (c.reply_method) reply["method"] = c.reply_method;

  // Opened after the records are stored and before the delivery, so that it catches the lines of
  // the routing itself.
  ScopedCapture capture(Level::Debug);
  const auto got = deliver_waited(rpc_id, reply);

  if (c.waiter == Waiter::Reply) {
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.reply, reply);
  } else {
    EXPECT_FALSE(got.ok);
    // The default "" makes a reply without this path fail the comparison instead of throwing.
    EXPECT_EQ(got.reply.value("/error/message"_json_pointer, ""), "reply consumer exited before completion");
  }
  const auto recorded = orphans(rpc_id);
  if (c.orphan.empty())
    EXPECT_TRUE(recorded.empty());
  else
    EXPECT_EQ(recorded, std::vector<std::string>{c.orphan});

  // For a row with only a job, the Vi check holds from the start; the journal entry and the single
  // client reply show that the request was really completed.
  if (c.completed) {
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(vi_exists(rpc_id));
    EXPECT_NE(journal(rpc_id, "process_result"), "");
    EXPECT_EQ(client_replies(rpc_id).size(), 1u);
  } else {
    // A record must exist exactly when the row stored it, so a delivery may not create one either.
    // The backup-parent-prune row has a job and removes_job set, which gives true && !true, and
    // its job must be gone.
    EXPECT_EQ(job_exists(rpc_id), c.job.has_value() && !c.removes_job);
    EXPECT_EQ(vi_exists(rpc_id), c.vi.has_value());
    // Looked at only where a request was opened. It covers the pruned job too: that job goes
    // without a process_result.
    if (c.job) EXPECT_EQ(journal(rpc_id, "process_result"), "");
  }

  // Keeps the lines of the area's target except two general ones about the reply's body length and
  // method, which would upset the count of exactly one. A find result other than 0 means that the
  // message does not start with that text.
  std::vector<nivaro_observability::testing::CapturedEvent> area_lines;
  for (auto& e : capture.events())
    if (e.target == storage::kLogTarget && e.level >= Level::Debug &&
        e.message.find("STOR_REPLY: body_len=") != 0 && e.message.find("STOR_REPLY: method=") != 0)
      area_lines.push_back(std::move(e));
  if (c.line.empty()) {
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty vector.
    EXPECT_TRUE(area_lines.empty()) << area_lines.front().message;
  } else {
    // Asserted, not just expected, because the checks below index the first element.
    ASSERT_EQ(area_lines.size(), 1u);
    EXPECT_EQ(area_lines[0].level, c.level);
    EXPECT_EQ(area_lines[0].message, c.line);
    if (!c.job_method.empty())
      EXPECT_EQ(nivaro_observability::testing::value_as<std::string>(area_lines[0].field("job_method")),
                c.job_method);
  }
}

// Makes a separate test of each row, so a failed assertion in one row does not stop the others.
INSTANTIATE_TEST_SUITE_P(BothTables, StorageRoutes, ::testing::ValuesIn(kCases));

}  // namespace
}  // namespace stor_test
