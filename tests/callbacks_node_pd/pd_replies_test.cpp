// The physical disk replies through the node-side reply entry: the client's answer of every reply
// shape, who may answer, the jobs a method waits for, the projections onto the disk rows, the
// guards and the security events.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "callbacks/node/handlers/pd.hpp"
#include "nivaro_observability/testing.hpp"
#include "fixture.hpp"

namespace pd_reply_test {
namespace {

namespace handlers = ndd::callbacks::node::handlers;
using ndd::core::security::SecurityEventType;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

// The captured lines whose message contains `text`.
std::size_t containing(const ScopedCapture& cap, std::string_view text) {
  // Matches a substring, so a caller can leave out a changing prefix such as the rpc_id. An event
  // counts once, even when the text occurs in it twice.
  std::size_t n = 0;
  for (const auto& e : cap.events())
    if (e.message.find(text) != std::string::npos) ++n;
  return n;
}

// ---- The client's answer ----------------------------------------------------------------------

struct AnswerCase {
  const char* name;
  const char* method;
  // The body without an id: the id of the answer comes from the "r1" handed to the function, not
  // from the reply.
  json reply;
  json answer;  // "result" or "error" of the client's answer
  // Also picks the key under which `answer` is expected: "result" when true, "error" when false.
  bool success;
  // The code the reply gave, -1 when it gave none that can be used, and 0 for an error object that
  // has no code.
  std::int32_t process_result;
  // Unset on success, and also for an error object whose message is not text, as in "an error
  // without code".
  std::optional<std::string> failure_message;
};

// Calls the answer function directly, without nodes, stores or a broker, so a failure here lies in
// the mapping from reply to answer and not in the delivery.
TEST(PdClientAnswer, EveryReplyShape) {
  // Success takes the integer 1 or the text "1", and the answer then carries the integer. 1.0 and
  // true are refused with code -1, although both compare equal to 1 in many languages. A result
  // with code 1 wins over an error beside it. For pd-led only, integer `fault` and `locate` turn
  // into text: fault 1 becomes "1", while true, 1.0 and the unrelated x = 2 keep their kind.
  const AnswerCase kCases[] = {
      {"code 1 with data", "pd-use", {{"result", {{"code", 1}, {"data", {{"a", 1}}}}}},
       {{"code", 1}, {"data", {{"a", 1}}}}, true, 1, std::nullopt},
      {"code 1 without data", "pd-use", {{"result", {{"code", 1}}}}, {{"code", 1}}, true, 1, std::nullopt},
      {"code as the text 1", "pd-use", {{"result", {{"code", "1"}}}}, {{"code", 1}}, true, 1, std::nullopt},
      {"code 1 beside an error", "pd-use", {{"result", {{"code", 1}}}, {"error", {{"code", -9}}}}, {{"code", 1}}, true, 1,
       std::nullopt},
      {"led data as text", "pd-led", {{"result", {{"code", 1}, {"data", {{"fault", 1}, {"locate", 0}, {"x", 2}}}}}},
       {{"code", 1}, {"data", {{"fault", "1"}, {"locate", "0"}, {"x", 2}}}}, true, 1, std::nullopt},
      {"led booleans stay", "pd-led", {{"result", {{"code", 1}, {"data", {{"fault", true}, {"locate", 1.0}}}}}},
       {{"code", 1}, {"data", {{"fault", true}, {"locate", 1.0}}}}, true, 1, std::nullopt},
      {"not led: integers stay", "pd-info", {{"result", {{"code", 1}, {"data", {{"fault", 1}}}}}},
       {{"code", 1}, {"data", {{"fault", 1}}}}, true, 1, std::nullopt},
      {"code 1.0", "pd-use", {{"result", {{"code", 1.0}}}}, {{"code", -1}, {"message", "nodeside operation failed"}},
       false, -1, "nodeside operation failed"},
      {"code true", "pd-use", {{"result", {{"code", true}}}}, {{"code", -1}, {"message", "nodeside operation failed"}},
       false, -1, "nodeside operation failed"},
      {"an error only", "pd-use", {{"error", {{"code", -5}, {"message", "busy"}}}}, {{"code", -5}, {"message", "busy"}},
       false, -5, "busy"},
      {"an error without code", "pd-use", {{"error", {{"message", 7}}}}, {{"message", 7}}, false, 0, std::nullopt},
      {"nothing", "pd-use", json::object(), {{"code", -1}, {"message", "nodeside operation failed"}}, false, -1,
       "nodeside operation failed"},
      {"code 0 with a message", "pd-use", {{"result", {{"code", 0}, {"message", "no"}}}},
       {{"code", 0}, {"message", "no"}}, false, 0, "no"},
      {"code 3 with a message of another kind", "pd-use", {{"result", {{"code", 3}, {"message", 1}}}},
       {{"code", 3}, {"message", "nodeside operation failed"}}, false, 3, "nodeside operation failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto a = handlers::pd_client_answer(c.method, "r1", c.reply);
    json expected = {{"jsonrpc", "2.0"}, {"id", "r1"}};
    // Just one of the two keys is set, so the comparison of the whole object also fails when an
    // answer carries both.
    expected[c.success ? "result" : "error"] = c.answer;
    EXPECT_EQ(a.response, expected);
    EXPECT_EQ(a.success, c.success);
    EXPECT_EQ(a.process_result, c.process_result);
    EXPECT_EQ(a.failure_message, c.failure_message);
  }
}

struct EventCase {
  const char* name;
  const char* method;
  json params;
  bool success;
  std::optional<std::string> failure;
  // Unset means that the method must yield no event at all; the fields after it are then not
  // looked at.
  std::optional<SecurityEventType> type;
  std::optional<std::string> object_id;
  // Unset when none of the parameters is kept, which is expected as absent details and not as an
  // empty object.
  std::optional<json> details;
};

// Checks how an event is derived from the stored parameters of a command and its outcome; nothing
// is written to the security tables here.
TEST(PdSecurityEvent, TypeObjectAndDetails) {
  // Holds more than an event may show: the null serial_number, the blocksize and the internal
  // resource must all be gone from the details, which leaves node_id and path.
  const json use = {{"node_id", 3}, {"path", "/dev/da1"}, {"blocksize", 4096}, {"serial_number", nullptr},
                    {"resource", "/dev/da1"}};
  // The object is the path for most commands, the serial number when the path is null, the pool
  // for a replace, and nothing for an LED command. Only a boolean true makes a spare forced: with
  // force "t" the type stays DiskSpared, while the details still keep the text "t". A failure adds
  // its message to the details, as "busy" does for the failed use.
  const EventCase kCases[] = {
      {"use", "pd-use", use, true, std::nullopt, SecurityEventType::DiskUsed, "/dev/da1",
       json{{"node_id", 3}, {"path", "/dev/da1"}}},
      {"use failed", "pd-use", use, false, "busy", SecurityEventType::DiskUsed, "/dev/da1",
       json{{"node_id", 3}, {"path", "/dev/da1"}, {"message", "busy"}}},
      {"unuse by serial", "pd-unuse", {{"serial_number", "C1"}, {"path", nullptr}}, true, std::nullopt,
       SecurityEventType::DiskUnused, "C1", json{{"serial_number", "C1"}}},
      {"spare forced", "pd-spare", {{"path", "/dev/da2"}, {"force", true}}, true, std::nullopt,
       SecurityEventType::DiskSparedForced, "/dev/da2", json{{"path", "/dev/da2"}, {"force", true}}},
      {"spare, force as text", "pd-spare", {{"path", "/dev/da2"}, {"force", "t"}}, true, std::nullopt,
       SecurityEventType::DiskSpared, "/dev/da2", json{{"path", "/dev/da2"}, {"force", "t"}}},
      {"unspare", "pd-unspare", {{"path", "/dev/da2"}}, true, std::nullopt, SecurityEventType::DiskUnspared,
       "/dev/da2", json{{"path", "/dev/da2"}}},
      {"replace: the pool names it", "pd-replace",
       {{"pool", "tank"}, {"device", "da1"}, {"new_device", "/dev/da2"}, {"donor_resource", "/dev/da2"}}, true,
       std::nullopt, SecurityEventType::DiskReplaced, "tank",
       json{{"pool", "tank"}, {"device", "da1"}, {"new_device", "/dev/da2"}}},
      {"led", "pd-led", {{"enclosure_id", "0"}, {"device_index", 7}, {"fault", 1}}, true, std::nullopt,
       SecurityEventType::DiskLed, std::nullopt, json{{"enclosure_id", "0"}, {"device_index", 7}}},
      {"nothing to tell", "pd-led", json::object(), true, std::nullopt, SecurityEventType::DiskLed, std::nullopt,
       std::nullopt},
      {"info has none", "pd-info", {{"path", "/dev/da1"}}, true, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"nor has another name", "pd-list", {{"path", "/dev/da1"}}, true, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto event = handlers::pd_security_event(c.method, 7, c.params, c.success, c.failure);
    // Ends the test when one side has a type and the other has not, so the dereference of `c.type`
    // below has a value behind it.
    ASSERT_EQ(event.has_value(), c.type.has_value());
    if (!event) continue;
    EXPECT_EQ(event->event_type, *c.type);
    EXPECT_EQ(event->result, c.success ? "success" : "failure");
    EXPECT_EQ(event->object_type, "disk");
    EXPECT_EQ(event->object_id, c.object_id);
    EXPECT_EQ(event->user_id, 7);
    EXPECT_EQ(event->details, c.details);
  }
}

// ---- Through the reply entry ------------------------------------------------------------------

class PdReplies : public PdReplyStand {};

// Sends the same reply first from the wrong node and then from the right one, so the sender is the
// only difference between being refused and being carried out.
TEST_F(PdReplies, OnlyTheNodeTheCommandWentToAnswersIt) {
  const std::string rpc_id =
      pending("pd-use", {{"node_id", node(0).id}, {"path", "/dev/da2"}, {"resource", "/dev/da2"}});
  // Taken by hand under the rpc_id, as `pending` takes no guard. The reply can release it because
  // the parameters name the same path as `resource`.
  ASSERT_TRUE(stores().pd_guard().try_acquire(node(0).id, "/dev/da2", rpc_id));
  ScopedCapture cap(Level::Warn);
  // A refused reply still counts as delivered: the entry returns success and the refusal shows
  // only in the log and in what stays untouched.
  ASSERT_TRUE(reply_from(node(1), rpc_id, result(rpc_id, {{"code", 1}, {"data", {{"serial_number", "CTL-2"}}}})));
  EXPECT_EQ(cap.with_message(fmt::format("NS_REPLY: reply refused rpc_id={} method=pd-use hostname={} user_id=-: node "
                                         "{} was not sent the command (sent to nodes [{}])",
                                         rpc_id, node(1).hostname, node(1).id, node(0).id))
                .size(),
            1u);
  // The refusal must leave the job, the record and the guard in place, or the real reply further
  // down would find nothing to complete.
  EXPECT_TRUE(job_exists(rpc_id));
  EXPECT_TRUE(record_exists(rpc_id));
  EXPECT_TRUE(no_client_reply(rpc_id));
  // The coalesce is needed because concat_ws leaves out NULL columns: without it an unset serial
  // would read as an empty string.
  EXPECT_EQ(disk("D2", "coalesce(ctl_serial, 'NULL')"), "NULL");
  // A failed attempt by another owner proves that the guard is held and leaves it as it was.
  EXPECT_FALSE(stores().pd_guard().try_acquire(node(0).id, "/dev/da2", "next")) << "still held";

  ASSERT_TRUE(reply_from(node(0), rpc_id, result(rpc_id, {{"code", 1}, {"data", {{"serial_number", "CTL-2"}}}})));
  EXPECT_EQ(client_replies(rpc_id).size(), 1u);
  EXPECT_EQ(disk("D2", "coalesce(ctl_serial, 'NULL')"), "CTL-2");
  // This attempt succeeds and so takes the guard for "next". Nothing has to give it back, since
  // `reseed` clears the guards before the following test.
  EXPECT_TRUE(stores().pd_guard().try_acquire(node(0).id, "/dev/da2", "next")) << "released";
  // A second copy of the reply finds nothing left to answer.
  ASSERT_TRUE(reply_from(node(0), rpc_id, result(rpc_id, {{"code", 1}})));
  // Still one in total: the first reply removed the job and the record, so the copy adds no second
  // answer.
  EXPECT_EQ(client_replies(rpc_id).size(), 1u);
}

// The per-node questions of pd-pools-status and the donor lookup of pd-replace: the waiting method
// gets the reply of the node it asked, and nothing is answered or removed here.
TEST_F(PdReplies, AJobAMethodWaitsForGoesToItFromTheNodeAskedOnly) {
  for (const char* method : {"pd-pools-status", "pd-info"}) {
    SCOPED_TRACE(method);
    const std::string key = ndd::core::Uuid::random_v4().to_string() + "-x";
    // Only a job is stored, with no node-side record. The node list is therefore the one place
    // that says who was asked, and it holds the ids as text.
    store_job({.rpc_id = key, .method = method, .required = 1, .node_list = {std::to_string(node(0).id)}});
    const json body = result(key, {{"code", 1}, {"data", json::array()}});
    // Same body and same key as the delivery that follows; only the hostname differs.
    const auto stray = deliver_ns_reply_waited({.rpc_id = key, .hostname = node(1).hostname, .body = body.dump()});
    EXPECT_FALSE(stray) << "another node's reply reaches nobody";
    const auto got = deliver_ns_reply_waited({.rpc_id = key, .hostname = node(0).hostname, .body = body.dump()});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->reply, body);
    EXPECT_TRUE(job_exists(key)) << "the waiting method removes its job";
    EXPECT_TRUE(no_client_reply(key));
  }
  // A job without record or target is nobody's to answer.
  const std::string orphaned = open_ns_request("pd-led");
  ASSERT_TRUE(reply_from(node(0), orphaned, result(orphaned, {{"code", 1}})));
  EXPECT_TRUE(job_exists(orphaned));
  EXPECT_TRUE(no_client_reply(orphaned));
}

// With `sync` false no client waits, so the outcome can be seen only in the journal and in the
// disk row. Job and record must go all the same.
TEST_F(PdReplies, AnAsynchronousRequestIsCompletedWithoutAReply) {
  const std::string rpc_id = pending("pd-unspare", {{"node_id", node(0).id}, {"path", "/dev/da3"}}, false);
  ASSERT_TRUE(reply_from(node(0), rpc_id, result(rpc_id, {{"code", 1}, {"data", {{"used", "UNUSED"}}}})));
  EXPECT_TRUE(no_client_reply(rpc_id));
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_FALSE(record_exists(rpc_id));
  // D3 starts as a spare, lifecycle 2. The reported UNUSED maps to 3 and leaves the spare mark
  // off, hence "3/f".
  EXPECT_EQ(disk("D3", "lifecycle, spare_magic"), "3/f");
}

// A guard is given up only for a resource named in the stored parameters, and only if the replying
// command is its owner.
TEST_F(PdReplies, GuardsAreReleasedByTheirOwnerOnly) {
  // No resource recorded: nothing to release.
  const std::string bare = pending("pd-spare", {{"node_id", node(0).id}, {"path", "/dev/da2"}});
  // The guard does belong to this command, but its parameters hold a path and no `resource`, so
  // the reply has no name to release it by.
  ASSERT_TRUE(stores().pd_guard().try_acquire(node(0).id, "/dev/da2", bare));
  // Captures from Debug up, because the zero count below would prove nothing if the release line
  // were filtered out. The exact match near the end of the test shows that the line does reach
  // this capture.
  ScopedCapture cap(Level::Debug);
  ASSERT_TRUE(reply_from(node(0), bare, result(bare, {{"code", 0}})));
  EXPECT_EQ(client_replies(bare).size(), 1u);
  EXPECT_EQ(containing(cap, "pd guard released"), 0u);
  // Freed by hand, since the reply left it held; otherwise "someone else" could not take the same
  // path below.
  stores().pd_guard().release(node(0).id, "/dev/da2", bare);

  // Another owner's entry stays; a failed operation still frees its own.
  const std::string mine =
      pending("pd-replace", {{"node_id", node(0).id}, {"pool", "tank"}, {"new_device", "/dev/da2"},
                             {"resource", "tank"}, {"donor_resource", "/dev/da2"}});
  // A replace names two resources, the pool and the donor disk. The command owns just the first
  // here, so one reply shows both the release and the refusal to release.
  ASSERT_TRUE(stores().pd_guard().try_acquire(node(0).id, "tank", mine));
  ASSERT_TRUE(stores().pd_guard().try_acquire(node(0).id, "/dev/da2", "someone else"));
  // The body has no id. The rpc_id given with the delivery is enough to find the command.
  ASSERT_TRUE(reply_from(node(0), mine, json{{"error", {{"code", -3}, {"message", "resilver failed"}}}}));
  EXPECT_TRUE(stores().pd_guard().try_acquire(node(0).id, "tank", "next"));
  // Still held by "someone else", although the command recorded this path as its donor_resource.
  EXPECT_FALSE(stores().pd_guard().try_acquire(node(0).id, "/dev/da2", "next"));
  EXPECT_EQ(cap.with_message(fmt::format("pd guard released: rpc_id={} node_id={} resource=tank", mine, node(0).id))
                .size(),
            1u);
  EXPECT_EQ(disk("D2", "lifecycle"), "3") << "a failed replace projects nothing";
  EXPECT_EQ(journal(mine, "process_result"), "-3");
}

// Follows three commands on one disk from the reply to the rows of the event table: a failed use,
// an info that leaves no event, and a forced spare.
TEST_F(PdReplies, TheOutcomeIsRecordedAsASecurityEvent) {
  router_test::ScopedSecurityLog log(services());
  ASSERT_TRUE(log.started());
  const std::string used = pending("pd-use", {{"node_id", node(0).id}, {"path", "/dev/da2"}, {"resource", "/dev/da2"}});
  const std::string info = pending("pd-info", {{"node_id", node(0).id}, {"path", "/dev/da2"}});
  const std::string spared = pending("pd-spare", {{"node_id", node(0).id}, {"path", "/dev/da2"}, {"force", true}});
  // The order of the last two replies decides the final role of D2: the info writes UNUSED and the
  // spare then writes SPARE. The other way round the row would end as "3/f".
  ASSERT_TRUE(reply_from(node(0), used, json{{"error", {{"code", -5}, {"message", "busy"}}}}));
  ASSERT_TRUE(reply_from(node(0), info, result(info, {{"code", 1}, {"data", {{"used", "UNUSED"}}}})));
  ASSERT_TRUE(reply_from(node(0), spared, result(spared, {{"code", 1}, {"data", {{"used", "SPARE"}}}})));
  // Stopped before the tables are read, so that the queries below do not race a log that is still
  // writing.
  log.stop();
  // Compares the whole array, so a second event of this type would fail too. User 7 is the default
  // `uid` that `pending` puts on the job, and `resource` must not show up in the details.
  EXPECT_EQ(events("disk.used"),
            json::array({{{"result", "failure"},
                          {"object_id", "/dev/da2"},
                          {"user_id", 7},
                          {"details", {{"node_id", node(0).id}, {"path", "/dev/da2"}, {"message", "busy"}}}}}));
  EXPECT_EQ(events("disk.spared_forced").size(), 1u);
  // The forced type takes the place of the plain one; a forced spare is not recorded under both.
  EXPECT_EQ(events("disk.spared").size(), 0u);
  EXPECT_EQ(disk("D2", "lifecycle, spare_magic"), "2/t") << "the info projected UNUSED, the spare SPARE";
}

// ---- The projections --------------------------------------------------------------------------

TEST_F(PdReplies, LedsAreTheOnesAskedFor) {
  struct Case {
    const char* name;
    json params;
    // Both expectations are empty when the two columns are NULL, as concat_ws joins only what is
    // set. "t/f" means locate on and fault off.
    const char* d1;  // led_uid/led_fault of the disk in slot 7 of enclosure 0
    const char* d3;  // of the disk in slot 9 without enclosure
  };
  // The number 1 and the text "1" switch a light on, while a boolean true is stored as off. A
  // light that is not mentioned is stored as off as well: the last case gives only locate and
  // still expects "t/f".
  const Case kCases[] = {
      {"locate on", {{"node_id", node(0).id}, {"device_index", 7}, {"enclosure_id", "0"}, {"locate", 1}, {"fault", 0}},
       "t/f", ""},
      {"a boolean stands for off",
       {{"node_id", node(0).id}, {"device_index", 7}, {"enclosure_id", "0"}, {"locate", true}, {"fault", "1"}},
       "f/t", ""},
      {"no enclosure: the slot without one", {{"node_id", node(0).id}, {"device_index", 9}, {"locate", 1}}, "", "t/f"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The stand is not reseeded between the cases, so marks left by one case would otherwise show
    // up in the next, where an untouched disk has to read as empty.
    exec("UPDATE storage.physical_disk SET led_uid = NULL, led_fault = NULL");
    const std::string rpc_id = pending("pd-led", c.params);
    // The reply carries empty data, so the stored marks can come only from the parameters kept
    // with the command.
    ASSERT_TRUE(reply_from(node(0), rpc_id, result(rpc_id, {{"code", 1}, {"data", json::object()}})));
    EXPECT_EQ(disk("D1", "led_uid, led_fault"), c.d1);
    EXPECT_EQ(disk("D3", "led_uid, led_fault"), c.d3);
    // D9 has the same slot number and enclosure id as D1, so only the node id in the update keeps
    // it apart.
    EXPECT_EQ(disk("D9", "led_uid, led_fault"), "") << "node 1's disk in the same slot";
    EXPECT_EQ(client_replies(rpc_id).size(), 1u);
  }
  // A failed LED command writes nothing.
  exec("UPDATE storage.physical_disk SET led_uid = NULL, led_fault = NULL");
  const std::string failed = pending("pd-led", {{"node_id", node(0).id}, {"device_index", 7}, {"enclosure_id", "0"},
                                                {"locate", 1}});
  ASSERT_TRUE(reply_from(node(0), failed, result(failed, {{"code", 0}})));
  // Empty means that both columns are still NULL, which differs from lights stored as off ("f/f").
  EXPECT_EQ(disk("D1", "led_uid, led_fault"), "");
}

// Each case sends one successful reply and reads one disk row, plus the log line that explains a
// projection that was left out.
TEST_F(PdReplies, RolesAndOnlineMarksAsTheNodeReportsThem) {
  struct Case {
    const char* name;
    const char* method;
    json params;
    json data;
    // The disk whose row is read afterwards; it need not be the one the command named, as in the
    // case that checks D9 on the other node.
    const char* serial;
    const char* columns;
    // The values of `columns` joined by a slash: "2/t" is the role SPARE with the spare mark set.
    const char* state;
    const char* line;  // a line the projection logs, "" for none checked
  };
  const std::int32_t n = node(0).id;
  // An unuse looks for the reported serial among the disks of its own node first and then falls
  // back to the path. CTL-9 belongs to D9 on node 1, so on node 0 the path /dev/da1 finds D1 and
  // clears it, while D9 keeps CTL-9 although it has the same path. Role names are matched with
  // their case, and a missing or unknown one leaves the row as seeded.
  const Case kCases[] = {
      {"spare", "pd-spare", {{"node_id", n}, {"path", "/dev/da2"}}, {{"used", "SPARE"}}, "D2", "lifecycle, spare_magic",
       "2/t", ""},
      {"spare in lower case is no known role", "pd-spare", {{"node_id", n}, {"path", "/dev/da2"}}, {{"used", "spare"}},
       "D2", "lifecycle, spare_magic", "3/f", "unknown disk role literal 'spare', role left untouched"},
      {"unspare without used", "pd-unspare", {{"node_id", n}, {"path", "/dev/da3"}}, json::object(), "D3",
       "lifecycle, spare_magic", "2/f", "reply without used, role projection skipped"},
      {"info of a disk not inventoried", "pd-info", {{"node_id", n}, {"path", "/dev/da7"}}, {{"used", "SPARE"}}, "D2",
       "lifecycle", "3", "not inventoried, role projection no-op"},
      {"use", "pd-use", {{"node_id", n}, {"path", "/dev/da2"}}, {{"serial_number", "ABC"}}, "D2",
       "coalesce(ctl_serial, 'NULL')", "ABC", ""},
      {"use without path", "pd-use", {{"node_id", n}}, {{"serial_number", "ABC"}}, "D2", "coalesce(ctl_serial, 'NULL')",
       "NULL", "reply without path/serial_number, ctl_serial projection skipped"},
      {"unuse by its serial", "pd-unuse", {{"node_id", n}}, {{"serial_number", "CTL-1"}}, "D1",
       "coalesce(ctl_serial, 'NULL')", "NULL", ""},
      {"unuse: a serial no disk of the node has, and a path", "pd-unuse", {{"node_id", n}, {"path", "/dev/da1"}},
       {{"serial_number", "CTL-9"}}, "D1", "coalesce(ctl_serial, 'NULL')", "NULL", ""},
      {"unuse keeps another node's disk", "pd-unuse", {{"node_id", n}, {"path", "/dev/da1"}},
       {{"serial_number", "CTL-9"}}, "D9", "coalesce(ctl_serial, 'NULL')", "CTL-9", ""},
      {"unuse without either", "pd-unuse", {{"node_id", n}}, json::object(), "D1", "coalesce(ctl_serial, 'NULL')",
       "CTL-1", "reply without serial_number and no path, ctl_serial projection skipped"},
      {"replace: the donor joins the pool", "pd-replace", {{"node_id", n}, {"new_device", "/dev/da2"}}, json::object(),
       "D2", "lifecycle, spare_magic", "1/f", ""},
      {"replace without donor", "pd-replace", {{"node_id", n}}, json::object(), "D2", "lifecycle", "3",
       "no new_device in context, role projection skipped"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the seeded rows: the first one turns D2 into a spare, while later ones
    // expect to find it at lifecycle 3.
    reseed();
    // Made anew for each case, so the count of one below cannot be met by a line from an earlier
    // case.
    ScopedCapture cap(Level::Debug);
    const std::string rpc_id = pending(c.method, c.params);
    ASSERT_TRUE(reply_from(node(0), rpc_id, result(rpc_id, {{"code", 1}, {"data", c.data}})));
    EXPECT_EQ(disk(c.serial, c.columns), c.state);
    if (*c.line != '\0') EXPECT_EQ(containing(cap, c.line), 1u) << c.line;
    // A projection that is skipped or finds no row does not hold back the client's answer.
    EXPECT_EQ(client_replies(rpc_id).size(), 1u);
  }
}

TEST_F(PdReplies, AReplaceWithoutThePoolRoleInTheDictionaryWritesNothing) {
  // The role's number is looked up by name, so without this row a replace has no value to write.
  exec("DELETE FROM storage.disk_lifecycle_map WHERE name = 'ZFS-POOL'");
  ScopedCapture cap(Level::Warn);
  const std::string rpc_id = pending("pd-replace", {{"node_id", node(0).id}, {"new_device", "/dev/da2"}});
  ASSERT_TRUE(reply_from(node(0), rpc_id, result(rpc_id, {{"code", 1}})));
  // Put back before the checks, because the database serves the whole suite and `reseed` restores
  // only disks and enclosures, not this dictionary.
  exec("INSERT INTO storage.disk_lifecycle_map (id, name) VALUES (1, 'ZFS-POOL')");
  // Unchanged: D2 keeps the UNUSED it was seeded with, although the reply reported success.
  EXPECT_EQ(disk("D2", "lifecycle"), "3");
  EXPECT_EQ(cap.with_message(fmt::format("pd-replace {}: role 'ZFS-POOL' missing in dictionary, role left untouched",
                                         rpc_id))
                .size(),
            1u);
}

}  // namespace
}  // namespace pd_reply_test
