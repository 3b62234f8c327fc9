// The edge routers' answers as the client, the journal and network.an_edge see them: which answer
// completes its request with which code, which stamps the deployment time of which edge, and
// which is refused because it does not come from the edge the command went to.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "domain/edge/identity.hpp"
#include "fixture.hpp"
#include "nivaro_rabbitmq/consume.hpp"
#include "support/run.hpp"

namespace edge_test {
namespace {

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF. Digits, dashes and dots come out unchanged.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A router's report of a finished deployment: code 0, the message, and the host name, which for a
// genuine answer is the edge's id followed by ".local". Cases vary the message or the host name to
// see which of the two decides what.
json deployed_reply(const std::string& hostname, const char* message = "Deploy rules done") {
  return {{"jsonrpc", "2.0"}, {"result", {{"code", 0}, {"data", {{"message", message}, {"hostname", hostname}}}}}};
}
// What the client gets for such a report: code 0 has become 1 and the host name is gone, while the
// message stays.
const json kDeployedToClient = {{"jsonrpc", "2.0"}, {"result", {{"code", 1}, {"data", {{"message", "Deploy rules done"}}}}}};

// One reply to one open request. `target` is the edge stored in the job, the host name inside
// `reply` is the edge that claims to answer, and `user_id` is the broker user it was published
// under. The three can disagree, and the outcome follows from how they do.
struct ReplyCase {
  const char* name;
  std::optional<std::string> target;  // the job's edge
  json reply;
  std::optional<std::string> user_id;  // the broker-validated publisher
  bool refused;
  json to_client;  // with `refused`: unused
  // The journal column read as text. A refused reply leaves it empty, and so does not count as
  // "0".
  std::string process_result;
  // None when no edge may be stamped, even if the request itself completes as a deployment.
  std::optional<std::string> stamped;  // the edge whose deploy_ts is set afterwards
};

const ReplyCase kCases[] = {
    {"DeploymentStampsItsEdge", kEdgeA, deployed_reply(kEdgeA + ".local"), std::nullopt, false, kDeployedToClient, "1",
     kEdgeA},
    {"EdgeUnderItsOwnUser", kEdgeA, deployed_reply(kEdgeA + ".local"), kEdgeA, false, kDeployedToClient, "1", kEdgeA},
    {"EdgeUnderTheSharedAccount", kEdgeA, deployed_reply(kEdgeA + ".local"), "edge_ctrl", false, kDeployedToClient, "1",
     kEdgeA},
    {"OtherCapitalisationIsNoDeployment", kEdgeA, deployed_reply(kEdgeA + ".local", "deploy rules done"), std::nullopt,
     false, {{"jsonrpc", "2.0"}, {"result", {{"code", 0}, {"data", {{"message", "deploy rules done"}}}}}}, "0",
     std::nullopt},
    {"TrailingBlankIsNoDeployment", kEdgeA, deployed_reply(kEdgeA + ".local", "Deploy rules done "), std::nullopt,
     false, {{"jsonrpc", "2.0"}, {"result", {{"code", 0}, {"data", {{"message", "Deploy rules done "}}}}}}, "0",
     std::nullopt},
    {"UpperCaseHostnameStampsNothing", kEdgeA, deployed_reply(upper(kEdgeA) + ".local"), std::nullopt, false,
     kDeployedToClient, "1", std::nullopt},
    {"HostnameWithMoreAfterTheSuffix", kEdgeA, deployed_reply(kEdgeA + ".local.x"), std::nullopt, false,
     kDeployedToClient, "1", std::nullopt},
    {"DeploymentWithoutHostname", kEdgeA,
     {{"result", {{"code", 0}, {"data", {{"message", "Deploy rules done"}}}}}}, std::nullopt, false,
     {{"result", {{"code", 1}, {"data", {{"message", "Deploy rules done"}}}}}}, "1", std::nullopt},
    {"JobNamingNoEdgeStampsNothing", std::nullopt, deployed_reply(kEdgeA + ".local"), std::nullopt, false,
     kDeployedToClient, "1", std::nullopt},
    // Another edge's answer, by its host name or by its broker user, is not this command's.
    {"HostnameOfAnotherEdge", kEdgeA, deployed_reply(kEdgeB + ".local"), std::nullopt, true, {}, "", std::nullopt},
    {"UserOfAnotherEdge", kEdgeA, deployed_reply(kEdgeA + ".local"), kEdgeB, true, {}, "", std::nullopt},
    {"UserThatIsNoEdge", kEdgeA, deployed_reply(kEdgeA + ".local"), "mgmt_dispatcher", true, {}, "", std::nullopt},
    // An edge with a broker user of its own answers only under it.
    {"OwnUserEdgeUnderItsOwnUser", kEdgeC, deployed_reply(kEdgeC + ".local"), kEdgeC, false, kDeployedToClient, "1",
     kEdgeC},
    {"OwnUserEdgeNamingNoUser", kEdgeC, deployed_reply(kEdgeC + ".local"), std::nullopt, true, {}, "", std::nullopt},
    {"OwnUserEdgeUnderTheSharedAccount", kEdgeC, deployed_reply(kEdgeC + ".local"), "edge_ctrl", true, {}, "",
     std::nullopt},
    {"OtherReplyLosesItsHostname", kEdgeA,
     {{"result", {{"code", 5}, {"data", {{"hostname", kEdgeA + ".local"}, {"x", 1}}}}}}, std::nullopt, false,
     {{"result", {{"code", 5}, {"data", {{"x", 1}}}}}}, "5", std::nullopt},
    {"DataThatIsNoObjectStays", kEdgeA, {{"result", {{"code", 1}, {"data", "x"}}}}, std::nullopt, false,
     {{"result", {{"code", 1}, {"data", "x"}}}}, "1", std::nullopt},
    {"FractionalCodeCountsAsZero", kEdgeA, {{"result", {{"code", 2.5}}}}, std::nullopt, false,
     {{"result", {{"code", 2.5}}}}, "0", std::nullopt},
    {"ErrorCode", kEdgeA, {{"error", {{"code", -32000}, {"message", "no"}}}}, std::nullopt, false,
     {{"error", {{"code", -32000}, {"message", "no"}}}}, "-32000", std::nullopt},
};

class EdgeReplyFlows : public EdgeTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(EdgeReplyFlows, Case) {
  const ReplyCase& c = GetParam();
  const auto rpc_id = open_edge_request(c.target);
  nivaro_test::Delivery how;
  // Without a user the default Delivery is used. A case with a user hands over the edge area along
  // with it.
  if (c.user_id) {
    how.area = &ndd::callbacks::edge::kArea;
    how.user_id = c.user_id;
  }
  // Delivery succeeds for refused replies too: a refusal is a handled outcome, so it must be read
  // from the job, the client queue and the journal below.
  ASSERT_TRUE(deliver(rpc_id, c.reply, how));
  if (c.refused) {
    // The job has to survive a refusal, so that the edge the command went to can still complete
    // it. TheDeliveryEntryTakesTheBrokerUser plays that through.
    EXPECT_TRUE(job_exists(rpc_id));
    EXPECT_TRUE(no_client_reply(rpc_id));
    EXPECT_EQ(journal(rpc_id, "process_result"), "");
  } else {
    // A completed request has used up its job, sent exactly one client reply and written its code
    // to the journal.
    EXPECT_FALSE(job_exists(rpc_id));
    const auto replies = client_replies(rpc_id);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], c.to_client);
    EXPECT_EQ(journal(rpc_id, "process_result"), c.process_result);
  }
  // An empty optional equals no string, so a case without a stamped edge expects false for both A
  // and C. Edge B is never a target, so it must stay unstamped in each case.
  EXPECT_EQ(deployed(kEdgeA), c.stamped == kEdgeA);
  EXPECT_FALSE(deployed(kEdgeB));
  EXPECT_EQ(deployed(kEdgeC), c.stamped == kEdgeC);
}

