// Who may answer a storage agent's command: a reply whose broker-validated user_id is given must
// come from the agent of a known node with that host name, and from a node the command went to
// where its records say; a refused reply changes nothing and reaches no waiting method.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/uuid.hpp"
#include "fixture.hpp"
#include "nivaro_observability/testing.hpp"
#include "support/run.hpp"

namespace stor_test {
namespace {

using Level = nivaro_observability::Level;
using nivaro_observability::testing::ScopedCapture;

class StorageSender : public StorageReplyTest {
 protected:
  void SetUp() override {
    StorageReplyTest::SetUp();
    exec("INSERT INTO node.node (id, hostname, publicnet_inet) VALUES (5201, 'stor-agent-a', '192.0.2.61/24'), "
         "(5202, 'stor-agent-b', '192.0.2.62/24') ON CONFLICT DO NOTHING");
  }
};

TEST_F(StorageSender, OnlyTheAgentOfANodeTheCommandWentToAnswersIt) {
  const struct {
    const char* name;
    std::vector<std::string> node_list;  // the job's: the nodes the command went to
    std::optional<std::string> user_id;
    std::string refusal;  // empty: answered
  } kCases[] = {
      {"no user_id: taken as it comes", {}, std::nullopt, ""},
      {"a known node's agent, the records naming none", {}, "stor-agent-b", ""},
      {"the node it was sent to", {"5201"}, "stor-agent-a", ""},
      {"another node's agent", {"5201"}, "stor-agent-b", "node 5202 was not sent the command (sent to nodes [5201])"},
      {"no node's agent", {}, "stranger", "no node has host name stranger"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto rpc_id = open_request("pools-list", std::nullopt);
    auto job = nivaro_test::run(stores().jobs().get(rpc_id));
    ASSERT_TRUE(job && *job);
    (*job)->node_list = c.node_list;
    store_job(**job);
    auto waiters = stores().callback_waiters();
    ASSERT_TRUE(waiters);
    auto receiver = (*waiters)->register_waiter(rpc_id);
    ASSERT_TRUE(receiver);
    ScopedCapture capture(Level::Warn);
    const json reply = {{"method", "pools-list"}, {"result", {{"code", 1}, {"data", json::array()}}}};
    ASSERT_TRUE(deliver(rpc_id, reply, {.area = &ndd::callbacks::storage::kArea, .user_id = c.user_id}));
    auto got = nivaro_test::run(ndd::stores::CallbackWaiters::wait(*receiver, std::chrono::seconds(0)));
    (*waiters)->release(rpc_id);
    if (c.refusal.empty()) {
      EXPECT_TRUE(got) << "the waiting method got the reply";
      EXPECT_EQ(journal(rpc_id, "process_result"), "1");
      EXPECT_EQ(client_replies(rpc_id).size(), 1u);
      EXPECT_FALSE(job_exists(rpc_id));
      continue;
    }
    EXPECT_FALSE(got) << "a refused reply reaches no waiting method";
    EXPECT_TRUE(job_exists(rpc_id));
    EXPECT_EQ(journal(rpc_id, "process_result"), "");
    EXPECT_TRUE(no_client_reply(rpc_id));
    const std::string method = c.node_list.empty() ? "-" : "pools-list";
    const auto line = fmt::format("STOR_REPLY: reply refused rpc_id={} method={} hostname={} user_id={}: {}", rpc_id,
                                  method, *c.user_id, *c.user_id, c.refusal);
    EXPECT_EQ(capture.with_message(line).size(), 1u) << line;
  }
}

}  // namespace
}  // namespace stor_test
