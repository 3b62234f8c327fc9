// Who may answer a VM agent's command: a reply whose broker-validated user_id is given must come
// from the agent of a known node with that host name, and from the node the command went to where
// its VM agent record names one; a refused reply changes nothing and reaches no waiting method.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/run.hpp"

namespace vi_test {
namespace {

using Level = nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

class ViSender : public ViReplyTest {
 protected:
  void SetUp() override {
    ViReplyTest::SetUp();
    exec("INSERT INTO node.node (id, hostname, publicnet_inet) VALUES (5101, 'vi-agent-a', '192.0.2.51/24'), "
         "(5102, 'vi-agent-b', '192.0.2.52/24') ON CONFLICT DO NOTHING");
  }
};

TEST_F(ViSender, OnlyTheAgentOfTheNodeTheCommandWentToAnswersIt) {
  const struct {
    const char* name;
    std::optional<std::int32_t> node_id;  // the VM agent record's: where the command went
    std::optional<std::string> user_id;
    std::string refusal;  // empty: answered
  } kCases[] = {
      {"no user_id: taken as it comes", 5101, std::nullopt, ""},
      {"the node it was sent to", 5101, "vi-agent-a", ""},
      {"a pool's command: any known node's agent", std::nullopt, "vi-agent-b", ""},
      {"another node's agent", 5101, "vi-agent-b", "node 5102 was not sent the command (sent to nodes [5101])"},
      {"no node's agent", 5101, "stranger", "no node has host name stranger"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string rpc_id = seed({.vi_method = "vms-suspend-pool", .node_id = c.node_id});
    auto waiters = stores().callback_waiters();
    ASSERT_TRUE(waiters);
    auto receiver = (*waiters)->register_waiter(rpc_id);
    ASSERT_TRUE(receiver);
    ScopedCapture capture(Level::Warn);
    ASSERT_TRUE(deliver(rpc_id, json{{"result", {{"code", 1}}}},
                        {.area = &ndd::callbacks::vm::kArea, .user_id = c.user_id}));
    auto got = nivaro_test::run(ndd::stores::CallbackWaiters::wait(*receiver, std::chrono::seconds(0)));
    (*waiters)->release(rpc_id);
    if (c.refusal.empty()) {
      EXPECT_TRUE(got) << "the waiting method got the reply";
      EXPECT_EQ(journal(rpc_id, "process_result"), "3");
      EXPECT_EQ(client_replies(rpc_id).size(), 1u);
      EXPECT_FALSE(job_exists(rpc_id));
      EXPECT_FALSE(vi_exists(rpc_id));
      continue;
    }
    EXPECT_FALSE(got) << "a refused reply reaches no waiting method";
    EXPECT_TRUE(job_exists(rpc_id));
    EXPECT_TRUE(vi_exists(rpc_id));
    EXPECT_EQ(journal(rpc_id, "process_result"), "");
    EXPECT_TRUE(no_client_reply(rpc_id));
    const std::string method = c.refusal.starts_with("node ") ? "vms-suspend-pool" : "-";
    const auto line = fmt::format("VI_REPLY: reply refused rpc_id={} method={} hostname={} user_id={}: {}", rpc_id,
                                  method, *c.user_id, *c.user_id, c.refusal);
    EXPECT_EQ(capture.with_message(line).size(), 1u) << line;
  }
}

}  // namespace
}  // namespace vi_test