INSTANTIATE_TEST_SUITE_P(Replies, EdgeReplyFlows, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EdgeTest, AnAsynchronousRequestIsCompletedWithoutClientReply) {
  // The false marks the job as not synchronous. That takes away the client's message only: the
  // journal entry, the removal of the job and the deployment time are as for a synchronous
  // request.
  const auto rpc_id = open_edge_request(kEdgeA, false);
  ASSERT_TRUE(deliver(rpc_id, deployed_reply(kEdgeA + ".local")));
  EXPECT_TRUE(no_client_reply(rpc_id));
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_TRUE(deployed(kEdgeA));
}

TEST_F(EdgeTest, AReplyWithoutJobIsKeptAsAnOrphan) {
  // An id with neither a job nor a journal row behind it. The reply is well formed and names a
  // known edge, yet without a job it stamps nothing.
  const std::string rpc_id = ndd::core::Uuid::random_v4().to_string();
  ASSERT_TRUE(deliver(rpc_id, deployed_reply(kEdgeA + ".local")));
  EXPECT_EQ(orphans(rpc_id), std::vector<std::string>{"EDGE_REPLY: unknown job"});
  EXPECT_FALSE(deployed(kEdgeA));
}

TEST_F(EdgeTest, ASecondReplyFindsNoJob) {
  const auto rpc_id = open_edge_request(kEdgeA);
  ASSERT_TRUE(deliver(rpc_id, deployed_reply(kEdgeA + ".local")));
  // The first reply removed the job, so this one is kept as an orphan. Its code 7 must not replace
  // the "1" already in the journal.
  ASSERT_TRUE(deliver(rpc_id, {{"result", {{"code", 7}}}}));
  EXPECT_EQ(client_replies(rpc_id).size(), 1u);
  EXPECT_EQ(journal(rpc_id, "process_result"), "1");
  EXPECT_EQ(orphans(rpc_id), std::vector<std::string>{"EDGE_REPLY: unknown job"});
}

