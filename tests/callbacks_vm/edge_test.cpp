// An edge router's commands to its service VM: the creation registers the edge and declares its
// queue before the VM's start goes out, and takes the edge back when the queue or the start
// cannot be had, so the client never hears "registered" for an edge without its VM or its queue;
// a start or stop answers the parent request.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "frame/agent_call.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "publish/edge.hpp"
#include "support/agent_sim.hpp"
#include "support/run.hpp"

namespace vi_test {
namespace {

namespace asio = boost::asio;
using nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

std::string cleanup_line(const std::string& rpc_id) { return "Internal edge job id " + rpc_id + " cleanup"; }

// The edge VM starts the dispatcher sent, and whether they went out.
struct Starts {
  std::vector<std::int32_t> vm_ids;
  bool succeed = true;
  ndd::callbacks::CommandRelay relay() {
    return [this](std::optional<ndd::stores::ViRecord> vi, std::optional<ndd::stores::JobRecord> job,
                  const ndd::frame::AgentCommand&) -> asio::awaitable<Outcome> {
      if (vi && job && job->method == "vms-start") vm_ids.push_back(vi->vm_id.value_or(0));
      if (succeed) co_return Outcome{};
      co_return ndd::unexpected(ndd::error::DispatcherError::AmqpError("node queue gone"));
    };
  }
};

// The edge routers' host, where a registered edge's queue is declared; the queues the tests made
// go with them.
class EdgeRelay : public ViReplyTest {
 protected:
  void SetUp() override {
    ViReplyTest::SetUp();
    for (const char* exchange : {"ctrl", "bootstrap"})
      ASSERT_EQ(nivaro_test::agent_exchange_ready("Edge_vhost", exchange), "");
    services().amqp.edge = "Edge_vhost";
  }
  void TearDown() override {
    services().amqp.edge = "Edge_vhost";
    for (const auto& queue : queues_) (void)nivaro_test::run(ndd::publish::delete_edge_queue(services(), queue));
    ViReplyTest::TearDown();
  }
  std::string new_edge_id() { return queues_.emplace_back(ndd::core::Uuid::random_v4().to_string()); }

 private:
  std::vector<std::string> queues_;
};

struct CreateCase {
  const char* name;
  const char* reply;
  bool start_succeeds;
  bool row_taken;     // an edge row of that id exists already (the registration fails)
  const char* answer;  // the parent's answer member; "EDGE" stands for the edge id
  bool started;
  bool edge_row_after;
  bool queue_declarable = true;  // the edge routers' host can be reached
};

const CreateCase kCreate[] = {
    {"registered_and_started", R"({"result":{"code":1}})", true, false,
     R"({"result":{"code":1,"data":{"edge_id":"EDGE","vm_id":"VM"}}})", true, true},
    {"start_fails_takes_the_edge_back", R"({"result":{"code":1}})", false, false,
     R"({"error":{"code":-1,"message":"AMQP error: node queue gone"}})", true, false},
    // An edge whose queue cannot be bound would never hear its commands or its bootstrap answer.
    {"queue_not_declared_takes_the_edge_back_and_starts_nothing", R"({"result":{"code":1}})", true, false, "", false,
     false, false},
    {"registration_fails_starts_nothing", R"({"result":{"code":1}})", true, true, "", false, true},
    {"agent_error_registers_nothing", R"({"error":{"code":-77,"message":"no space"}})", true, false,
     R"({"error":{"code":-77,"message":"no space"}})", false, false},
    {"malformed_reply_registers_nothing", R"({})", true, false,
     R"({"error":{"code":0,"message":"There is some error"}})", false, false},
};

class EdgeCreate : public EdgeRelay, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(EdgeCreate, TheParentHearsRegisteredOnlyForAStartedVm) {
  const CreateCase& c = GetParam();
  const std::int32_t vm = next_vm_id();
  make_startable_vm(vm, 42);
  const std::string edge_id = new_edge_id();
  if (!c.queue_declarable) services().amqp.edge = "vi_reply_no_edge_pool";
  if (c.row_taken)
    exec("INSERT INTO network.an_edge (id, vm_id, owner) VALUES ('" + edge_id + "', 7, 1)");
  const std::string parent = open_request("edge-create");
  const std::string rpc_id = seed({.vi_method = "vms-create", .internal = "edge", .journal_row = false, .vm_id = vm,
                                   .parent = parent, .service_id = 15, .edge_id = edge_id, .cm_role = 1});
  Starts starts{.succeed = c.start_succeeds};
  ScopedCapture capture(Level::Debug);
  ASSERT_TRUE(deliver_body(rpc_id, c.reply, {.relay = starts.relay()}));
  EXPECT_EQ(capture.with_message(cleanup_line(rpc_id)).size(), 1u) << "once, when the internal job goes";

