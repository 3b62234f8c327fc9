// Which route a VM agent's reply takes, by the method of the record its command left: every kind
// of the table as one case each, the conditional edge rows, the pool stop and the migration, the
// unknown-method path that leaves nothing behind, replies missing a record, and a late duplicate.
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include "amqp/message_context.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/run.hpp"

namespace vi_test {
namespace {

namespace asio = boost::asio;

enum class Parent : std::uint8_t { None, Edge };

struct Case {
  const char* name;
  Pending pending;
  Parent parent = Parent::None;
  // The request's journal outcome afterwards ("" when open or without row), the parent's when
  // there is one.
  const char* result;
  const char* parent_result = "";
  bool job_left = false;
  bool vi_left = false;
  std::size_t answers = 0;  // client answers to the request (or its parent)
  bool waiter_got_reply = true;
};

Pending client(const char* method) { return {.vi_method = method}; }
Pending internal(const char* method, const char* context) {
  return {.vi_method = method, .internal = context, .journal_row = false};
}
Pending edge_child(const char* method, std::optional<std::string> context = "edge") {
  return {.vi_method = method, .internal = std::move(context), .journal_row = false, .vm_id = 31,
          .service_id = 15, .edge_id = "6f1c1f64-0000-4000-8000-000000000031"};
}

// Handled: completed with process_result 3 and answered; unknown: finalised as an orphan (-9707)
// and both records gone, the waiter still gets the reply.
Case handled(const char* method) { return {method, client(method), Parent::None, "3", "", false, false, 1}; }
Case unknown(const char* name, Pending p) { return {name, std::move(p), Parent::None, "-9707", "", false, false, 0}; }

const Case kCases[] = {
    handled("vm-inventory"),
    handled("host-inventory"),
    handled("vm-ratelimit-nic"),
    handled("vm-ratelimit-disk"),
    handled("vms-start"),
    handled("vms-stop"),
    handled("vms-restart"),
    handled("vm-set"),
    handled("vm-disk-set-label"),
    handled("vms-cpu-priority"),
    handled("vms-vcpu-class"),
    handled("vms-suspend"),
    handled("vms-resume"),
    handled("vms-suspend-pool"),
    handled("vms-resume-pool"),
    {"vms-stop-pool", internal("vms-stop-pool", "stoppool"), Parent::None, "", "", false, false, 0},
    handled("vms-balloon"),
    handled("vms-create"),
    // A success whose record names no pool: answered -229, nothing relayed.
    {"vms-remove", client("vms-remove"), Parent::None, "-229", "", false, false, 1},
    {"vm-migration", client("vm-migration"), Parent::None, "", "", true, false, 0},
    {"vm-migration without job", {.vi_method = "vm-migration", .store_job = false}, Parent::None, "", "", false,
     false, 0},
    // No VM in the record: answered with its error at once, journalled 3 as every check's reply.
    handled("vm-check-configuration"),
    unknown("other", client("vms-reboot")),
    unknown("wrong case", client("VMS-START")),
    unknown("trailing blank", client("vms-start ")),
    unknown("empty", client("")),
    // The edge rows: a parent and service 15 (creation: internal exactly "edge").
    {"edge vms-stop", edge_child("vms-stop"), Parent::Edge, "", "1", false, false, 1},
    {"edge vms-create", edge_child("vms-create"), Parent::Edge, "", "0", false, false, 1},
    {"edge vms-create edgex", edge_child("vms-create", "edgex"), Parent::Edge, "", "", false, false, 0},
    {"service 14 vms-start", {.vi_method = "vms-start", .parent = "x", .service_id = 14}, Parent::None, "3", "",
     false, false, 1},
    {"edge vm-ratelimit-nic", edge_child("vm-ratelimit-nic"), Parent::Edge, "", "3", false, false, 1},
    // A reply lacking a record: an orphan, what is left stays, the waiter learns nothing came.
    {"no job", {.vi_method = "vms-start", .store_job = false}, Parent::None, "-9707", "", false, true, 0, false},
    {"no VM agent record", {.vi_method = "vms-start", .store_vi = false}, Parent::None, "-9707", "", true, false, 0,
     false},
};

class ViRoutes : public ViReplyTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ViRoutes, ARouteDoesWhatItsRowSays) {
  const Case& c = GetParam();
  Pending p = c.pending;
  std::string parent;
  if (c.parent == Parent::Edge) {
    parent = open_request("edge-create");
    p.parent = parent;
  }
  const std::string rpc_id = seed(p);
  const json reply = {{"id", rpc_id}, {"jsonrpc", "2.0"}, {"result", {{"code", 1}}}};