TEST_F(EdgeTest, ABodyThatIsNoJsonLeavesTheJob) {
  const auto rpc_id = open_edge_request(kEdgeA);
  // An unreadable body is reported as handled, not as an error, and the request stays open for a
  // proper reply.
  EXPECT_TRUE(deliver_body(rpc_id, "{not json"));
  EXPECT_TRUE(job_exists(rpc_id));
  EXPECT_TRUE(no_client_reply(rpc_id));
}

TEST_F(EdgeTest, ADeliveryWithoutCorrelationIdTouchesNothing) {
  const auto rpc_id = open_edge_request(kEdgeA);
  // No correlation_id is set. The body alone would be a valid deployment report for the open job,
  // but nothing else in the delivery ties it to that request.
  nivaro_rabbitmq::Delivery delivery;
  delivery.body = deployed_reply(kEdgeA + ".local").dump();
  EXPECT_TRUE(nivaro_test::run(ndd::callbacks::edge::handle_edge_reply_delivery(context(), delivery)));
  EXPECT_TRUE(job_exists(rpc_id));
  EXPECT_FALSE(deployed(kEdgeA));
}

TEST_F(EdgeTest, TheDeliveryEntryTakesTheBrokerUser) {
  const auto rpc_id = open_edge_request(kEdgeA);
  nivaro_rabbitmq::Delivery delivery;
  delivery.properties.correlation_id = rpc_id;
  // The body comes from edge A but the broker user is B, so the first pass is refused and the job
  // stays. The same delivery under A's user then completes it, which shows that the entry takes
  // the user from the delivery's properties.
  delivery.properties.user_id = kEdgeB;
  delivery.body = deployed_reply(kEdgeA + ".local").dump();
  EXPECT_TRUE(nivaro_test::run(ndd::callbacks::edge::handle_edge_reply_delivery(context(), delivery)));
  EXPECT_TRUE(job_exists(rpc_id));
  EXPECT_FALSE(deployed(kEdgeA));
  delivery.properties.user_id = kEdgeA;
  EXPECT_TRUE(nivaro_test::run(ndd::callbacks::edge::handle_edge_reply_delivery(context(), delivery)));
  EXPECT_FALSE(job_exists(rpc_id));
  EXPECT_TRUE(deployed(kEdgeA));
}

