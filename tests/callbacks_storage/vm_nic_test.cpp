// The storage agent's replies to "vms-add-nic" and "vm-remove-nic": what the client of the port
// operation gets, or, for an edge router's step, what its parent request gets; the journal rows
// (process_result 3 whatever the agent said) and the records left.
#include <optional>
#include <string>

#include "core/uuid.hpp"
#include "fixture.hpp"
#include "stores/job.hpp"
#include "support/agent_sim.hpp"
#include "stores/vi.hpp"

namespace stor_test {
namespace {

constexpr const char* kEdge = "5e1c0a52-3b0e-4d7c-9a55-0f0e0d0c0e66";

struct NicCase {
  const char* name;
  const char* method;
  std::optional<json> params;  // the VM agent record's
  json reply;                  // the agent's, without id, jsonrpc and method
  bool edge = false;           // an edge router's step, for its parent request
  bool sync = true;
  bool parent_job = true;      // the parent's job exists (edge)
  // What reaches the client (the port operation's, or the parent's); none: nothing.
  std::optional<json> answer;
};

const json kDone = {{"result", {{"code", 1}, {"data", {{"port_id", 7}}}}}};
const json kRefused = {{"error", {{"code", -7}, {"message", "busy"}}}};

const NicCase kCases[] = {
    {"an added port gains its IP guard and rate limit", "vms-add-nic",
     json{{"id", 12}, {"ip_guard", true}, {"ratelimit_mbits", 100}}, kDone, false, true, true,
     json{{"result", {{"code", 1}, {"data", {{"ip_guard", true}, {"port_id", 7}, {"ratelimit_mbits", 100}}}}}}},
    {"no rate limit asked for: only the IP guard", "vms-add-nic",
     json{{"id", 12}, {"ip_guard", 0}, {"ratelimit_mbits", nullptr}}, kDone, false, true, true,
     json{{"result", {{"code", 1}, {"data", {{"ip_guard", 0}, {"port_id", 7}}}}}}},
    {"a reply without data is passed on", "vms-add-nic", json{{"id", 12}, {"ip_guard", 1}},
     json{{"result", {{"code", 1}}}}, false, true, true, json{{"result", {{"code", 1}}}}},
    {"an agent's refusal is passed on", "vms-add-nic", json{{"id", 12}, {"ip_guard", 1}}, kRefused, false, true,
     true, kRefused},
    {"a removal is passed on unchanged", "vm-remove-nic", json{{"id", 12}, {"port_id", 7}}, kDone, false, true, true,
     kDone},
    {"nobody waits: only the journal", "vm-remove-nic", std::nullopt, kDone, false, false, true, std::nullopt},
    {"an edge router's removal: the parent learns it is removed", "vm-remove-nic", std::nullopt, kDone, true, true,
     true, json{{"result", {{"code", 1}, {"data", nullptr}}}}},
    {"an edge router's removal the agent refused: the parent learns the refusal", "vm-remove-nic", std::nullopt,
     kRefused, true, true, true, kRefused},
    {"an edge router's added port: the agent's reply for the parent", "vms-add-nic", json{{"ip_guard", 1}}, kDone,
     true, true, true, kDone},
    {"an edge router's parent without job: only its journal", "vm-remove-nic", std::nullopt, kDone, true, true, false,
     std::nullopt},
};

class NicReplies : public StorageReplyTest, public ::testing::WithParamInterface<NicCase> {};

TEST_P(NicReplies, AnswerTheirRequestOnceWithTheAgentsOutcome) {
  const NicCase& c = GetParam();
  const std::string rpc_id = ndd::core::Uuid::random_v4().to_string();
  journal_row(rpc_id, c.method);
  ndd::stores::JobRecord job{.rpc_id = rpc_id, .method = c.method, .reply_to = client().queue(), .sync = c.sync,
                             .required = 1};
  std::string parent;
  if (c.edge) {
    parent = ndd::core::Uuid::random_v4().to_string();
    journal_row(parent, "edge-remove-nic");
    if (c.parent_job)
      store_job({.rpc_id = parent, .method = "edge-remove-nic", .reply_to = client().queue(), .sync = true,
                 .required = 1});
    job.parent = parent;
    job.edge_id = kEdge;
  }
  store_job(job);
  store_vi({.rpc_id = rpc_id, .method = c.method, .params = c.params, .jobs_required = 1});

  json reply = c.reply;
  reply["id"] = rpc_id;
  reply["jsonrpc"] = "2.0";
  reply["method"] = c.method;
  ASSERT_TRUE(deliver(rpc_id, reply));

  // The port operation's own records go in every case.
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_FALSE(vi_exists(rpc_id));
  const std::string answered = c.edge ? parent : rpc_id;
  EXPECT_EQ(journal(answered, "process_result"), "3");
  if (c.edge) {
    // The parent stands for the step: the step's own row stays open, nothing goes to its client.
    EXPECT_EQ(journal(rpc_id, "process_result"), "");
    EXPECT_TRUE(no_client_reply(rpc_id));
    EXPECT_FALSE(job_exists(parent));
  }
  const auto got = client_replies(answered);
  if (!c.answer) {
    EXPECT_TRUE(got.empty());
    return;
  }
  json expected = *c.answer;
  expected["id"] = answered;
  expected["jsonrpc"] = "2.0";
  if (!c.edge) expected["method"] = c.method;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], expected);
}

INSTANTIATE_TEST_SUITE_P(VmNic, NicReplies, ::testing::ValuesIn(kCases));

}  // namespace
}  // namespace stor_test