  auto waiters = stores().callback_waiters();
  ASSERT_TRUE(waiters);
  auto receiver = (*waiters)->register_waiter(rpc_id);
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(deliver(rpc_id, reply));
  auto got = nivaro_test::run(ndd::stores::CallbackWaiters::wait(*receiver, std::chrono::seconds(0)));
  (*waiters)->release(rpc_id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->reply == reply, c.waiter_got_reply) << got->reply.dump();

  EXPECT_EQ(journal(rpc_id, "process_result"), c.result);
  EXPECT_EQ(job_exists(rpc_id), c.job_left);
  EXPECT_EQ(vi_exists(rpc_id), c.vi_left);
  if (parent.empty()) {
    EXPECT_EQ(client_replies(rpc_id).size(), c.answers);
  } else {
    EXPECT_EQ(journal(parent, "process_result"), c.parent_result);
    EXPECT_EQ(client_replies(parent).size(), c.answers);
    EXPECT_TRUE(client_replies(rpc_id).empty()) << "the internal command is never answered";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ViRoutes, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// Every method a VM agent answers has its row by its exact name; anything else (also a different
// case or a trailing blank) has none and takes the unknown-method path.
TEST(ViTable, EveryNameHasItsRowAndAnythingElseNone) {
  const char* kNames[] = {"vm-inventory",     "host-inventory",  "vm-ratelimit-nic",      "vm-ratelimit-disk",
                          "vms-start",        "vms-stop",        "vms-restart",           "vm-set",
                          "vm-disk-set-label", "vms-cpu-priority", "vms-vcpu-class",      "vms-suspend",
                          "vms-resume",       "vms-suspend-pool", "vms-resume-pool",      "vms-stop-pool",
                          "vms-balloon",      "vms-create",      "vms-remove",            "vm-migration",
                          "vm-check-configuration"};
  const auto has_row = [](std::string_view method) {
    for (const auto& row : ndd::callbacks::vm::flows())
      if (row.matches(method)) return true;
    return false;
  };
  for (const char* name : kNames) EXPECT_TRUE(has_row(name)) << name;
  for (const char* other : {"", "VMS-STOP", "vms-stop ", "vm"}) EXPECT_FALSE(has_row(other)) << other;
}

// The records go with the answer: a second delivery of the same reply finds none, is kept as the
// late reply of the answered request, and the client hears nothing more.
TEST_F(ViReplyTest, ALateDuplicateIsKeptAsLateReplyAndNeverAnsweredTwice) {
  const std::string rpc_id = seed({.vi_method = "vms-stop"});
  const json reply = {{"result", {{"code", 1}}}};
  ASSERT_TRUE(deliver(rpc_id, reply));
  ASSERT_TRUE(deliver(rpc_id, json{{"error", {{"code", -5}}}}));
  EXPECT_EQ(journal(rpc_id, "process_result"), "3");
  EXPECT_EQ(journal(rpc_id, "response->'late_reply'->'error'->>'code'"), "-5");
  EXPECT_EQ(client_replies(rpc_id).size(), 1u);
}

TEST_F(ViReplyTest, ABodyThatIsNoJsonTouchesNothing) {
  const std::string rpc_id = seed({.vi_method = "vms-stop"});
  const auto out = deliver_body(rpc_id, "{not json");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind_name(), "SerializationError");
  EXPECT_TRUE(job_exists(rpc_id));
  EXPECT_TRUE(vi_exists(rpc_id));
  EXPECT_EQ(journal(rpc_id, "process_result"), "");
}

// A delivery's lines name its routing key and show its body with credentials masked.
TEST_F(ViReplyTest, TheLinesOfADeliveryMaskItsSecrets) {
  const std::string rpc_id = seed({.vi_method = "vms-stop"});
  const std::string body = R"({"method":"vms-stop","result":{"code":1,"data":{"password":"hunter2"}}})";
  ndd::amqp::MessageContext message{.body = {body.begin(), body.end()}, .routing_key = "mgmt2dispatcher"};
  message.correlation_id = rpc_id;
  nivaro_observability::testing::ScopedCapture capture;
  const auto ctx = context();
  ASSERT_TRUE(nivaro_test::run(ndd::callbacks::vm::handle_vi_reply(ctx, message)));
  EXPECT_EQ(capture.with_message("VI_REPLY: routing_key=mgmt2dispatcher body_len=" + std::to_string(body.size())).size(),
            1u);
  const auto trace =
      capture.with_message(R"(VI_REPLY method=vms-stop body: {"method":"vms-stop","result":{"code":1,"data":{"password":"***"}}})");
  EXPECT_EQ(trace.size(), 1u);
  for (const auto& event : capture.events()) EXPECT_EQ(event.message.find("hunter2"), std::string::npos) << event.message;
  EXPECT_EQ(client_replies(rpc_id).size(), 1u);
}

}  // namespace
}  // namespace vi_test