  EXPECT_EQ(starts.vm_ids, c.started ? std::vector<std::int32_t>{vm} : std::vector<std::int32_t>{});
  EXPECT_EQ(scalar("SELECT count(*) FROM network.an_edge WHERE id = '" + edge_id + "'"),
            c.edge_row_after ? "1" : "0");
  const auto answers = client_replies(parent);
  ASSERT_EQ(answers.size(), 1u);
  if (*c.answer) {
    std::string text = c.answer;
    if (auto at = text.find("EDGE"); at != std::string::npos) text.replace(at, 4, edge_id);
    if (auto at = text.find("VM"); at != std::string::npos) text.replace(at, 2, std::to_string(vm));
    json expected = json::parse(text);
    expected["id"] = parent;
    expected["jsonrpc"] = "2.0";
    EXPECT_EQ(answers[0], expected);
  } else {
    EXPECT_EQ(answers[0].value("/error/code"_json_pointer, 0), -1);
  }
  EXPECT_EQ(journal(parent, "process_result"), "0");
  EXPECT_FALSE(job_exists(parent));
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_FALSE(vi_exists(rpc_id));
}

INSTANTIATE_TEST_SUITE_P(Replies, EdgeCreate, ::testing::ValuesIn(kCreate),
                         [](const auto& info) { return std::string(info.param.name); });

// The edge VM's start is the completion's follow-up command, sent through the relay core: one
// that cannot go out (no VM agents' host here) leaves none of its records, its wanted status put
// back, and the parent hears why.
TEST_F(EdgeRelay, AStartThatCannotGoOutLeavesNoRecordsBehind) {
  const std::int32_t vm = next_vm_id();
  make_startable_vm(vm, 42);
  const std::string before = vm_state(vm);
  const std::string edge_id = new_edge_id();
  const std::string parent = open_request("edge-create");
  const std::string rpc_id = seed({.vi_method = "vms-create", .internal = "edge", .journal_row = false, .vm_id = vm,
                                   .parent = parent, .service_id = 15, .edge_id = edge_id});
  ASSERT_TRUE(deliver(rpc_id, json{{"result", {{"code", 1}}}}));
  const auto answers = client_replies(parent);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value("/error/code"_json_pointer, 0), -1);
  EXPECT_TRUE(answers[0].value("/error/message"_json_pointer, std::string()).starts_with("AMQP error: Failed to get v4_vi channel: "))
      << answers[0].dump();
  auto starts = nivaro_test::run(stores().vi().vm_ids_in_flight({vm}, {"vms-start"}, 0));
  ASSERT_TRUE(starts);
  EXPECT_TRUE(starts->empty()) << "the start's records went with it";
  EXPECT_EQ(vm_state(vm), before) << "its wanted status is put back";
  EXPECT_EQ(scalar("SELECT count(*) FROM network.an_edge WHERE id = '" + edge_id + "'"), "0");
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_FALSE(vi_exists(rpc_id));
}

// An edge VM's power command answers the parent: a failure as result 10 "<method> failed".
TEST_F(ViReplyTest, AnEdgeVmsPowerCommandAnswersItsParent) {
  const struct {
    const char* method;
    json reply;
    json result;
  } kCases[] = {
      {"vms-stop", {{"error", {{"code", -5}}}}, {{"code", 10}, {"data", {{"message", "vms-stop failed"}}}}},
      {"vms-start", json::object(), {{"code", 10}, {"data", {{"message", "vms-start failed"}}}}},
      {"vms-restart", {{"result", {{"code", 7}}}}, {{"code", 7}, {"data", json::object()}}},
      {"vms-start", {{"result", json::object()}}, {{"code", 1}, {"data", json::object()}}},
  };
  for (const auto& c : kCases) {
    const std::string parent = open_request("edge-stop");
    const std::string rpc_id = seed({.vi_method = c.method, .internal = "edge", .journal_row = false, .vm_id = 33,
                                     .parent = parent, .service_id = 15});
    ScopedCapture capture(Level::Debug);
    ASSERT_TRUE(deliver(rpc_id, c.reply));
    EXPECT_TRUE(capture.with_message(cleanup_line(rpc_id)).empty()) << "a creation's line only";
    const json expected = {{"id", parent}, {"jsonrpc", "2.0"}, {"result", c.result}};
    const auto answers = client_replies(parent);
    ASSERT_EQ(answers.size(), 1u) << c.method;
    EXPECT_EQ(answers[0], expected);
    EXPECT_EQ(journal(parent, "process_result"), std::to_string(c.result["code"].get<int>()));
    EXPECT_FALSE(job_exists(rpc_id));
    EXPECT_FALSE(vi_exists(rpc_id));
  }
}

// A parent's outcome the journal refuses is logged with its relay's own line; the parent is
// answered all the same.
TEST_F(ViReplyTest, AParentsOutcomeTheJournalRefusesIsLoggedByItsRelay) {
  const struct {
    const char* method;
    json reply;
    std::string line;  // its beginning; the database's text follows
  } kCases[] = {
      {"vms-create", {{"error", {{"code", -77}, {"message", "no space"}}}}, "VI_REPLY_EDGE_CREATE: complete_request failed: "},
      {"vms-stop", {{"result", {{"code", 1}}}}, "VI_REPLY_EDGE_START_STOP: failed to complete parent api_request: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method);
    const std::string parent = open_request("edge-stop");
    refuse_outcome_of(parent);
    const std::string rpc_id = seed({.vi_method = c.method, .internal = "edge", .journal_row = false, .vm_id = 33,
                                     .parent = parent, .service_id = 15, .edge_id = ndd::core::Uuid::random_v4().to_string()});
    ScopedCapture capture(Level::Error);
    ASSERT_TRUE(deliver(rpc_id, c.reply));
    std::vector<std::string> lines;
    for (const auto& e : capture.events())
      if (e.message.starts_with(c.line)) lines.push_back(e.message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("outcome refused"), std::string::npos) << lines[0];
    EXPECT_EQ(journal(parent, "process_result"), "");
    EXPECT_EQ(client_replies(parent).size(), 1u);
    EXPECT_FALSE(job_exists(parent));
    EXPECT_FALSE(job_exists(rpc_id));
  }
  accept_outcomes();
}

}  // namespace
}  // namespace vi_test