// Broker accounts that answer whether an edge has a user of its own as told, counting the asks.
class KnownUsers final : public ndd::amqp::BrokerAccounts {
 public:
  explicit KnownUsers(std::optional<bool> answer) : answer_(answer) {}
  // This and the next two overrides exist only because the interface asks for them. They fail, so
  // a sender check that came to depend on one would not get a success from it.
  boost::asio::awaitable<ndd::Result<void, std::string>> create_user(std::string, std::string, std::string) override {
    co_return ndd::unexpected(std::string("not here"));
  }
  boost::asio::awaitable<ndd::Result<void, std::string>> remove_user(std::string) override {
    co_return ndd::unexpected(std::string("not here"));
  }
  boost::asio::awaitable<ndd::Result<void, std::string>> grant_edge_rights(std::string, std::string) override {
    co_return ndd::unexpected(std::string("not here"));
  }
  // The ask is counted before the answer is chosen, so a failed ask counts too.
  boost::asio::awaitable<ndd::Result<bool, std::string>> has_user(std::string) override {
    ++asked;
    if (!answer_) co_return ndd::unexpected(std::string("HTTP status 503"));
    co_return *answer_;
  }
  int asked = 0;

 private:
  // None stands for a broker that cannot be asked: has_user then returns an error and neither yes
  // nor no.
  std::optional<bool> answer_;
};

// Who may speak for an edge: its own user always; the shared account, or none, only for an edge
// the broker knows no user of (asked only then); a broker that cannot be asked refuses.
TEST(EdgeSender, TheBrokerDecidesWhetherTheSharedFormsAreTaken) {
  const std::string edge = kEdgeA;
  // The count of asks is checked as well as the verdict. A sender under the edge's own name is
  // accepted, and one under another edge's name refused, without a question to the broker. Only a
  // missing user or the shared account costs one ask.
  const struct {
    const char* name;
    std::optional<std::string> user_id;
    std::optional<bool> own_user;  // the broker's answer; none: it cannot be asked
    bool accounts = true;          // with no accounts, nothing is asked
    bool refused;
    int asked;
  } cases[] = {
      {"its own user", edge, true, true, false, 0},
      {"another edge's user", kEdgeB, false, true, true, 0},
      {"no user, made before own users", std::nullopt, false, true, false, 1},
      {"the shared account, made before own users", "edge_ctrl", false, true, false, 1},
      {"no user, with a user of its own", std::nullopt, true, true, true, 1},
      {"the shared account, with a user of its own", "edge_ctrl", true, true, true, 1},
      {"a broker that cannot be asked", std::nullopt, std::nullopt, true, true, 1},
      {"no broker accounts", "edge_ctrl", true, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KnownUsers users(c.own_user);
    // The result holds the reason for a refusal and is empty when the sender is accepted. With a
    // null pointer for the accounts the broker's answer plays no part: the last case has own_user
    // true and is still accepted.
    const auto refusal = nivaro_test::run(
        ndd::domain::edge::edge_sender_refusal(c.accounts ? &users : nullptr, c.user_id, edge));
    EXPECT_EQ(refusal.has_value(), c.refused) << refusal.value_or("");
    EXPECT_EQ(users.asked, c.asked);
  }
}

}  // namespace
}  // namespace edge_test
