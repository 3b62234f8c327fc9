// An edge router's bootstrap request as the router and network.an_edge see it: the one answer a
// router gets on the broker (or none), and the versions and deployment time written.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "amqp/message_context.hpp"
#include "callbacks/edge/bootstrap.hpp"
#include "fixture.hpp"
#include "publish/edge.hpp"
#include "support/run.hpp"

namespace edge_test {
namespace {

// A simulated edge router A: its bootstrap answers come to its own queue, which the dispatcher
// declared and bound as it does for every edge it knows; the reply_to it names is another.
class EdgeBootstrap : public EdgeTest {
 protected:
  // The literal comes again as the default reply_to of UnansweredCase, which is no member of this
  // class and cannot name the constant. Change both together.
  static inline const std::string kReplyTo = "edgeb_boot_router";

  void SetUp() override {
    EdgeTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // lines below would run against a stand that is not up.
    if (HasFatalFailure()) return;
    // The queue must exist before the simulated router starts, because AgentSim is told here to
    // consume from the queue and not to declare it.
    ASSERT_TRUE(nivaro_test::run(ndd::publish::declare_edge_queue(services(), kEdgeA)));
    auto login = nivaro_test::broker_login(kEdgeVhost);
    ASSERT_TRUE(login) << login.error();
    auto sim = nivaro_test::AgentSim::start({.login = *login, .queue = kEdgeA});
    ASSERT_TRUE(sim) << sim.error();
    router_ = std::move(*sim);
  }
  void TearDown() override {
    // The consumer goes before the queue it reads. The result of the deletion is ignored, since
    // SetUp may have stopped before the queue was declared.
    router_.reset();
    (void)nivaro_test::run(ndd::publish::delete_edge_queue(services(), kEdgeA));
  }

  // Keys in `extra` are merged over edge_id, so a case can add parameters or replace that one. The
  // id "boot-1" is what the answer must carry back as its correlation_id.
  static json request(const std::string& edge, json extra = json::object()) {
    json params = {{"edge_id", edge}};
    params.update(extra);
    return {{"jsonrpc", "2.0"}, {"id", "boot-1"}, {"method", "bootstrap"}, {"params", std::move(params)}};
  }
  // Calls the handler directly, so user_id is whatever the case says and no broker checks it. By
  // default the request names no user and has a reply_to; passing nullopt for reply_to leaves it
  // out.
  static ndd::Result<void, ndd::error::DispatcherError> ask(const std::string& body,
                                                            std::optional<std::string> user_id = std::nullopt,
                                                            std::optional<std::string> reply_to = kReplyTo) {
    ndd::amqp::MessageContext message;
    message.body.assign(body.begin(), body.end());
    message.reply_to = std::move(reply_to);
    message.user_id = std::move(user_id);
    return nivaro_test::run(ndd::callbacks::edge::handle_edge_bootstrap_event(context(), message));
  }
  // Gives what has arrived on edge A's queue. A failed read yields an empty list but also records
  // a failure, so a test that expects no answer cannot pass because of it.
  std::vector<nivaro_test::AgentMessage> answers() {
    auto got = router_->settle();
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::vector<nivaro_test::AgentMessage>{};
  }
  // Both versions as one text, such as "12/7". EdgeTest::SetUp sets them to 0 before each test, so
  // "0/0" means that the request wrote nothing.
  static std::string versions(const std::string& edge) {
    return scalar("SELECT base_version || '/' || ctrl_version FROM network.an_edge WHERE id = '" + edge + "'");
  }

  std::unique_ptr<nivaro_test::AgentSim> router_;
};

TEST_F(EdgeBootstrap, TheRouterGetsItsRulesAndItsVersionsAreKept) {
  ASSERT_TRUE(ask(request(kEdgeA, {{"base_version", 12}, {"ctrl_version", 7}}).dump()));
  const auto got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].exchange, "bootstrap");
  EXPECT_EQ(got[0].routing_key, kEdgeA);
  EXPECT_EQ(got[0].properties.correlation_id, "boot-1");
  EXPECT_EQ(got[0].properties.content_type, "application/json");
  EXPECT_EQ(got[0].properties.delivery_mode, 2);
  // 2031-05-06 07:08:09.26 in tenths of a second, rounded.
  const std::string incarnation = "19358176893";
  // The raw text is compared, not the parsed JSON, so the order of the keys and the absence of
  // blanks count too. The incarnation comes from the `modified` time the fixture gives edge A:
  // 1935817689.26 seconds are 19358176892.6 tenths, which round up to 19358176893, where cutting
  // off would end in 892.
  EXPECT_EQ(got[0].body.substr(0, 47), R"({"id":"boot-1","jsonrpc":"2.0","params":{"data")");
  EXPECT_NE(got[0].body.find(R"(,"incarnation":)" + incarnation + R"(,"nat":{}}}})"), std::string::npos) << got[0].body;
  const json& fw = got[0].json["params"]["data"]["fw"];
  for (const char* fixed : {"10", "11", "15", "16", "17"}) EXPECT_TRUE(fw.contains(fixed)) << fixed;
  // Together with the five lookups above this proves that there is no further key.
  EXPECT_EQ(fw.size(), 5u);
  EXPECT_EQ(versions(kEdgeA), "12/7");
  EXPECT_TRUE(deployed(kEdgeA));
  EXPECT_FALSE(deployed(kEdgeB));
}

// A request for edge A that gets exactly one answer whatever its versions are. The cases differ in
// what is stored and in whether the deployment time is set.
struct AnsweredCase {
  const char* name;
  json extra;                          // beside edge_id in params
  std::optional<std::string> user_id;  // the broker-validated requester
  std::string versions;                // of the edge afterwards
  bool stamped;
};

// The two versions are taken as a pair. In the first four cases base_version 12 is valid, but
// ctrl_version is missing, 1.5, text or 2^63 (one above the signed 64-bit range), so neither is
// stored and the edge is not stamped, though the answer still goes out. Negative integers are
// stored as they are.
const AnsweredCase kAnswered[] = {
    {"BaseWithoutCtrl", {{"base_version", 12}}, std::nullopt, "0/0", false},
    {"CtrlWithDecimalPoint", {{"base_version", 12}, {"ctrl_version", 1.5}}, std::nullopt, "0/0", false},
    {"CtrlAsText", {{"base_version", 12}, {"ctrl_version", "3"}}, std::nullopt, "0/0", false},
    {"CtrlBeyondSixtyFourBits", {{"base_version", 12}, {"ctrl_version", 9223372036854775808ULL}}, std::nullopt,
     "0/0", false},
    {"NegativeVersions", {{"base_version", -1}, {"ctrl_version", -1}}, std::nullopt, "-1/-1", true},
    {"UnderItsOwnUser", {{"base_version", 3}, {"ctrl_version", 4}}, kEdgeA, "3/4", true},
    {"UnderTheSharedAccount", {{"base_version", 3}, {"ctrl_version", 4}}, "edge_ctrl", "3/4", true},
};

class EdgeBootstrapAnswered : public EdgeBootstrap, public ::testing::WithParamInterface<AnsweredCase> {};

TEST_P(EdgeBootstrapAnswered, Case) {
  const AnsweredCase& c = GetParam();
  ASSERT_TRUE(ask(request(kEdgeA, c.extra).dump(), c.user_id));
  EXPECT_EQ(answers().size(), 1u);
  EXPECT_EQ(versions(kEdgeA), c.versions);
  EXPECT_EQ(deployed(kEdgeA), c.stamped);
}

// GoogleTest accepts only letters, digits and underscores in these names and wants each one once,
// hence case names without blanks.
INSTANTIATE_TEST_SUITE_P(Bootstrap, EdgeBootstrapAnswered, ::testing::ValuesIn(kAnswered),
                         [](const auto& info) { return std::string(info.param.name); });

struct UnansweredCase {
  const char* name;
  // Kept as text and not as json, so that a case can hold a body that does not parse.
  std::string body;
  std::optional<std::string> user_id;
  std::optional<std::string> reply_to = "edgeb_boot_router";
};

json with(json request, const std::string& key, json value) {
  request[key] = std::move(value);
  return request;
}
// Carries valid versions on purpose: if a refused request were stored all the same, the edge would
// show "5/6" instead of "0/0".
json full(const std::string& edge) {
  json r = {{"jsonrpc", "2.0"}, {"id", "boot-1"}, {"method", "bootstrap"},
            {"params", {{"edge_id", edge}, {"base_version", 5}, {"ctrl_version", 6}}}};
  return r;
}

// Besides wrong methods and senders, the table holds other spellings of edge A's id (capitals, no
// dashes, braces, blanks around it). Each must be dropped, not normalised to the known edge.
const UnansweredCase kUnanswered[] = {
    {"MethodWithCapital", with(full(kEdgeA), "method", "Bootstrap").dump(), std::nullopt},
    {"NoMethod", [] { json r = full(kEdgeA); r.erase("method"); return r.dump(); }(), std::nullopt},
    {"UpperCaseEdgeId", full("3ED9E000-0A0A-4A0A-8A0A-00000000E38A").dump(), std::nullopt},
    {"EdgeIdWithoutDashes", full("3ed9e0000a0a4a0a8a0a00000000e38a").dump(), std::nullopt},
    {"EdgeIdInBraces", full("{" + kEdgeA + "}").dump(), std::nullopt},
    {"EdgeIdWithBlanks", full(" " + kEdgeA + " ").dump(), std::nullopt},
    {"NumericId", with(full(kEdgeA), "id", 7).dump(), std::nullopt},
    {"NoJson", "{bootstrap", std::nullopt},
    {"NoReplyTo", full(kEdgeA).dump(), std::nullopt, std::nullopt},
    {"UnknownEdge", full("3ed9e000-0c0c-4c0c-8c0c-00000000e38c").dump(), std::nullopt},
    // An edge asks only for itself: the rules of another edge are not its to read.
    {"AnotherEdgesUser", full(kEdgeA).dump(), kEdgeB},
    {"UserThatIsNoEdge", full(kEdgeA).dump(), "mgmt_dispatcher"},
    // An edge with a broker user of its own speaks only under it.
    {"OwnUserEdgeNamingNoUser", full(kEdgeC).dump(), std::nullopt},
    {"OwnUserEdgeUnderTheSharedAccount", full(kEdgeC).dump(), "edge_ctrl"},
    {"OwnUserEdgeUnderAnotherEdgesUser", full(kEdgeC).dump(), kEdgeA},
};

class EdgeBootstrapUnanswered : public EdgeBootstrap, public ::testing::WithParamInterface<UnansweredCase> {};

TEST_P(EdgeBootstrapUnanswered, Case) {
  const UnansweredCase& c = GetParam();
  // Dropping a request counts as success for the handler. Only an answer that could not be
  // published is an error, as the last test shows for edge B.
  ASSERT_TRUE(ask(c.body, c.user_id, c.reply_to));
  EXPECT_TRUE(answers().empty());
  // Both edges are checked in each case, so a request naming one edge that changed the other would
  // be noticed.
  for (const std::string& edge : {kEdgeA, kEdgeC}) {
    EXPECT_EQ(versions(edge), "0/0") << edge;
    EXPECT_FALSE(deployed(edge)) << edge;
  }
}

INSTANTIATE_TEST_SUITE_P(Bootstrap, EdgeBootstrapUnanswered, ::testing::ValuesIn(kUnanswered),
                         [](const auto& info) { return std::string(info.param.name); });

// The edge counts as deployed only once its rules went out; its versions are its report all the
// same. Edge B has no queue: nothing takes its answer, whatever reply_to it names.
TEST_F(EdgeBootstrap, AnAnswerThatCannotGoOutStampsNothing) {
  const auto outcome = ask(full(kEdgeB).dump(), std::nullopt, kReplyTo);
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().to_string().find("Failed to publish Edge bootstrap reply: "), std::string::npos)
      << outcome.error().to_string();
  EXPECT_TRUE(answers().empty());
  // The versions stay stored although publishing failed; the failure keeps back only the
  // deployment time.
  EXPECT_EQ(versions(kEdgeB), "5/6");
  EXPECT_FALSE(deployed(kEdgeB));
}

}  // namespace
}  // namespace edge_test
